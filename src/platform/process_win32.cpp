// The builder's process on Windows: ShellExecuteEx and a job object.
#include <windows.h>
// shellapi.h and objbase.h need windows.h first.
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>
#include <string>

#include "platform/folder_guard.h"
#include "platform/interruptions.h"
#include "platform/interruptions_win32.h"
#include "platform/process.h"

namespace parprep::platform {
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

enum class Start : std::uint8_t { kStarted, kNotStarted, kInterruptedBeforeStart };

// Starts the program. Once it has started, the process handle is set, to nullptr when the shell
// gave none.
Start StartProgram(const std::string& program, const std::string& argumentLine, HANDLE& process) {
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
  if (InterruptionRequested()) return Start::kInterruptedBeforeStart;
  if (!ShellExecuteExA(&request)) return Start::kNotStarted;
  process = request.hProcess;
  return Start::kStarted;
}

}  // namespace

// The mutex of the folder's guard is not inherited: the builder, in this process's job, ends with
// it instead.
ProgramOutcome RunProgramToEnd(const std::string& program, const std::string& argumentLine,
                               const FolderGuard&) {
  const BuilderJob job;
  HANDLE process = nullptr;
  switch (StartProgram(program, argumentLine, process)) {
    case Start::kNotStarted:
      return ProgramOutcome::kNotStarted;
    case Start::kInterruptedBeforeStart:
      return ProgramOutcome::kInterruptedBeforeStart;
    case Start::kStarted:
      break;
  }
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
    NoteInterruptionOfTheBuilder();
  }
  CloseHandle(process);
  return ProgramOutcome::kEnded;
}

}  // namespace parprep::platform
