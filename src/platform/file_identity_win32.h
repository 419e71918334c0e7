// What tells one file or folder from another on Windows, for the platform files of this system
// only (and for a test program that names the folder's guard).
#pragma once

#include <windows.h>

#include <string>

#include "error_codes.h"

namespace parprep::platform {

// The path of the open file or folder as the system resolves it: the same however it was spelt
// (case, a drive letter standing for it, "\\?\", a trailing separator, a link), and different
// for any two. The device path comes first, as it covers volumes without a drive letter and
// shares reached through a drive letter; Wine has none for some mounts, and gives the drive path
// there.
ErrorCode FinalPathOf(HANDLE file, std::wstring& path);

// The name of the session's object that guards the folder: one name for one folder, however it
// is reached.
ErrorCode FolderGuardName(const std::string& folder, std::string& name);

}  // namespace parprep::platform
