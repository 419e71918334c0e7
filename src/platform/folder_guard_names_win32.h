// The names of the folder's guard on Windows, for the guard and for a test program that takes one
// of them first, as another program of the session may.
#pragma once

#include <string>

#include "error_codes.h"

namespace parprep::platform {

// The names of the session's objects that guard the folder: one after what the folder is, the
// same however it is reached (empty where the system gives the folder no number), and one after
// its final path (empty where the system gives none).
struct FolderGuardNames {
  std::string byIdentity;
  std::string byPath;
};
ErrorCode FolderGuardNamesOf(const std::string& folder, FolderGuardNames& names);

}  // namespace parprep::platform
