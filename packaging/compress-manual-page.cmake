# Run by cpack after it has installed into its staging folder: Debian keeps manual pages
# compressed, while the archives and `cmake --install` keep the plain page.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man1/parprep.1")
foreach(page IN LISTS pages)
  # -n leaves out the name and time stamp, so the same page always packs to the same bytes.
  execute_process(COMMAND gzip -9 -n -f "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()
