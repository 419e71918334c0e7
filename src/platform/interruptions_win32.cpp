// Interruptions on Windows: Ctrl-C and Ctrl-Break, taken by the console's control handler, and
// the writes to standard handles that an interruption must not leave waiting.
#include <windows.h>

#include <atomic>

#include "platform/console_control_win32.h"
#include "platform/interruptions.h"
#include "platform/interruptions_win32.h"

namespace parprep::platform {
namespace {

// Set from the console's own thread when Ctrl-C or Ctrl-Break comes during the run.
std::atomic<bool> interruptionRequest{false};

// The main thread, for cancelling its writes, and the number of the write that it has in progress
// (0: none). Each write gets a number of its own, so that one that has stayed in progress can be
// told from a new one.
HANDLE mainThread = nullptr;
std::atomic<unsigned> writeInProgress{0};
unsigned writesBegun = 0;
std::atomic<bool> writesWatched{false};

// How long a write may take, after an interruption, before it counts as waiting for a reader.
constexpr DWORD kMomentMs = 20;

// Cancels the write that the interruption found in progress, then every write that is still in
// progress a moment later, until the process ends. The write may not have reached the system
// yet when it is cancelled: it is cancelled again, as long as it stays in progress, so no moment
// is left in which it could start waiting unseen.
[[noreturn]] void CancelWritesThatWait() {
  unsigned seen = writeInProgress.load();
  bool cancel = seen != 0;
  while (true) {
    if (cancel && writeInProgress.load() == seen) CancelSynchronousIo(mainThread);
    Sleep(kMomentMs);
    const unsigned now = writeInProgress.load();
    cancel = now != 0 && now == seen;
    seen = now;
  }
}

}  // namespace

// Runs on a thread that the console starts for the event. The first interruption's thread stays,
// watching the main thread's writes, until the process ends.
BOOL WINAPI NoteInterruption(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interruptionRequest.store(true);
  if (mainThread != nullptr && !writesWatched.exchange(true)) CancelWritesThatWait();
  return TRUE;
}

// A run writes a few lines: the numbers never come back round to 0.
void BeginOutputWrite() { writeInProgress.store(++writesBegun); }

void EndOutputWrite() { writeInProgress.store(0); }

// The builder, sharing the console, gets Ctrl-C and Ctrl-Break and decides for itself; this
// process stops its conversion, or waits for the builder, and lets the run end as the
// interruption asks afterwards.
void DeferInterruptions() {
  mainThread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
  SetConsoleCtrlHandler(NoteInterruption, TRUE);
}

bool InterruptionRequested() { return interruptionRequest.load(); }

void EndIfInterrupted() {
  if (interruptionRequest.load()) ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

void NoteInterruptionOfTheBuilder() { interruptionRequest.store(true); }

}  // namespace parprep::platform
