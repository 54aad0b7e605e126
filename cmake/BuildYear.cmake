# The build year of the title line, taken when the build runs, not when CMake configures: a
# tree configured in December and built in January must carry January's year.
#
#   boot_build_year_header(TARGET HEADER)   in a project: before TARGET compiles, every
#       build writes HEADER (#define BOOT_BUILD_YEAR yyyy), rewriting it only when the year
#       changed, so that an unchanged year recompiles nothing
#   cmake -DHEADER=path -P BuildYear.cmake  that one write
#
# The year is UTC, or that of SOURCE_DATE_EPOCH when it is set (reproducible builds).
if(CMAKE_SCRIPT_MODE_FILE)
  string(TIMESTAMP year "%Y" UTC)
  set(text "// Written by cmake/BuildYear.cmake when the build runs.\n#pragma once\n#define BOOT_BUILD_YEAR ${year}\n")
  set(old "")
  if(EXISTS "${HEADER}")
    file(READ "${HEADER}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${HEADER}" "${text}")
  endif()
  return()
endif()

function(boot_build_year_header target header)
  # Also written now, so that tools reading only the compile commands (clang-tidy) find it;
  # the build step below still sets the year of every build.
  execute_process(COMMAND ${CMAKE_COMMAND} -DHEADER=${header} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMAND_ERROR_IS_FATAL ANY)
  add_custom_target(${target}_build_year
    COMMAND ${CMAKE_COMMAND} -DHEADER=${header} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    BYPRODUCTS ${header}
    VERBATIM)
  add_dependencies(${target} ${target}_build_year)
endfunction()
