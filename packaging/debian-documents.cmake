# Run by cpack after it has installed into its staging folder. A Debian package keeps its manual
# page and change log compressed and its licence in the machine-readable copyright file; the
# archives and `cmake --install` keep the plain page and LICENSE.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# -n leaves out the name and time stamp, so the same file always packs to the same bytes.
function(compress file)
  execute_process(COMMAND gzip -9 -n -f "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endfunction()

# cpack has stripped the program; Debian's own builds also drop the compiler's version notes.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/parprep")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_PARPREP_STRIP}" --remove-section=.comment --remove-section=.note
    "${program}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_PARPREP_STRIP} failed on ${program}")
  endif()
endforeach()

file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man1/parprep.1")
file(GLOB_RECURSE licences "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/parprep/LICENSE")
if(NOT programs OR NOT pages OR NOT licences)
  message(FATAL_ERROR "no program, manual page or licence in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(page IN LISTS pages)
  compress("${page}")
endforeach()
foreach(licence IN LISTS licences)
  get_filename_component(documents "${licence}" DIRECTORY)
  file(REMOVE "${licence}")
  file(COPY "${CPACK_PARPREP_BINARY_DIR}/packaging/copyright"
    "${CPACK_PARPREP_SOURCE_DIR}/packaging/changelog" DESTINATION "${documents}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  compress("${documents}/changelog")
endforeach()
