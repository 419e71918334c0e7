# Cross-compiles a static 32-bit Windows console program with mingw-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PARPREP_MINGW_TRIPLET i686-w64-mingw32)
# The Wine that runs its programs: Debian keeps the 32-bit loader in /usr/lib/wine.
set(PARPREP_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
