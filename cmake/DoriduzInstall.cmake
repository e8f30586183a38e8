include(CMakePackageConfigHelpers)

set(DORIDUZ_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/doriduz")
set(targets doriduz)
if(TARGET qorcurt)
  list(APPEND targets qorcurt)
  install(DIRECTORY runtime/include/ DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  include(QorcurtToolkit)  # the runtime as a CUDA toolkit, for users' CMake projects
endif()
install(TARGETS ${targets} revozude3 qorcu-selfcheck EXPORT doriduzTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(DIRECTORY include/ "${DORIDUZ_GENERATED_INCLUDE}/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES LICENSE CHANGELOG.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(EXPORT doriduzTargets NAMESPACE doriduz:: DESTINATION "${DORIDUZ_CMAKE_DIR}")
configure_package_config_file(cmake/doriduzConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/doriduzConfig.cmake" INSTALL_DESTINATION "${DORIDUZ_CMAKE_DIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/doriduzConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/doriduzConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/doriduzConfigVersion.cmake" cmake/DoriduzCudaSources.cmake
  DESTINATION "${DORIDUZ_CMAKE_DIR}")

# pkg-config for Makefile users. In the cuda backend the program must still be
# device-linked by nvcc (-rdc=true), since the library's device code is separate,
# and the flags are nvcc's: it refuses -pthread, so threads come as -lpthread.
# In the host backend the CPU runtime's headers under the toolkit's names come
# before the system's, so that <cuda_runtime.h> is never the toolkit's.
if(QORCU_BACKEND STREQUAL "cuda")
  set(DORIDUZ_PC_CUDA 1)
  set(DORIDUZ_PC_INCLUDES "")
  set(DORIDUZ_PC_LIBS "-lcudart_static -ldl -lrt -lpthread")
else()
  set(DORIDUZ_PC_CUDA 0)
  set(DORIDUZ_PC_INCLUDES "-I\${includedir}/qorcurt/cuda ")
  set(DORIDUZ_PC_LIBS "-lqorcurt -lboost_context -pthread")
endif()
configure_file(cmake/doriduz.pc.in "${CMAKE_CURRENT_BINARY_DIR}/doriduz.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/doriduz.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
