// break_away: run by a builder, tells whether it is in a job, then starts itself again with
// CREATE_BREAKAWAY_FROM_JOB, as a builder may start a program that is to outlive it, and writes
// to break-away.txt what became of both: "in a job" or "in no job", then "; its child started
// outside it", "; its child started inside it" or "; its child was refused with error N".
// break_away child: writes "outside" or "inside" to break-away-child.txt and ends.
// Exit status: 0 once break-away.txt is written; 1 otherwise.
#include <windows.h>

#include <fstream>
#include <string>

namespace {

bool InAJob() {
  BOOL inJob = FALSE;
  return IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) && inJob;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "child") {
    std::ofstream("break-away-child.txt") << (InAJob() ? "inside" : "outside");
    return 0;
  }
  std::string report = InAJob() ? "in a job" : "in no job";
  char self[MAX_PATH] = {};
  if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return 1;
  std::string commandLine = std::string("\"") + self + "\" child";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (CreateProcessA(self, commandLine.data(), nullptr, nullptr, FALSE, CREATE_BREAKAWAY_FROM_JOB,
                     nullptr, nullptr, &startup, &started)) {
    WaitForSingleObject(started.hProcess, 60000);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    std::string where;
    std::ifstream("break-away-child.txt") >> where;
    report += "; its child started " + where + " it";
  } else {
    report += "; its child was refused with error " + std::to_string(GetLastError());
  }
  std::ofstream("break-away.txt", std::ios::binary) << report << "\n";
  return 0;
}
