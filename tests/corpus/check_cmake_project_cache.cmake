# The CMake project's configuration (BUILD) took its CUDA compiler, toolkit
# root, headers and runtime library from TOOLKIT (the CPU runtime), none from
# a CUDA toolkit installed on the machine.
file(STRINGS "${BUILD}/CMakeCache.txt" entries
  REGEX "^(CUDAToolkit_INCLUDE_DIR|CUDA_CUDART|CUDA_cudart_LIBRARY|CUDA_cudart_static_LIBRARY|CUDAToolkit_BIN_DIR):")
list(TRANSFORM entries REPLACE "^([^:]*):[^=]*=(.*)$" "\\1 \\2")
file(GLOB compiler_files "${BUILD}/CMakeFiles/*/CMakeCUDACompiler.cmake")
foreach(file IN LISTS compiler_files)
  file(STRINGS "${file}" lines
    REGEX "^set\\(CMAKE_CUDA_(COMPILER|COMPILER_TOOLKIT_ROOT|COMPILER_LIBRARY_ROOT|HOST_IMPLICIT_LINK_DIRECTORIES) ")
  list(TRANSFORM lines REPLACE "^set\\(([A-Z_]+) \"(.*)\"\\)$" "\\1 \\2")
  list(APPEND entries ${lines})
endforeach()
list(LENGTH entries count)
if(count LESS 6)
  message(FATAL_ERROR "only ${count} CUDA settings found in ${BUILD}: ${entries}")
endif()
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[^ ]* " "" path "${entry}")
  string(FIND "${path}/" "${TOOLKIT}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${entry}: not from the CPU runtime's toolkit ${TOOLKIT}")
  endif()
endforeach()
message(STATUS "${count} CUDA settings, all from ${TOOLKIT}")
