// One run per folder: the guard that keeps every other parprep run out of the current folder while
// a run works there, whatever the builder does to the work file's name.
#pragma once

#include <cstdint>

#include "error_codes.h"

namespace parprep::platform {

// Claimed before the work file is opened and released once the work file has been removed. The
// builder, started under the guard (RunProgramToEnd), keeps the folder guarded while it lives,
// even when this process is killed meanwhile: on POSIX, anything the builder starts and hands
// the guard on to does too; on Windows, the builder ends with this process.
class FolderGuard {
 public:
  FolderGuard() = default;
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard() { Release(); }

  // kNoError once this run holds the current folder; the sharing violation (32) when another run
  // holds it; another error when the guard cannot be set up there.
  ErrorCode Claim();

  // Ends this process's hold on the folder, and clears away what the guard left in the folder
  // once nothing holds it any more.
  void Release();

  // What this process holds of the guard: on POSIX the lock's descriptor, which the builder is
  // given to keep the folder guarded; on Windows the mutex named after what the folder is, which
  // the builder is not given, since it ends with this process. kNone when nothing is held.
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t Held() const { return held_; }

 private:
  std::intptr_t held_ = kNone;
  // Windows: the mutex named after the folder's path, beside the one named after what it is.
  std::intptr_t heldByPath_ = kNone;
};

}  // namespace parprep::platform
