# Builds the Makefile project as its user would, in a fresh copy under DIR:
# `make NVCC=<driver>`, then runs the program it made.
file(REMOVE_RECURSE "${DIR}")
file(COPY "${SOURCE}/" DESTINATION "${DIR}")
foreach(step "${MAKE};NVCC=${NVCC}" "${DIR}/stencil")
  execute_process(COMMAND ${step} WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN step " " command)
    message(FATAL_ERROR "${command}: ${status}")
  endif()
endforeach()
