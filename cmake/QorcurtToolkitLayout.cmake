# Lays out the CPU runtime in the shape of a CUDA toolkit (cmake -P, or from
# the install step). TOOLKIT: the folder to fill; DRIVER: the compiler
# driver; HEADERS: the runtime's headers under CUDA's names (qorcurt/cuda);
# LIBRARIES: what a program links to get the runtime (absolute paths or -l
# names, as the linker will see them); RELATIVE_LINKS: relative symlinks.
foreach(input TOOLKIT DRIVER HEADERS LIBRARIES)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "QorcurtToolkitLayout: ${input} is not set")
  endif()
endforeach()

function(qorcurt_link target name)
  if(RELATIVE_LINKS)
    get_filename_component(from "${name}" DIRECTORY)
    file(RELATIVE_PATH target "${from}" "${target}")
  endif()
  file(REMOVE "${name}")
  file(CREATE_LINK "${target}" "${name}" SYMBOLIC)
endfunction()

file(MAKE_DIRECTORY "${TOOLKIT}/bin" "${TOOLKIT}/lib64" "${TOOLKIT}/nvvm/libdevice")
# CMake takes the toolkit's root from <root>/bin/nvcc and wants nvvm/libdevice
# in it; the driver finds its own headers and library through /proc/self/exe.
qorcurt_link("${DRIVER}" "${TOOLKIT}/bin/nvcc")
# The headers under CUDA's names, and qorcurt/ beside them, which they include.
if(IS_SYMLINK "${TOOLKIT}/include")
  file(REMOVE "${TOOLKIT}/include")
endif()
file(MAKE_DIRECTORY "${TOOLKIT}/include")
file(GLOB headers RELATIVE "${HEADERS}" "${HEADERS}/*")
foreach(header IN LISTS headers)
  qorcurt_link("${HEADERS}/${header}" "${TOOLKIT}/include/${header}")
endforeach()
get_filename_component(runtime_headers "${HEADERS}" DIRECTORY)
qorcurt_link("${runtime_headers}" "${TOOLKIT}/include/qorcurt")
# The runtime libraries by the toolkit's names, as linker scripts: one static
# runtime whichever name a project links (CMake's default -lcudart_static,
# CUDA::cudart's libcudart.so). There is no device code, hence no device runtime.
list(JOIN LIBRARIES " " inputs)
foreach(name libcudart_static.a libcudart.so)
  file(WRITE "${TOOLKIT}/lib64/${name}" "/* doriduz's CPU runtime */\nINPUT(${inputs})\n")
endforeach()
file(WRITE "${TOOLKIT}/lib64/libcudadevrt.a" "!<arch>\n")
