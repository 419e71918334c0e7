// What becomes of a request to interrupt or end the run (Ctrl-C, Ctrl-Break, a signal that ends
// programs): it is noted, the run stops at the next point where it can clean up, and the process
// ends as the request asked once the run's objects are gone.
#pragma once

namespace parprep::platform {

// From here on, a request to interrupt or end the run does not end this process at once: it is
// noted, and EndIfInterrupted ends the process as the request asked. Called once, at the start.
void DeferInterruptions();

// True once such a request has come.
bool InterruptionRequested();

// When the run was interrupted or asked to end, ends this process as that interruption ends a
// program, so that the caller sees an interrupted run; otherwise returns. Called once the run's
// own work is done and everything it held has been let go.
void EndIfInterrupted();

}  // namespace parprep::platform
