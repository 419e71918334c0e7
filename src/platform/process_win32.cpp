// The builder's process on Windows: ShellExecuteEx, a job object, and the console's Ctrl-C.
#include <windows.h>
// shellapi.h and objbase.h need windows.h first.
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <string>

#include "platform/console_control_win32.h"
#include "platform/folder_guard.h"
#include "platform/interruptions_win32.h"
#include "platform/process.h"

namespace parprep::platform {

// Windows reports every failed write as an error code already.
void MakeFailedWritesReturnErrors() {}

// ---- Interruptions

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

// ---- The builder's start and end

namespace {

static_assert(sizeof(void*) != 4 || sizeof(SHELLEXECUTEINFOA) == 60,
              "the 32-bit start request is 60 bytes");

// Shell extensions that ShellExecuteEx may hand the request to need COM, some of them in a
// single-threaded apartment.
class ComForTheShell {
 public:
  ComForTheShell()
      : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComForTheShell(const ComForTheShell&) = delete;
  ComForTheShell& operator=(const ComForTheShell&) = delete;
  ~ComForTheShell() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }

 private:
  HRESULT result_;
};

// A job that this process and so the builder it starts belong to, and that ends every process in
// it when its last handle closes: a parprep ended from outside (TerminateProcess, taskkill /f)
// takes its builder along, so the builder never reads a work file that the folder's guard no
// longer protects. The builder is born into the job, so no moment passes in which it could
// outlive this process. Where the job cannot be joined (Windows 7 nests no jobs), the run goes
// on without it. A run that ends normally lets whatever the builder left running live on.
class BuilderJob {
 public:
  BuilderJob() : job_(CreateJobObjectW(nullptr, nullptr)) {
    if (job_ == nullptr) return;
    if (!SetKillOnClose(true) || !AssignProcessToJobObject(job_, GetCurrentProcess())) {
      CloseHandle(job_);
      job_ = nullptr;
    }
  }
  BuilderJob(const BuilderJob&) = delete;
  BuilderJob& operator=(const BuilderJob&) = delete;
  // Closing the job while it still kills on close would end this process too: a job that cannot
  // be told otherwise stays open until the process ends.
  ~BuilderJob() {
    if (job_ != nullptr && SetKillOnClose(false)) CloseHandle(job_);
  }

 private:
  bool SetKillOnClose(bool kill) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // A program that the builder starts with CREATE_BREAKAWAY_FROM_JOB leaves the job, and so
    // lives on without this process; the builder itself, and whatever else it starts, stay.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_BREAKAWAY_OK | (kill ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0);
    return SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != 0;
  }

  HANDLE job_;
};

// Starts the program. kEnded stands for started here, as RunProgramToEnd goes on to wait for its
// end; the process handle is then set, to nullptr when the shell gave none.
ProgramOutcome StartProgram(const std::string& program, const std::string& argumentLine,
                            HANDLE& process) {
  const ComForTheShell com;
  SHELLEXECUTEINFOA request{};
  request.cbSize = sizeof request;
  // No UI: a program that cannot be found must not leave an unattended run hanging on a dialog.
  // No console of its own: the builder shares ours and our standard handles, so that its output
  // follows our messages instead of vanishing with a window of its own. The class of programs:
  // whatever else bears the name (a folder, a document) is not opened with its own handler.
  request.fMask =
      SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NO_CONSOLE | SEE_MASK_CLASSNAME;
  request.lpClass = "exefile";
  request.lpFile = program.c_str();
  request.lpParameters = argumentLine.c_str();
  request.nShow = SW_SHOWNORMAL;
  // Checked as late as can be: an interruption that comes while the shell is made ready keeps the
  // builder from starting too.
  if (interruptionRequest.load()) return ProgramOutcome::kInterruptedBeforeStart;
  if (!ShellExecuteExA(&request)) return ProgramOutcome::kNotStarted;
  process = request.hProcess;
  return ProgramOutcome::kEnded;
}

}  // namespace

// The mutex of the folder's guard is not inherited: the builder, in this process's job, ends with
// it instead.
ProgramOutcome RunProgramToEnd(const std::string& program, const std::string& argumentLine,
                               const FolderGuard&) {
  const BuilderJob job;
  HANDLE process = nullptr;
  const ProgramOutcome started = StartProgram(program, argumentLine, process);
  if (started != ProgramOutcome::kEnded) return started;
  // Without a process handle there is nothing to wait on: the program may still be starting, and
  // the run must not report an end it has not seen.
  if (process == nullptr) return ProgramOutcome::kStartedUnawaited;
  WaitForSingleObject(process, INFINITE);
  // The console runs each process's Ctrl-C handler on a thread of its own, so ours may not have
  // run yet when the builder, stopped by the same Ctrl-C, has ended: a builder ended that way
  // tells of the interruption too. Its status is used for nothing else.
  DWORD exitCode = 0;
  if (GetExitCodeProcess(process, &exitCode) &&
      exitCode == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) {
    interruptionRequest.store(true);
  }
  CloseHandle(process);
  return ProgramOutcome::kEnded;
}

}  // namespace parprep::platform
