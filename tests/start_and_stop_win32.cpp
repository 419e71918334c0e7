// start_and_stop HOW SIGNAL_FILE PROGRAM [ARGUMENT]: starts PROGRAM, waits until SIGNAL_FILE
// appears in the current folder, then stops PROGRAM from outside, HOW says how:
//   terminate  with TerminateProcess, as taskkill /f does. SIGNAL_FILE holds the id of a process
//              that PROGRAM started; it must end along with PROGRAM (one that lives on for a
//              minute is ended here, so that a failed test leaves nothing behind).
//   ctrl-c     with Ctrl-C to every process of this console, as a user at the keyboard does;
//              PROGRAM must then end as a program stopped by Ctrl-C ends.
// Its exit statuses are named in helper_status.h.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "helper_status.h"

namespace {

namespace status = parprep::testing::stopper_status;

bool WaitForFile(const std::string& name) {
  for (int waited = 0; waited < 120000; waited += 20) {
    if (GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(20);
  }
  return false;
}

// True once the process has ended, or when it is already gone.
bool WaitForProcessToEnd(DWORD processId) {
  const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, processId);
  if (process == nullptr) return true;
  const bool ended = WaitForSingleObject(process, 60000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process, 1);
  CloseHandle(process);
  return ended;
}

// This helper stays to report what became of PROGRAM.
BOOL WINAPI KeepRunning(DWORD) { return TRUE; }

int Terminate(HANDLE program, const std::string& signalFile) {
  if (!TerminateProcess(program, 1)) return status::kProgramNotStopped;
  WaitForSingleObject(program, INFINITE);
  DWORD otherProcess = 0;
  std::ifstream(signalFile) >> otherProcess;
  return otherProcess != 0 && WaitForProcessToEnd(otherProcess) ? status::kAsExpected
                                                                : status::kOtherProcessOutlivedIt;
}

int Interrupt(HANDLE program) {
  SetConsoleCtrlHandler(KeepRunning, TRUE);
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return status::kProgramNotStopped;
  WaitForSingleObject(program, INFINITE);
  DWORD ended = 0;
  GetExitCodeProcess(program, &ended);
  if (ended == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) return status::kAsExpected;
  std::fprintf(stderr, "the program ended with status 0x%08lX\n",
               static_cast<unsigned long>(ended));
  return status::kEndedWithAnotherStatus;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) return status::kWrongUse;
  const std::string how = argv[1];
  if (how != "terminate" && how != "ctrl-c") return status::kWrongUse;
  const std::string signalFile = argv[2];
  std::string commandLine = std::string("\"") + argv[3] + "\"";
  if (argc == 5) commandLine += std::string(" ") + argv[4];
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(argv[3], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &started)) {
    return status::kProgramNotStarted;
  }
  CloseHandle(started.hThread);
  int outcome = status::kSignalFileNeverAppeared;
  if (WaitForFile(signalFile)) {
    outcome =
        how == "terminate" ? Terminate(started.hProcess, signalFile) : Interrupt(started.hProcess);
  } else {
    TerminateProcess(started.hProcess, 1);
  }
  CloseHandle(started.hProcess);
  return outcome;
}
