// start_with_command_line PROGRAM: starts PROGRAM with the raw command line in the environment
// variable PARTEST_COMMAND_LINE, exactly as given, the way a batch file or another program may
// start it: its program name quoted whole, in part or not at all. PARTEST_CURRENT_DIRECTORY, when
// set, is its current folder, spelt as given. The program shares this one's console and standard
// handles; the exit status is the program's.
#include <windows.h>

#include <string>

namespace {

std::wstring Setting(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::wstring commandLine = Setting(L"PARTEST_COMMAND_LINE");
  const std::wstring currentDirectory = Setting(L"PARTEST_CURRENT_DIRECTORY");
  const std::string program = argv[1];
  const std::wstring programName(program.begin(), program.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(programName.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      currentDirectory.empty() ? nullptr : currentDirectory.c_str(), &startup,
                      &process)) {
    return 3;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
