// The run sequence: from the command line to the removed work file.
#pragma once

#include "platform/console.h"
#include "platform/files.h"

namespace parprep {

// The exit status of a run whose builder was started but could not be waited for: neither the
// good end (0) nor a failure report (1).
inline constexpr int kBuilderNotAwaitedStatus = 2;

// The whole run, every file operation through `files`; gives the exit status that its work calls
// for. By the time it returns, everything it held has been let go, the folder's guard last.
int Run(const platform::StartupArguments& startup, platform::FileSystem& files);

// The end of every run, once Run has returned its status. A message that was lost on the way fails
// the run, so that a log that misses lines does not pass for a good run; an interrupted run ends
// the process here as the interruption asks, even one that came while Run let go of what it held.
// Otherwise gives the exit status.
int EndRun(int status);

}  // namespace parprep
