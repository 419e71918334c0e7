# The posix thread model gives the C++ library its threads, which GoogleTest needs.
set(CMAKE_C_COMPILER ${PARPREP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PARPREP_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PARPREP_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PARPREP_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static: the program needs no DLL beyond Windows' own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The C++ runtime without threads, for the shipped program (see win/windows-program.cmake).
execute_process(COMMAND ${PARPREP_MINGW_TRIPLET}-g++-win32 -print-file-name=libstdc++.a
                OUTPUT_VARIABLE single_thread_runtime OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE single_thread_runtime_status)
if(single_thread_runtime_status EQUAL 0 AND IS_ABSOLUTE "${single_thread_runtime}")
  get_filename_component(PARPREP_SINGLE_THREAD_RUNTIME_DIR "${single_thread_runtime}" DIRECTORY)
endif()
# CTest runs the cross-built tests under Wine, when there is one. A loader in /usr/lib/wine wins
# over a "wine" on PATH, which may be a script that picks one; an emulator given by the caller wins
# over both.
find_program(PARPREP_WINE NAMES ${PARPREP_WINE_NAMES} HINTS /usr/lib/wine
             DOC "The Wine loader that runs this tree's programs")
if(PARPREP_WINE AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PARPREP_WINE}")
endif()
