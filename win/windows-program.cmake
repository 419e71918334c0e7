# What the shipped Windows program carries besides its code: a manifest and version information
# as resources, the oldest Windows it is for, no thread library it does not use, and no debug
# data. Included for Windows builds only, once the parprep targets exist.
enable_language(RC)

# Windows 7 is the oldest system parprep is for: the headers offer nothing newer to any program
# built on the core, and the shipped program's header declares it.
target_compile_definitions(parprep_core PUBLIC _WIN32_WINNT=0x0601 WINVER=0x0601)
target_link_options(parprep PRIVATE -Wl,--major-os-version,6,--minor-os-version,1
                    -Wl,--major-subsystem-version,6,--minor-subsystem-version,1)

# The header's time stamp is the sources' date, not the time of the link, so that two builds of
# the same sources give the same program (cmake/source-date-epoch.cmake).
set(link_with_epoch "${CMAKE_COMMAND}" "-DPARPREP_SOURCE_DATE_EPOCH=${PARPREP_SOURCE_DATE_EPOCH}"
    -P "${CMAKE_CURRENT_LIST_DIR}/link-with-epoch.cmake" --)
set_target_properties(parprep PROPERTIES CXX_LINKER_LAUNCHER "${link_with_epoch}")

# Terminal-server aware, as Windows' own console programs are: parprep keeps no INI file and
# writes nothing into the registry, so a terminal server need not load its compatibility layer
# (a Windows folder of each user's own, changes to the registry) for it.
target_link_options(parprep PRIVATE -Wl,--tsaware)

# Windows wants four numbers; the fourth is always 0 here.
set(PARPREP_FILE_VERSION
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
string(REPLACE "." "," PARPREP_FILE_VERSION_COMMAS "${PARPREP_FILE_VERSION}")

set(PARPREP_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/parprep.manifest")
configure_file("${CMAKE_CURRENT_LIST_DIR}/parprep.manifest.in" "${PARPREP_MANIFEST}" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/parprep.rc.in" "${CMAKE_CURRENT_BINARY_DIR}/parprep.rc"
               @ONLY)
target_sources(parprep PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/parprep.rc")
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/parprep.rc" PROPERTIES
                            OBJECT_DEPENDS "${PARPREP_MANIFEST}")

# The program has one thread. The C++ runtime of the posix thread model would bring the whole
# winpthread library along (and with it imports newer than the declared Windows), so the shipped
# program links the runtime of the win32 thread model instead; it differs only in the thread and
# clock parts, which the program does not use, and tests/check_windows_binary.sh fails should
# any thread library come along again. The test programs keep the posix model's threads.
if(NOT PARPREP_SINGLE_THREAD_RUNTIME_DIR)
  message(FATAL_ERROR "The C++ runtime of the win32 thread model is missing: install "
                      "g++-mingw-w64-i686-win32 (or g++-mingw-w64-x86-64-win32 for 64-bit).")
endif()
target_link_options(parprep PRIVATE "-L${PARPREP_SINGLE_THREAD_RUNTIME_DIR}")

# Stripped here, once, while the header gets the sources' date: packaging/install.cmake installs
# the program as it is.
target_link_options(parprep PRIVATE -s)
