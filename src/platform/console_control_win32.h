// The console's control handler of this system on Windows, which interruptions_win32.cpp installs,
// for a test that calls it as the console would: Wine cannot send Ctrl-Break.
#pragma once

#include <windows.h>

namespace parprep::platform {

// Takes Ctrl-C and Ctrl-Break as a request to interrupt the run (TRUE: handled here); leaves
// every other event (closing the console, logging off, shutting down) to the next handler.
BOOL WINAPI NoteInterruption(DWORD event);

}  // namespace parprep::platform
