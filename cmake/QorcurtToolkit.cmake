# The CPU runtime as a CUDA toolkit for users' unchanged CMake projects (see
# QorcurtToolkitLayout.cmake), next to libqorcurt.a in the build tree and in
# an installed package, and the toolchain file that points CMake at it.
if(NOT TARGET qorcurt OR NOT TARGET qorcurt-cc)
  return()
endif()

set(layout_script "${CMAKE_CURRENT_LIST_DIR}/QorcurtToolkitLayout.cmake")
set(toolkit_subdir "qorcurt/toolkit")
find_package(Boost 1.74 REQUIRED COMPONENTS context)  # its imported target is local to runtime/
set(boost_context "$<TARGET_LINKER_FILE:Boost::context>")

# Build tree: laid out after the runtime and the driver are built.
set(build_toolkit "$<TARGET_FILE_DIR:qorcurt>/${toolkit_subdir}")
add_custom_target(qorcurt_toolkit ALL
  COMMAND "${CMAKE_COMMAND}" -D "TOOLKIT=${build_toolkit}" -D "DRIVER=$<TARGET_FILE:qorcurt-cc>"
    -D "HEADERS=${PROJECT_SOURCE_DIR}/runtime/include/qorcurt/cuda"
    -D "LIBRARIES=$<TARGET_FILE:qorcurt>$<SEMICOLON>${boost_context}" -P "${layout_script}"
  VERBATIM)
add_dependencies(qorcurt_toolkit qorcurt qorcurt-cc)
set(QORCURT_TOOLKIT_FROM_TOOLCHAIN "${build_toolkit}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/qorcurt-toolchain.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/qorcurt-toolchain.cmake.gen" @ONLY)
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/qorcurt-toolchain.cmake"
  INPUT "${CMAKE_CURRENT_BINARY_DIR}/qorcurt-toolchain.cmake.gen")

# Installed: laid out at install time, under the prefix chosen then, with
# relative symlinks and the runtime library named by its final path.
set(toolkit_dir "${CMAKE_INSTALL_LIBDIR}/${toolkit_subdir}")
set(toolchain_dir "${CMAKE_INSTALL_LIBDIR}/cmake/doriduz")
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(TOOLKIT \"\$ENV{DESTDIR}\${prefix}/${toolkit_dir}\")
  set(DRIVER \"\$ENV{DESTDIR}\${prefix}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:qorcurt-cc>\")
  set(HEADERS \"\$ENV{DESTDIR}\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/qorcurt/cuda\")
  set(LIBRARIES \"\${prefix}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:qorcurt>;${boost_context}\")
  set(RELATIVE_LINKS ON)
  include(\"${layout_script}\")")
file(RELATIVE_PATH QORCURT_TOOLKIT_FROM_TOOLCHAIN "/${toolchain_dir}" "/${toolkit_dir}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/qorcurt-toolchain.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/install/qorcurt-toolchain.cmake" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/install/qorcurt-toolchain.cmake" DESTINATION "${toolchain_dir}")
