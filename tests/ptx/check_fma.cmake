# Compiles the vector kernels to PTX twice: nvcc's default must fuse their
# sums of products (why device results get an ulp bound), --fmad=false must
# leave no fused instruction at all (why they are exact without it).
foreach(var NVCC SOURCE INCLUDE_DIR OUTPUT_DIR ARCH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_fma.cmake needs -D ${var}=...")
  endif()
endforeach()
file(MAKE_DIRECTORY "${OUTPUT_DIR}")

# The number of fma instructions in the PTX of the kernels built with the options.
function(count_fma result name)
  set(ptx "${OUTPUT_DIR}/${name}.ptx")
  execute_process(
    COMMAND "${NVCC}" -ptx -std=c++17 --gpu-architecture=compute_${ARCH} -DQORCU_BACKEND_CUDA=1
            "-I${INCLUDE_DIR}" ${ARGN} -o "${ptx}" "${SOURCE}"
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nvcc -ptx ${ARGN} failed:\n${errors}")
  endif()
  file(READ "${ptx}" text)
  string(REGEX MATCHALL "[ \t]fma\\.[a-z0-9.]+" found "${text}")
  list(LENGTH found count)
  set(${result} ${count} PARENT_SCOPE)
endfunction()

count_fma(fused default)
count_fma(unfused unfused --fmad=false)
message(STATUS "fma instructions: ${fused} by default, ${unfused} with --fmad=false")
if(fused EQUAL 0)
  message(FATAL_ERROR "the default build fused nothing: the device tests' ulp bounds would be untested assumptions")
endif()
if(NOT unfused EQUAL 0)
  message(FATAL_ERROR "--fmad=false left ${unfused} fma instructions: device results would not be exact")
endif()
