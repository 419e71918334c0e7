// start_and_stop HOW SIGNAL_FILE PROGRAM [ARGUMENT]: starts PROGRAM, waits until SIGNAL_FILE
// appears in the current folder, then stops PROGRAM from outside, HOW says how:
//   terminate  with TerminateProcess, as taskkill /f does. SIGNAL_FILE holds the id of a process
//              that PROGRAM started; it must end along with PROGRAM (one that lives on for a
//              minute is ended here, so that a failed test leaves nothing behind).
//   ctrl-c     with Ctrl-C to every process of this console, as a user at the keyboard does;
//              PROGRAM must then end as a program stopped by Ctrl-C ends.
//   ctrl-c-full-output  the same, with PROGRAM's standard output and error a pipe that nobody
//              reads. SIGNAL_FILE holds the id of a process that PROGRAM started and that waits
//              for a file "go": once it is there, the pipe is filled to the last byte, "go" is
//              made, and once that process has ended, Ctrl-C comes while PROGRAM waits for room
//              to write. PROGRAM must then end within a minute, as one stopped by Ctrl-C ends.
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

int Interrupt(HANDLE program, DWORD timeLimit = INFINITE) {
  SetConsoleCtrlHandler(KeepRunning, TRUE);
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return status::kProgramNotStopped;
  if (WaitForSingleObject(program, timeLimit) != WAIT_OBJECT_0) {
    TerminateProcess(program, 1);
    return status::kProgramNotStopped;
  }
  DWORD ended = 0;
  GetExitCodeProcess(program, &ended);
  if (ended == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) return status::kAsExpected;
  std::fprintf(stderr, "the program ended with status 0x%08lX\n",
               static_cast<unsigned long>(ended));
  return status::kEndedWithAnotherStatus;
}

// Fills the pipe until it takes no byte more. The handle shares its mode with the program's, so
// it is made non-blocking only meanwhile.
void Fill(HANDLE pipe) {
  DWORD mode = PIPE_NOWAIT;
  SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  const char filler[512] = {};
  for (DWORD piece = sizeof filler; piece > 0; piece /= 2) {
    DWORD written = 0;
    while (WriteFile(pipe, filler, piece, &written, nullptr) && written == piece) {
    }
  }
  mode = PIPE_WAIT;
  SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
}

int InterruptWhileTheOutputIsFull(HANDLE program, HANDLE output, const std::string& signalFile) {
  DWORD otherProcess = 0;
  std::ifstream(signalFile) >> otherProcess;
  Fill(output);
  std::ofstream("go").close();
  if (otherProcess == 0 || !WaitForProcessToEnd(otherProcess)) return status::kProgramNotStopped;
  return Interrupt(program, 60000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) return status::kWrongUse;
  const std::string how = argv[1];
  if (how != "terminate" && how != "ctrl-c" && how != "ctrl-c-full-output") {
    return status::kWrongUse;
  }
  const std::string signalFile = argv[2];
  std::string commandLine = std::string("\"") + argv[3] + "\"";
  if (argc == 5) commandLine += std::string(" ") + argv[4];
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // The full output: a pipe whose reading end stays here, unread.
  const bool fullOutput = how == "ctrl-c-full-output";
  HANDLE unread = nullptr;
  HANDLE output = nullptr;
  if (fullOutput) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    if (!CreatePipe(&unread, &output, &inherited, 4096)) return status::kProgramNotStarted;
    SetHandleInformation(unread, HANDLE_FLAG_INHERIT, 0);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
  }
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(argv[3], commandLine.data(), nullptr, nullptr, fullOutput ? TRUE : FALSE, 0,
                      nullptr, nullptr, &startup, &started)) {
    return status::kProgramNotStarted;
  }
  CloseHandle(started.hThread);
  int outcome = status::kSignalFileNeverAppeared;
  if (WaitForFile(signalFile)) {
    if (how == "terminate") {
      outcome = Terminate(started.hProcess, signalFile);
    } else if (fullOutput) {
      outcome = InterruptWhileTheOutputIsFull(started.hProcess, output, signalFile);
    } else {
      outcome = Interrupt(started.hProcess);
    }
  } else {
    TerminateProcess(started.hProcess, 1);
  }
  CloseHandle(started.hProcess);
  if (fullOutput) {
    CloseHandle(output);
    CloseHandle(unread);
  }
  return outcome;
}
