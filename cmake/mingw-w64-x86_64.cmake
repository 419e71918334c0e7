# Cross-compiles a static 64-bit Windows console program with mingw-w64: the same code, for
# machines whose Wine cannot run 32-bit programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PARPREP_MINGW_TRIPLET x86_64-w64-mingw32)
# The Wine that runs its programs: Debian keeps the 64-bit loader in /usr/lib/wine as wine64.
set(PARPREP_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
