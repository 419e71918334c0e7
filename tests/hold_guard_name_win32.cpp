// hold_guard_name KIND NAME: creates an object of KIND (event or semaphore, or a mutex that it
// does not own, which keeps no run out but keeps the object alive) under the NAME (identity or
// path) of the current folder's guard, as another program of the session may, creates
// guard-name.held once it holds it, and keeps it until guard-name.release appears (or a minute has
// passed). Exit status: 0 as expected; 1 the name could not be had or taken; 2 wrong use.
#include <windows.h>

#include <string>

#include "platform/folder_guard_names_win32.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string kind = argv[1];
  const std::string which = argv[2];
  parprep::platform::FolderGuardNames names;
  if (parprep::platform::FolderGuardNamesOf(".", names) != parprep::kNoError) return 1;
  if (which != "identity" && which != "path") return 2;
  const std::string name = which == "identity" ? names.byIdentity : names.byPath;
  if (name.empty()) return 1;
  HANDLE held = nullptr;
  if (kind == "event") {
    held = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  } else if (kind == "semaphore") {
    held = CreateSemaphoreA(nullptr, 1, 1, name.c_str());
  } else if (kind == "mutex") {
    held = CreateMutexA(nullptr, FALSE, name.c_str());
  } else {
    return 2;
  }
  if (held == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 1;
  const HANDLE flag = CreateFileA("guard-name.held", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  CloseHandle(flag);
  for (int waited = 0; waited < 60000; waited += 20) {
    if (GetFileAttributesA("guard-name.release") != INVALID_FILE_ATTRIBUTES) break;
    Sleep(20);
  }
  CloseHandle(held);
  return 0;
}
