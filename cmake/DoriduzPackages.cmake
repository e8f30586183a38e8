# doriduz_require_package(<package> DEBIAN <debian-package> [find_package arguments...])
#
# find_package for a system package the build cannot do without; when it is
# missing, the error names the Debian package and the script that installs
# every package the project needs.
function(doriduz_require_package package)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DEBIAN" "")
  find_package(${package} ${arg_UNPARSED_ARGUMENTS} QUIET)
  if(NOT ${package}_FOUND)
    list(JOIN arg_UNPARSED_ARGUMENTS " " wanted)
    message(FATAL_ERROR "${package} ${wanted} not found: install the Debian package ${arg_DEBIAN}, "
      "or run scripts/setup.sh, which installs every package this project needs")
  endif()
endfunction()
