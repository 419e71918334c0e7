// What the console and the builder's process share about interruptions on Windows, for the
// platform files of this system only.
#pragma once

namespace parprep::platform {

// Brackets a synchronous write to a standard handle. A write that Ctrl-C or Ctrl-Break finds in
// progress is cancelled at once, and so is every later one that is still in progress a moment
// after it began: an output that nobody reads cannot hold an interrupted run. A cancelled write
// fails with ERROR_OPERATION_ABORTED. Called on the main thread only.
void BeginOutputWrite();
void EndOutputWrite();

// The builder ended as Ctrl-C or Ctrl-Break ends a program: the run counts as interrupted too, even
// when the console has not yet run this process's handler for the same event.
void NoteInterruptionOfTheBuilder();

}  // namespace parprep::platform
