// The builder's process: starting it and waiting for its end. What becomes of a request to
// interrupt or end the run meanwhile is interruptions.h's.
#pragma once

#include <string>

namespace parprep::platform {

class FolderGuard;

// kStartedUnawaited: the system reports the program started but gives nothing to wait on (on
// Windows, ShellExecuteEx without a process handle: a start handed to a program that was running
// already, or under Wine a Unix program), so its end cannot be seen.
enum class ProgramOutcome { kEnded, kNotStarted, kInterruptedBeforeStart, kStartedUnawaited };

// Starts the program, found by the system's usual program search, with a Windows-style argument
// line, and blocks until it has ended; it is not started when an interruption has come already.
// While it runs, a request to interrupt or end the run reaches the program and is noted here. The
// folder stays guarded for as long as the program runs, even when this process is killed: on
// POSIX the program holds the guard too; on Windows it ends with this process instead.
ProgramOutcome RunProgramToEnd(const std::string& program, const std::string& argumentLine,
                               const FolderGuard& guard);

}  // namespace parprep::platform
