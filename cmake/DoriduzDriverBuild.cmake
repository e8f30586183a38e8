# doriduz_driver_step(<output> SOURCES <file>... [ARGS <flag>...] [LIBRARIES <file>...]
#                     [DEPENDS <target or file>...] [DEPFILE])
#
# One call of the compiler driver, as a user's Makefile writes it: <output>
# from SOURCES with ARGS, linked with LIBRARIES (after the sources), -Werror
# when the build has it. The step is rerun when the driver, the runtime, a
# SOURCES file or a DEPENDS item changes, and with DEPFILE also when a header
# the sources include changes.
function(doriduz_driver_step output)
  cmake_parse_arguments(step "DEPFILE" "" "SOURCES;ARGS;LIBRARIES;DEPENDS" ${ARGN})
  set(werror)
  if(DORIDUZ_WERROR)
    set(werror -Werror all-warnings)
  endif()
  set(depfile_args)
  if(step_DEPFILE)
    list(APPEND step_ARGS -MD -MF "${output}.d")
    set(depfile_args DEPFILE "${output}.d")
  endif()
  get_filename_component(name "${output}" NAME)
  add_custom_command(OUTPUT "${output}"
    COMMAND qorcurt-cc ${werror} ${step_ARGS} ${step_SOURCES} ${step_LIBRARIES} -o "${output}"
    DEPENDS ${step_SOURCES} ${step_DEPENDS} qorcurt-cc qorcurt ${depfile_args}
    COMMENT "qorcurt-cc ${name}" VERBATIM)
endfunction()
