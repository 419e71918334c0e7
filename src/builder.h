// Runs the outside builder, par.exe, on the work file.
#pragma once

#include <string>
#include <string_view>

#include "platform/folder_guard.h"

namespace parprep {

// The builder's argument line for a base name. The name is quoted only where it would otherwise
// not come back as one argument, so a plain name gives the classic line byte for byte.
std::string BuildArgumentLine(std::string_view baseName);

// Starts the builder under the folder's guard, waits until it has ended and reports the outcome in
// one line; reports nothing when an interruption kept it from starting. False when the builder was
// started but its end cannot be waited for: it may read the work file still, and that has been
// said on standard error.
bool RunBuilder(const std::string& baseName, const platform::FolderGuard& guard);

}  // namespace parprep
