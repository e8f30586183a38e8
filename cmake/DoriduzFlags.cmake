include(GNUInstallDirs)

# Strict warnings, and host floating point without contraction: host results
# must not change with -march, and the CPU runtime's "device" results must
# equal the host's bit for bit.
function(doriduz_strict_flags target)
  set(warn -Wall -Wextra)
  if(DORIDUZ_WERROR)
    list(APPEND warn -Werror)
  endif()
  list(JOIN warn "," warn_csv)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${warn};-ffp-contract=off>
    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=${warn_csv},-ffp-contract=off>)
  if(DORIDUZ_WERROR)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:-Werror=all-warnings>)
  endif()
endfunction()

# Sources of one text for both backends: compiled by nvcc with separable
# compilation in the cuda backend, as C++ against the CPU runtime in the host one.
function(doriduz_use_sources target)
  set_source_files_properties(${ARGN} PROPERTIES LANGUAGE ${QORCU_SOURCE_LANGUAGE})
  if(QORCU_BACKEND STREQUAL "cuda")
    set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION ON)
  endif()
  doriduz_strict_flags(${target})
endfunction()
