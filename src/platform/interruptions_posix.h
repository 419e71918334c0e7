// What the console and the builder's process share about interruptions on POSIX systems, for the
// platform files of this system only.
#pragma once

#include <sys/types.h>

#include <csignal>

namespace parprep::platform {

// SIGINT, SIGQUIT, SIGTERM and SIGHUP: the requests to interrupt or end the run.
sigset_t InterruptionSignals();

// Called from the signal handler when such a request comes: turns the copies of the standard
// streams that cannot be written without waiting onto the null device, so that a write that
// waits for room on them, or is about to, ends at once. Async-signal-safe.
void DivertBlockingOutputs();

// The builder's process, which a request to end the run that is sent to this process alone is
// passed on to; 0 once nothing may be sent to it any more. Set with the requests held back.
void PassEndRequestsTo(pid_t builder);

}  // namespace parprep::platform
