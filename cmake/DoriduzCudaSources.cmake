# doriduz_cuda_sources(target [files...])
#
# Builds a user's kernel files the way the library's own are built: as C++
# against the CPU runtime in the host backend, as CUDA with separable
# compilation and the library's GPU architectures in the cuda backend, so that
# they device-link with the library's device image. Without files, every .cu
# source of target. Plain .cpp files of the target stay host C++ in both
# backends. In the cuda backend CUDA must be enabled (find_package(doriduz)
# does it; with add_subdirectory, list CUDA in project() or enable_language).
function(doriduz_cuda_sources target)
  if(NOT TARGET doriduz::doriduz)
    message(FATAL_ERROR "doriduz_cuda_sources: find_package(doriduz) or add_subdirectory(doriduz) first")
  endif()
  set(files ${ARGN})
  if(NOT files)
    get_target_property(files ${target} SOURCES)
    list(FILTER files INCLUDE REGEX "\\.cu$")
  endif()
  get_target_property(backend doriduz::doriduz DORIDUZ_BACKEND)
  if(backend STREQUAL "cuda")
    get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    if(NOT "CUDA" IN_LIST languages)
      message(FATAL_ERROR "doriduz_cuda_sources: the cuda backend needs CUDA enabled (enable_language(CUDA))")
    endif()
    get_target_property(architectures doriduz::doriduz DORIDUZ_CUDA_ARCHITECTURES)
    set_source_files_properties(${files} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CUDA)
    set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION ON CUDA_ARCHITECTURES "${architectures}")
  else()
    set_source_files_properties(${files} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
  endif()
endfunction()
