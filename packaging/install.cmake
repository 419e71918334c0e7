# What is installed, and the packages made of it. Packages hold only what is installed here: no
# test program and no stand-in builder. The native program is stripped on install with
# `cmake --install DIR --strip`, the Windows one when it is linked; the packages are always
# stripped.
include(GNUInstallDirs)

if(WIN32)
  # A Windows user gets one folder: the program and two text files that Notepad shows properly.
  configure_file(packaging/README-windows.txt.in README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  # The program is stripped as it is linked (win/windows-program.cmake) and installed as it is:
  # installed as a target, `--strip` and cpack would strip it again, and that writes a new time
  # stamp into its header.
  install(PROGRAMS "$<TARGET_FILE:parprep>" DESTINATION .)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/README.txt" "${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt"
    DESTINATION .)
else()
  install(TARGETS parprep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/parprep.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # Debian's own form of the licence, made from LICENSE so that the two cannot part;
  # packaging/debian-documents.cmake puts it and the change log in place of LICENSE in the .deb.
  # Each line of the text indented by one space, an empty line written as a lone full stop.
  string(REGEX REPLACE "\n+$" "" licence_text "${PARPREP_LICENSE_BODY}")
  string(REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
  string(REPLACE "\n" "\n " licence_text "${licence_text}")
  set(PARPREP_LICENSE_TEXT " ${licence_text}")
  configure_file(packaging/copyright.in packaging/copyright @ONLY)
endif()

set(CPACK_PACKAGE_VENDOR "The parprep developers")
set(CPACK_PACKAGE_CONTACT "${PARPREP_DEBIAN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ DEB)
endif()

# The extended description of the Debian control file, below the summary as its synopsis: lines
# that Debian's tools show unwrapped (at most 80 characters), paragraphs split by an empty line.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "parprep copies NAME.txt into the work file WrkFile.tmp, turning CR LF line\n"
  "breaks into LF CR and stopping at the first Ctrl-Z, runs the builder par.exe\n"
  "to make NAME.pdb from it, waits for the builder to end and deletes the work\n"
  "file. Every step is reported in one line, and a failed file operation in a\n"
  "two-line report with exit status 1.\n"
  "\n"
  "par.exe itself is not included: it must be on the program search path.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PARPREP_SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
set(CPACK_PARPREP_BINARY_DIR "${CMAKE_CURRENT_BINARY_DIR}")
set(CPACK_PARPREP_SOURCE_DATE_EPOCH "${PARPREP_SOURCE_DATE_EPOCH}")
set(CPACK_PARPREP_STRIP "${CMAKE_STRIP}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_SOURCE_DIR}/packaging/CPackOptions.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian-documents.cmake")
include(CPack)
