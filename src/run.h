// The run sequence: from the command line to the removed work file.
#pragma once

#include "platform/console.h"
#include "platform/files.h"

namespace parprep {

// The exit status of a run whose builder was started but could not be waited for: neither the
// good end (0) nor a failure report (1).
inline constexpr int kBuilderNotAwaitedStatus = 2;

// The whole run; gives the exit status.
int Run(const platform::StartupArguments& startup, platform::FileSystem& files);

}  // namespace parprep
