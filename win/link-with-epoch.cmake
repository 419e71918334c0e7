# cmake -DPARPREP_SOURCE_DATE_EPOCH=SECONDS -P link-with-epoch.cmake -- LINK COMMAND...
# Runs the link of the Windows program with SOURCE_DATE_EPOCH in its environment, which the
# mingw-w64 linker writes into the program's header in place of the time of the link; a value that
# the caller set wins.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${PARPREP_SOURCE_DATE_EPOCH}")
endif()

set(command "")
set(in_command FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE ${last})
  if(in_command)
    list(APPEND command "${CMAKE_ARGV${index}}")
  elseif(CMAKE_ARGV${index} STREQUAL "--")
    set(in_command TRUE)
  endif()
endforeach()
list(LENGTH command words)
if(words EQUAL 0)
  message(FATAL_ERROR "no link command after --")
endif()

execute_process(COMMAND ${command} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the link failed: ${status}")
endif()
