// The end-to-end fixture's bodies, compiled once for every end_to_end_*_test.cpp.
#include "end_to_end.h"

#include <pwd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace parprep {

Target::Target() {
  const char* file = std::getenv("PARPREP_E2E_TARGET");
  if (file == nullptr) return;
  std::ifstream in(file);
  if (!in) throw std::runtime_error(std::string("cannot read ") + file);
  for (std::string line; std::getline(in, line);) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    Set(line.substr(0, equals), line.substr(equals + 1));
  }
}

void Target::Set(const std::string& key, const std::string& value) {
  if (key == "program") program = value;
  if (key == "builder") builder = value;
  if (key == "faulty_program") faultyProgram = value;
  if (key == "holder") holder = value;
  if (key == "starter") starter = value;
  if (key == "stopper") stopper = value;
  if (key == "break_away") breakAway = value;
  if (key == "guard_name_holder") guardNameHolder = value;
  if (key == "launcher") launcher = value;
  if (key == "system") windows = value == "windows";
  if (key == "environment" || key == "user_environment") {
    const std::size_t equals = value.find('=');
    (key == "environment" ? environment : userEnvironment)[value.substr(0, equals)] =
        value.substr(equals + 1);
  }
}

const Target& TheTarget() {
  static const Target target;
  return target;
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

Lines MessageLines(const std::string& output) {
  Lines lines;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back("<unterminated>" + output.substr(start));
      break;
    }
    lines.push_back(output.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

Lines WholeRunOf(const std::string& baseName) {
  return {"File " + baseName + ".txt found. Processing...",
          kProcessed,
          "Creating " + baseName + ".pdb with par.exe application...",
          kBuilderEnded,
          kDeleting,
          kDeleted};
}

Lines BuilderArgumentsOf(const std::string& baseName) {
  return {"c", "-a", "stream", baseName + ".pdb", baseName, "sQST", "appl", "WrkFile.tmp"};
}

bool WaitForFile(const fs::path& path, const std::function<bool()>& hasEnded) {
  for (int waited = 0; !fs::exists(path) && waited < 120000; waited += 10) {
    if (hasEnded()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(path);
}

std::set<std::string> ProgramsUnderTest() {
  std::set<std::string> names = {"par.exe"};
  for (const std::string& path :
       {TheTarget().program, TheTarget().faultyProgram, TheTarget().holder, TheTarget().starter,
        TheTarget().stopper, TheTarget().breakAway}) {
    if (!path.empty()) names.insert(fs::path(path).filename().string().substr(0, 15));
  }
  return names;
}

namespace {

// Checks, when the tests end, that no program that they started is still running, and ends any
// that is. This process adopts the orphans of the programs it starts, so that a builder whose
// parprep was killed is still found among its descendants.
class NoProgramOutlivesTheTests : public ::testing::Environment {
 public:
  void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void TearDown() override {
    const std::set<std::string> names = ProgramsUnderTest();
    for (const auto& [pid, name] : Descendants()) {
      if (!names.contains(name)) continue;
      ADD_FAILURE() << name << " (process " << pid << ") was left running by the tests";
      kill(pid, SIGKILL);
    }
    // Adopted orphans are reaped here, or they would stay as zombies of this process.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

 private:
  // A process's status line, or nothing when the process ended while the list was read.
  static std::string StatusLineOf(const fs::path& process) {
    try {
      return ReadBytes(process / "stat");
    } catch (const std::ios_base::failure&) {
      return {};
    }
  }

  // The process id and command name of every running descendant of this process.
  static std::map<int, std::string> Descendants() {
    std::map<int, std::vector<int>> children;
    std::map<int, std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
      const std::string pidText = entry.path().filename().string();
      if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
      // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses, the last ")" ends
      // it.
      const std::string stat = StatusLineOf(entry.path());
      const std::size_t open = stat.find('(');
      const std::size_t close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state = 0;
      int parent = 0;
      if (!(rest >> state >> parent) || state == 'Z') continue;
      const int pid = std::stoi(pidText);
      children[parent].push_back(pid);
      names[pid] = stat.substr(open + 1, close - open - 1);
    }
    std::map<int, std::string> found;
    std::vector<int> next = {getpid()};
    while (!next.empty()) {
      const int parent = next.back();
      next.pop_back();
      for (const int child : children[parent]) {
        found[child] = names[child];
        next.push_back(child);
      }
    }
    return found;
  }
};

::testing::Environment* const kNoProgramOutlivesTheTests =
    ::testing::AddGlobalTestEnvironment(new NoProgramOutlivesTheTests);

}  // namespace

std::string TextOf(const std::string& owner, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += owner + " line " + std::to_string(i) + "\r\n";
  return text;
}

void EndToEnd::SetUp() {
  fs::create_directory(RunDir());
  fs::create_directory(BinDir());
  fs::create_directory(EmptyBinDir());
  fs::copy_file(TheTarget().builder, BinDir() / "par.exe");
}

void EndToEnd::TearDown() {
  for (const auto& [path, bytes] : inputs_) {
    EXPECT_EQ(ReadBytes(path), bytes) << "the input " << path << " changed";
  }
}

void EndToEnd::WriteInput(const std::string& name, const std::string& bytes) {
  WriteBytes(InRun(name), bytes);
  inputs_[InRun(name)] = bytes;
}

Lines EndToEnd::Launch(const std::string& program, const Lines& arguments) {
  Lines command;
  if (!TheTarget().launcher.empty()) command.push_back(TheTarget().launcher);
  command.push_back(program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

testing::ProgramRun EndToEnd::Run(const Lines& arguments,
                                  std::map<std::string, std::string> environment,
                                  const std::string& program) {
  return RunIn(RunDir(), arguments, std::move(environment), program);
}

testing::ProgramRun EndToEnd::RunIn(const fs::path& directory, const Lines& arguments,
                                    std::map<std::string, std::string> environment,
                                    const std::string& program) {
  const Lines command = AsThisTestRuns(Launch(program, arguments), directory);
  const std::map<std::string, std::string> fullEnvironment = Environment(std::move(environment));
  testing::ProgramRun run =
      onTerminal_ ? testing::RunProgramOnTerminal(command, directory.string(), fullEnvironment)
                  : testing::RunProgram(command, directory.string(), fullEnvironment);
  // Shown, not judged: sanitizer reports land here, and Wine may speak here too.
  if (!run.errors.empty()) std::cerr << "standard error of " << program << ":\n" << run.errors;
  return run;
}

testing::ProgramRun EndToEnd::RunThroughShell(const std::string& script,
                                              std::map<std::string, std::string> environment) {
  Lines command = {"/bin/sh", "-c", script};
  const Lines program = Launch(TheTarget().program, {});
  command.insert(command.end(), program.begin(), program.end());
  return testing::RunProgram(AsThisTestRuns(command, RunDir()), RunDir().string(),
                             Environment(std::move(environment)));
}

int EndToEnd::RunIntoClosedPipe(const Lines& arguments) {
  return testing::RunProgramIntoClosedPipe(Launch(TheTarget().program, arguments),
                                           RunDir().string(), Environment({}));
}

std::map<std::string, std::string> EndToEnd::Environment(
    std::map<std::string, std::string> environment) {
  if (asOrdinaryUser_) {
    environment.insert(TheTarget().userEnvironment.begin(), TheTarget().userEnvironment.end());
  }
  environment.insert(TheTarget().environment.begin(), TheTarget().environment.end());
  const fs::path builderDir = builderFound_ ? BinDir() : EmptyBinDir();
  if (TheTarget().windows) {
    environment["WINEPATH"] = "Z:" + builderDir.string();
  } else {
    environment["PATH"] = builderDir.string() + ":/usr/bin:/bin";
  }
  return environment;
}

testing::ProgramRun EndToEnd::RunWhileHeld(const std::string& name) {
  const int holder = testing::StartProgram(Launch(TheTarget().holder, {name}), RunDir().string(),
                                           TheTarget().environment);
  WaitForFile(InRun(name + ".held"), [holder] { return testing::HasEnded(holder); });
  testing::ProgramRun run = Run({"-notes.txt"});
  WriteBytes(InRun(name + ".release"), "");
  EXPECT_EQ(testing::WaitForProgram(holder), 0) << "the holder could not hold " << name;
  return run;
}

Lines EndToEnd::BuilderArguments() const {
  const std::string recorded = ReadBytes(InRun("par-args.bin"));
  Lines words;
  std::size_t start = 0;
  for (std::size_t end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(recorded.substr(start, end - start));
  }
  return words;
}

std::string EndToEnd::FailureReport(const char* address, const char* text,
                                    const std::string& program) {
  return "Exception EInOutError in module " + fs::path(program).filename().string() + " at " +
         address + ".\n" + text;
}

void EndToEnd::RunAsOrdinaryUser() { asOrdinaryUser_ = geteuid() == 0; }

Lines EndToEnd::AsThisTestRuns(Lines command, const fs::path& directory) const {
  if (asOrdinaryUser_) {
    const Lines prefix = OrdinaryUserPrefix(directory);
    command.insert(command.begin(), prefix.begin(), prefix.end());
  }
  // A hang ends in a failed test, not in a suite that never ends.
  if (timeLimited_) command.insert(command.begin(), {"timeout", "--kill-after=10", "120"});
  return command;
}

Lines EndToEnd::OrdinaryUserPrefix(const fs::path& directory) {
  const passwd* user = getpwnam(kOrdinaryUser);
  if (user == nullptr) throw std::runtime_error(std::string("no user ") + kOrdinaryUser);
  if (chown(directory.c_str(), user->pw_uid, user->pw_gid) != 0) {
    throw std::runtime_error("cannot give " + directory.string() + " to " + kOrdinaryUser);
  }
  return {"setpriv", "--reuid=" + std::to_string(user->pw_uid),
          "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "--"};
}

MountedFileSystem::MountedFileSystem(const fs::path& where) : where_(where) {
  fs::create_directory(where);
  mounted_ = mount("parprep-test", where.c_str(), "tmpfs", 0, "size=1m") == 0;
}

MountedFileSystem::~MountedFileSystem() {
  // Lazily: a helper that Wine left running may still have it open.
  if (mounted_) umount2(where_.c_str(), MNT_DETACH);
}

void FileFailures::ExpectFailureRun(const char* address, const char* text) {
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(run.output), (Lines{kNotesFound, FailureReport(address, text)}));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(BuilderRan());
}

}  // namespace parprep
