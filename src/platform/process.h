// This process and the builder it runs: starting the builder and waiting for its end, and what
// becomes of a request to interrupt or end the run (Ctrl-C, Ctrl-Break, a signal that ends
// programs) meanwhile.
#pragma once

#include <string>

namespace parprep::platform {

class FolderGuard;

// Makes a failed write come back as an error code, as Windows always does, instead of ending the
// process: a closed output pipe or a file-size limit must not cut a run short. The builder is
// started without this.
void MakeFailedWritesReturnErrors();

// From here on, a request to interrupt or end the run does not end this process at once: it is
// noted, the run stops at the next point where it can clean up, and EndIfInterrupted ends it as
// the request asked. Called once, at the start.
void DeferInterruptions();

// True once such a request has come.
bool InterruptionRequested();

// When the run was interrupted or asked to end, ends this process as that interruption ends a
// program, so that the caller sees an interrupted run; otherwise returns. Called once the run's
// own work is done.
void EndIfInterrupted();

// kStartedUnawaited: the system reports the program started but gives nothing to wait on (on
// Windows, ShellExecuteEx without a process handle: a start handed to a program that was running
// already, or under Wine a Unix program), so its end cannot be seen.
enum class ProgramOutcome { kEnded, kNotStarted, kInterruptedBeforeStart, kStartedUnawaited };

// Starts the program, found by the system's usual program search, with a Windows-style argument
// line, and blocks until it has ended; it is not started when an interruption has come already.
// While it runs, a request to interrupt or end the run reaches the program and is noted here. The
// program keeps the folder's guard for as long as it runs, even when this process is killed.
ProgramOutcome RunProgramToEnd(const std::string& program, const std::string& argumentLine,
                               const FolderGuard& guard);

}  // namespace parprep::platform
