// Runs the built parprep in a fresh directory with a recording par.exe, as a user would, and
// checks what it prints, its exit status, what the builder got and that the input is unchanged.
// The program, the builder and how they are launched come from the environment, so that the same
// cases run against the native build and, under Wine, against the Windows build.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "reference_conversion.h"
#include "temp_dir.h"
#include "terminal_runner.h"

namespace parprep {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// What is under test and how it is started: the native build, unless PARPREP_E2E_TARGET names
// a file of key=value lines (program, builder, faulty_program, holder, starter, launcher, system,
// and environment lines of the form environment=NAME=VALUE for the launcher).
struct Target {
  std::string program = PARPREP_PROGRAM_PATH;
  std::string builder = PARPREP_TEST_BUILDER_PATH;
  std::string faultyProgram = PARPREP_FAULTY_PROGRAM_PATH;  // fails a chosen file operation
  std::string holder;    // Windows: holds a file open without sharing
  std::string starter;   // Windows: starts a program with a raw command line of our choosing
  std::string launcher;  // such as wine
  bool windows = false;
  std::map<std::string, std::string> environment;

  Target() {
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

  void Set(const std::string& key, const std::string& value) {
    if (key == "program") program = value;
    if (key == "builder") builder = value;
    if (key == "faulty_program") faultyProgram = value;
    if (key == "holder") holder = value;
    if (key == "starter") starter = value;
    if (key == "launcher") launcher = value;
    if (key == "system") windows = value == "windows";
    if (key == "environment") {
      const std::size_t equals = value.find('=');
      environment[value.substr(0, equals)] = value.substr(equals + 1);
    }
  }
};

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

// Message lines as printed: each must end in CR LF.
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

const std::string kNotesFound = "File notes.txt found. Processing...";
const std::string kProcessed = "File processed, WrkFile.tmp created";
const std::string kCreatingNotes = "Creating notes.pdb with par.exe application...";
const std::string kBuilderEnded = "Par.exe application ended";
const std::string kBuilderNotStarted = "Error starting par.exe!";
const std::string kDeleting = "Deleting WrkFile.tmp...";
const std::string kDeleted = "File Deleted";
const std::string kNothingToDelete = "Cannot find file WrkFile.tmp - nothing to delete";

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

const Lines kWholeRun = WholeRunOf("notes");
const Lines kNotesArgs = BuilderArgumentsOf("notes");
const std::string kNotesText = "first line\r\nsecond line\r\n";

// Waits, for two minutes at most, until another program has made the file; true once it exists.
bool WaitForFile(const fs::path& path) {
  for (int waited = 0; !fs::exists(path) && waited < 120000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(path);
}

// A text of many lines, each naming its owner.
std::string TextOf(const std::string& owner, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += owner + " line " + std::to_string(i) + "\r\n";
  return text;
}
const std::string kNotesWork = "first line\n\rsecond line\n\r";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(RunDir());
    fs::create_directory(BinDir());
    fs::create_directory(EmptyBinDir());
    fs::copy_file(TheTarget().builder, BinDir() / "par.exe");
  }

  void TearDown() override {
    for (const auto& [path, bytes] : inputs_) {
      EXPECT_EQ(ReadBytes(path), bytes) << "the input " << path << " changed";
    }
  }

  fs::path RunDir() const { return dir_.path() / "run"; }
  fs::path BinDir() const { return dir_.path() / "bin"; }
  fs::path EmptyBinDir() const { return dir_.path() / "nobin"; }
  fs::path InRun(const std::string& name) const { return RunDir() / name; }

  // An input file that must come out of the run unchanged.
  void WriteInput(const std::string& name, const std::string& bytes) {
    WriteBytes(InRun(name), bytes);
    inputs_[InRun(name)] = bytes;
  }

  Lines Launch(const std::string& program, const Lines& arguments) const {
    Lines command;
    if (!TheTarget().launcher.empty()) command.push_back(TheTarget().launcher);
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  testing::ProgramRun Run(const Lines& arguments,
                          std::map<std::string, std::string> environment = {},
                          const std::string& program = TheTarget().program) {
    return RunIn(RunDir(), arguments, std::move(environment), program);
  }

  testing::ProgramRun RunIn(const fs::path& directory, const Lines& arguments,
                            std::map<std::string, std::string> environment = {},
                            const std::string& program = TheTarget().program) {
    Lines command = Launch(program, arguments);
    // A hang ends in a failed test, not in a suite that never ends.
    if (timeLimited_) command.insert(command.begin(), {"timeout", "--kill-after=10", "120"});
    const std::map<std::string, std::string> fullEnvironment = Environment(std::move(environment));
    testing::ProgramRun run =
        onTerminal_ ? testing::RunProgramOnTerminal(command, directory.string(), fullEnvironment)
                    : testing::RunProgram(command, directory.string(), fullEnvironment);
    // Shown, not judged: sanitizer reports land here, and Wine may speak here too.
    if (!run.errors.empty()) std::cerr << "standard error of " << program << ":\n" << run.errors;
    return run;
  }

  // Runs parprep through sh -c SCRIPT, in which "$0" stands for the program under test.
  testing::ProgramRun RunThroughShell(const std::string& script,
                                      std::map<std::string, std::string> environment = {}) {
    Lines command = {"/bin/sh", "-c", script};
    const Lines program = Launch(TheTarget().program, {});
    command.insert(command.end(), program.begin(), program.end());
    return testing::RunProgram(command, RunDir().string(), Environment(std::move(environment)));
  }

  int RunIntoClosedPipe(const Lines& arguments) {
    return testing::RunProgramIntoClosedPipe(Launch(TheTarget().program, arguments),
                                             RunDir().string(), Environment({}));
  }

  std::map<std::string, std::string> Environment(std::map<std::string, std::string> environment) {
    environment.insert(TheTarget().environment.begin(), TheTarget().environment.end());
    const fs::path builderDir = builderFound_ ? BinDir() : EmptyBinDir();
    if (TheTarget().windows) {
      environment["WINEPATH"] = "Z:" + builderDir.string();
    } else {
      environment["PATH"] = builderDir.string() + ":/usr/bin:/bin";
    }
    return environment;
  }

  // Runs parprep while another program holds the file open for writing, sharing nothing.
  testing::ProgramRun RunWhileHeld(const std::string& name) {
    const int holder = testing::StartProgram(Launch(TheTarget().holder, {name}), RunDir().string(),
                                             TheTarget().environment);
    WaitForFile(InRun(name + ".held"));
    const testing::ProgramRun run = Run({"-notes.txt"});
    WriteBytes(InRun(name + ".release"), "");
    EXPECT_EQ(testing::WaitForProgram(holder), 0) << "the holder could not hold " << name;
    return run;
  }

  bool BuilderRan() const { return fs::exists(InRun("par-args.bin")); }

  Lines BuilderArguments() const {
    const std::string recorded = ReadBytes(InRun("par-args.bin"));
    Lines words;
    std::size_t start = 0;
    for (std::size_t end; (end = recorded.find('\0', start)) != std::string::npos;
         start = end + 1) {
      words.push_back(recorded.substr(start, end - start));
    }
    return words;
  }

  static std::string FailureReport(const char* address, const char* text,
                                   const std::string& program = TheTarget().program) {
    return "Exception EInOutError in module " + fs::path(program).filename().string() + " at " +
           address + ".\n" + text;
  }

  // A place beside the run's folder, outside it.
  fs::path OutsideRun(const std::string& name) const { return dir_.path() / name; }

  void HideBuilder() { builderFound_ = false; }
  void LimitTime() { timeLimited_ = true; }
  void UseTerminal() { onTerminal_ = true; }
  bool OnWindows() const { return TheTarget().windows; }

 private:
  testing::TempDir dir_;
  std::map<fs::path, std::string> inputs_;
  bool builderFound_ = true;
  bool timeLimited_ = false;
  bool onTerminal_ = false;
};

TEST_F(EndToEnd, ConvertsRunsTheBuilderAndRemovesTheWorkFile) {
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(BuilderArguments(), kNotesArgs);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

TEST_F(EndToEnd, EveryMessageLineEndsInCrLfAndComesBeforeTheBuildersOutput) {
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = Run({"-notes.txt"}, {{"PARTEST_PRINT", "builder speaking"}});
  // The builder shares parprep's output; its C library ends a line in CR LF on Windows.
  const std::string builderLine = OnWindows() ? "builder speaking\r\n" : "builder speaking\n";
  EXPECT_EQ(run.output, kNotesFound + "\r\n" + kProcessed + "\r\n" + kCreatingNotes + "\r\n" +
                            builderLine + kBuilderEnded + "\r\n" + kDeleting + "\r\n" + kDeleted +
                            "\r\n");
}

struct NameCase {
  const char* name;
  Lines arguments;
  std::string inputName;
  std::string pdbName;
  Lines builderArguments;

  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class BaseNames : public EndToEnd, public ::testing::WithParamInterface<NameCase> {};

TEST_P(BaseNames, ReachTheFileNamesAndTheBuilderIntact) {
  const NameCase& c = GetParam();
  WriteInput(c.inputName, kNotesText);
  const testing::ProgramRun run = Run(c.arguments);
  EXPECT_EQ(MessageLines(run.output),
            (Lines{"File " + c.inputName + " found. Processing...", kProcessed,
                   "Creating " + c.pdbName + " with par.exe application...", kBuilderEnded,
                   kDeleting, kDeleted}));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(BuilderArguments(), c.builderArguments);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseNames,
    ::testing::Values(
        NameCase{"no_extension", {"-notes"}, "notes.txt", "notes.pdb", kNotesArgs},
        NameCase{"space_in_name",
                 {"-my", "notes.txt"},
                 "my notes.txt",
                 "my notes.pdb",
                 {"c", "-a", "stream", "my notes.pdb", "my notes", "sQST", "appl", "WrkFile.tmp"}},
        NameCase{"two_names_joined",
                 {"-a.txt", "-b.txt"},
                 "ab.txt",
                 "ab.pdb",
                 {"c", "-a", "stream", "ab.pdb", "ab", "sQST", "appl", "WrkFile.tmp"}},
        NameCase{"empty_name",
                 {"-.txt"},
                 ".txt",
                 ".pdb",
                 {"c", "-a", "stream", ".pdb", "", "sQST", "appl", "WrkFile.tmp"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, AFolderWithSpaceHyphenInTheProgramPathIsNotScanned) {
  const fs::path folder = RunDir() / "x -y";
  fs::create_directory(folder);
  const fs::path program = folder / fs::path(TheTarget().program).filename();
  fs::copy_file(TheTarget().program, program);
  WriteInput("z.txt", kNotesText);
  const testing::ProgramRun run = Run({"-z.txt"}, {}, program.string());
  ASSERT_FALSE(MessageLines(run.output).empty());
  EXPECT_EQ(MessageLines(run.output).front(), "File z.txt found. Processing...");
}

struct MissingCase {
  const char* name;
  Lines arguments;
  std::string expectedLine;

  friend void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }
};

class MissingInput : public EndToEnd, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingInput, IsReportedWithExitStatusZeroAndNothingElse) {
  WriteInput("a.txt", "A\r\n");  // a file for a wildcard to match
  fs::create_directory(InRun("folder.txt"));
  const testing::ProgramRun run = Run(GetParam().arguments);
  EXPECT_EQ(MessageLines(run.output), Lines{GetParam().expectedLine});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(BuilderRan());
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingInput,
    ::testing::Values(MissingCase{"absent", {"-notes.txt"}, "File notes.txt not found"},
                      MissingCase{"no_name_given", {"notes.txt"}, "File .txt not found"},
                      MissingCase{"nothing_given", {}, "File .txt not found"},
                      MissingCase{"directory", {"-folder.txt"}, "File folder.txt not found"},
                      MissingCase{"star_is_no_wildcard", {"-*.txt"}, "File *.txt not found"},
                      MissingCase{
                          "question_mark_is_no_wildcard", {"-?.txt"}, "File ?.txt not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, AFileDatedBefore1980IsFound) {
  WriteInput("notes.txt", kNotesText);
  fs::last_write_time(InRun("notes.txt"),
                      fs::last_write_time(InRun("notes.txt")) - std::chrono::hours(24 * 365 * 50));
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
}

struct BuilderCase {
  const char* name;
  std::map<std::string, std::string> environment;
  bool builderFound;
  Lines lines;

  friend void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }
};

class BuilderOutcomes : public EndToEnd, public ::testing::WithParamInterface<BuilderCase> {};

TEST_P(BuilderOutcomes, LeadToTheRemovalAndExitStatusZero) {
  WriteInput("notes.txt", kNotesText);
  if (!GetParam().builderFound) HideBuilder();
  const testing::ProgramRun run = Run({"-notes.txt"}, GetParam().environment);
  EXPECT_EQ(MessageLines(run.output), GetParam().lines);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuilderOutcomes,
    ::testing::Values(BuilderCase{"fails", {{"PARTEST_EXIT", "3"}}, true, kWholeRun},
                      BuilderCase{"exits_with_259", {{"PARTEST_EXIT", "259"}}, true, kWholeRun},
                      BuilderCase{"aborts", {{"PARTEST_ABORT", "1"}}, true, kWholeRun},
                      BuilderCase{"removes_the_work_file",
                                  {{"PARTEST_REMOVE_WORK", "1"}},
                                  true,
                                  {kNotesFound, kProcessed, kCreatingNotes, kBuilderEnded,
                                   kDeleting, kNothingToDelete}},
                      BuilderCase{"not_found",
                                  {},
                                  false,
                                  {kNotesFound, kProcessed, kCreatingNotes, kBuilderNotStarted,
                                   kDeleting, kDeleted}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, ABuilderThatMayNotBeRunIsNotStarted) {
  if (OnWindows()) GTEST_SKIP() << "Windows has no execute permission bit";
  WriteInput("notes.txt", kNotesText);
  fs::permissions(BinDir() / "par.exe", fs::perms::owner_read | fs::perms::owner_write);
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(run.output), (Lines{kNotesFound, kProcessed, kCreatingNotes,
                                             kBuilderNotStarted, kDeleting, kDeleted}));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(BuilderRan());
}

TEST_F(EndToEnd, AWorkFileThatCannotBeDeletedIsReportedAndKept) {
  if (OnWindows()) GTEST_SKIP() << "uses the immutable attribute of Linux file systems";
  const fs::path probe = InRun("probe");
  WriteBytes(probe, "");
  if (std::system(("chattr +i '" + probe.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this file system or user cannot make a file immutable";
  }
  ASSERT_EQ(std::system(("chattr -i '" + probe.string() + "'").c_str()), 0);
  WriteInput("notes.txt", kNotesText);
  // The builder makes the work file immutable: not even root may delete it then.
  const testing::ProgramRun run = Run({"-notes.txt"}, {{"PARTEST_RUN", "chattr +i WrkFile.tmp"}});
  const bool kept = fs::exists(InRun("WrkFile.tmp"));
  // Deletable again, or the test's folder could not be cleaned up.
  if (kept) {
    EXPECT_EQ(std::system(("chattr -i '" + InRun("WrkFile.tmp").string() + "'").c_str()), 0);
  }
  EXPECT_EQ(MessageLines(run.output), (Lines{kNotesFound, kProcessed, kCreatingNotes, kBuilderEnded,
                                             kDeleting, "Cannot delete file WrkFile.tmp"}));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(kept);
}

TEST_F(EndToEnd, AnExistingWorkFileIsEmptiedAndAnUnfinishedLastLineKept) {
  WriteInput("notes.txt", "AB\r\nCD");
  WriteBytes(InRun("WrkFile.tmp"), std::string(500, 'w'));
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), "AB\n\rCD\n\r");
}

// Failures of file operations: the found line, the report, exit status 1, no builder.
class FileFailures : public EndToEnd {
 protected:
  void ExpectFailureRun(const char* address, const char* text) {
    const testing::ProgramRun run = Run({"-notes.txt"});
    EXPECT_EQ(MessageLines(run.output), (Lines{kNotesFound, FailureReport(address, text)}));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_FALSE(BuilderRan());
  }
};

TEST_F(FileFailures, WorkFileThatIsADirectoryIsAccessDenied) {
  WriteInput("notes.txt", kNotesText);
  fs::create_directory(InRun("WrkFile.tmp"));
  ExpectFailureRun("00000002", "File access denied.");
  EXPECT_TRUE(fs::is_directory(InRun("WrkFile.tmp")));
}

TEST_F(FileFailures, WorkFileOnAFullFileSystemIsDiskFull) {
  if (OnWindows()) GTEST_SKIP() << "mounts a small file system of Linux's own";
  if (std::system("unshare -rm true 2>/dev/null") != 0) {
    GTEST_SKIP() << "this machine lets nobody mount a file system in a namespace of its own";
  }
  std::string input;
  while (input.size() < 12000) input += "a line of text that fills the small disk\r\n";
  WriteInput("notes.txt", input);
  fs::create_directory(InRun("small"));
  // 16 KiB of room: the 12 KB input copied in leaves one page for the work file.
  const testing::ProgramRun run = RunThroughShell(
      "unshare -rm sh -c 'mount -t tmpfs -o size=16k parprep-test small && cp notes.txt small/ && "
      "cd small && \"$0\" \"$@\" -notes.txt' \"$0\" \"$@\"");
  EXPECT_EQ(MessageLines(run.output), (Lines{kNotesFound, FailureReport("00000004", "Disk full.")}))
      << run.errors;
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(BuilderRan());
}

TEST_F(FileFailures, InputThatCannotBeReadIsAnIoError) {
  if (OnWindows()) GTEST_SKIP() << "needs /proc";
  // Reading the start of a process's own memory fails with EIO.
  fs::create_symlink("/proc/self/mem", InRun("notes.txt"));
  ExpectFailureRun("00000003", "I/O error 1117.");
}

TEST_F(FileFailures, WorkFileThatIsTheInputUnderAnotherNameIsRefused) {
  if (OnWindows()) GTEST_SKIP() << "Windows refuses it through the input's share mode";
  WriteInput("notes.txt", kNotesText);
  fs::create_hard_link(InRun("notes.txt"), InRun("WrkFile.tmp"));
  ExpectFailureRun("00000002", "I/O error 32.");
}

// Windows keeps a file that the shell holds open for the output from being created anew.
TEST_F(FileFailures, WorkFileThatTakesTheProgramsOwnOutputIsRefused) {
  if (OnWindows()) GTEST_SKIP() << "Windows refuses it through the shell's share mode";
  WriteInput("notes.txt", kNotesText);
  const std::string report = FailureReport("00000002", "I/O error 32.");
  const testing::ProgramRun intoOutput = RunThroughShell("\"$0\" \"$@\" -notes.txt >WrkFile.tmp");
  EXPECT_EQ(intoOutput.exitStatus, 1);
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), kNotesFound + "\r\n" + report + "\r\n")
      << "the work file must hold the messages alone, nothing converted over them";
  const testing::ProgramRun intoErrors = RunThroughShell("\"$0\" \"$@\" -notes.txt 2>WrkFile.tmp");
  EXPECT_EQ(MessageLines(intoErrors.output), (Lines{kNotesFound, report}));
  EXPECT_EQ(intoErrors.exitStatus, 1);
  EXPECT_FALSE(BuilderRan());
}

TEST_F(FileFailures, ReadOnlyWorkFileIsAccessDeniedAndKept) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
  WriteInput("notes.txt", kNotesText);
  WriteBytes(InRun("WrkFile.tmp"), "old");
  fs::permissions(InRun("WrkFile.tmp"), fs::perms::owner_read);
  ExpectFailureRun("00000002", "File access denied.");
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), "old");
}

// Windows lets nobody open a file that another program holds without sharing.
TEST_F(FileFailures, InputHeldByAnotherProgramIsASharingViolation) {
  if (!OnWindows()) GTEST_SKIP() << "sharing rules are Windows'";
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = RunWhileHeld("notes.txt");
  EXPECT_EQ(MessageLines(run.output),
            (Lines{kNotesFound, FailureReport("00000001", "I/O error 32.")}));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
  EXPECT_FALSE(BuilderRan());
}

TEST_F(FileFailures, WorkFileHeldByAnotherProgramIsASharingViolationAndKept) {
  if (!OnWindows()) GTEST_SKIP() << "sharing rules are Windows'";
  WriteInput("notes.txt", kNotesText);
  WriteBytes(InRun("WrkFile.tmp"), "held");
  const testing::ProgramRun run = RunWhileHeld("WrkFile.tmp");
  EXPECT_EQ(MessageLines(run.output),
            (Lines{kNotesFound, FailureReport("00000002", "I/O error 32.")}));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), "held");
  EXPECT_FALSE(BuilderRan());
}

// What may stand under the work file's name instead of a plain file: each is refused and left as
// it was, and nothing is written anywhere.
struct PlantedCase {
  const char* name;
  void (*plant)(const fs::path& workFile, const fs::path& outside);
  fs::file_type leftStanding;

  friend void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }
};

class PlantedWorkFiles : public FileFailures, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedWorkFiles, AreRefusedAndLeftAsTheyWere) {
  if (OnWindows()) GTEST_SKIP() << "links, FIFOs, sockets and device nodes of POSIX file systems";
  const fs::path victim = OutsideRun("victim.conf");
  WriteBytes(victim, "keep me\n");
  WriteInput("notes.txt", kNotesText);
  GetParam().plant(InRun("WrkFile.tmp"), OutsideRun(""));
  if (!fs::exists(fs::symlink_status(InRun("WrkFile.tmp")))) {
    GTEST_SKIP() << "this user may not make one here";
  }
  ExpectFailureRun("00000002", "File access denied.");
  EXPECT_EQ(fs::symlink_status(InRun("WrkFile.tmp")).type(), GetParam().leftStanding);
  EXPECT_EQ(ReadBytes(victim), "keep me\n");
  EXPECT_FALSE(fs::exists(OutsideRun("nowhere")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedWorkFiles,
    ::testing::Values(PlantedCase{"link_to_a_file_elsewhere",
                                  [](const fs::path& work, const fs::path& outside) {
                                    fs::create_symlink(outside / "victim.conf", work);
                                  },
                                  fs::file_type::symlink},
                      PlantedCase{"dangling_link",
                                  [](const fs::path& work, const fs::path& outside) {
                                    fs::create_symlink(outside / "nowhere", work);
                                  },
                                  fs::file_type::symlink},
                      PlantedCase{"link_to_a_device",
                                  [](const fs::path& work, const fs::path&) {
                                    fs::create_symlink("/dev/null", work);
                                  },
                                  fs::file_type::symlink},
                      PlantedCase{"fifo",
                                  [](const fs::path& work, const fs::path&) {
                                    ASSERT_EQ(mkfifo(work.c_str(), 0666), 0);
                                  },
                                  fs::file_type::fifo},
                      PlantedCase{"socket",
                                  [](const fs::path& work, const fs::path&) {
                                    sockaddr_un address{};
                                    address.sun_family = AF_UNIX;
                                    ASSERT_LT(work.string().size(), sizeof address.sun_path);
                                    std::strcpy(address.sun_path, work.c_str());
                                    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
                                    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address),
                                                   sizeof address),
                                              0);
                                    close(listener);
                                  },
                                  fs::file_type::socket},
                      PlantedCase{"device_node",
                                  [](const fs::path& work, const fs::path&) {
                                    // Needs the right to make device nodes; the test skips itself
                                    // without it.
                                    mknod(work.c_str(), S_IFCHR | 0666, makedev(1, 3));
                                  },
                                  fs::file_type::character}),
    [](const auto& info) { return std::string(info.param.name); });

// One run at a time may use the work file of a folder.
class OneRunPerFolder : public EndToEnd {
 protected:
  // Starts a run in the folder whose builder waits for a file "go" there, and returns once the
  // builder is waiting.
  void StartHeldRun(const fs::path& directory, const std::string& argument) {
    heldDirectory_ = directory;
    held_ = std::thread([this, directory, argument] {
      heldRun_ = RunIn(directory, {argument}, {{"PARTEST_WAIT_FOR", "go"}});
    });
    WaitForFile(directory / "par-waiting");
  }

  testing::ProgramRun FinishHeldRun() {
    WriteBytes(heldDirectory_ / "go", "");
    held_.join();
    return heldRun_;
  }

  void TearDown() override {
    if (held_.joinable()) FinishHeldRun();
    EndToEnd::TearDown();
  }

 private:
  fs::path heldDirectory_;
  std::thread held_;
  testing::ProgramRun heldRun_;
};

TEST_F(OneRunPerFolder, ASecondRunIsRefusedAndChangesNothingOfTheFirst) {
  const std::string firstText = TextOf("first", 200);
  const std::string secondText = TextOf("second", 50);
  WriteInput("a.txt", firstText);
  WriteInput("b.txt", secondText);
  StartHeldRun(RunDir(), "-a.txt");
  ASSERT_TRUE(fs::exists(InRun("par-waiting"))) << "the first run's builder never started";

  // The same folder under another name: the guard goes by what the folder is, not its spelling.
  fs::create_directory_symlink(RunDir(), OutsideRun("same-folder"));
  const testing::ProgramRun second = RunIn(OutsideRun("same-folder"), {"-b.txt"});
  EXPECT_EQ(MessageLines(second.output),
            (Lines{"File b.txt found. Processing...", FailureReport("00000002", "I/O error 32.")}));
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), testing::ReferenceConversion(firstText));

  const testing::ProgramRun first = FinishHeldRun();
  EXPECT_EQ(MessageLines(first.output), WholeRunOf("a"));
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(BuilderArguments(), BuilderArgumentsOf("a"));
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(firstText))
      << "the first run's builder must read its own text alone";

  const testing::ProgramRun later = Run({"-b.txt"});
  EXPECT_EQ(MessageLines(later.output), WholeRunOf("b")) << "the folder must be free again";
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(secondText));
}

TEST_F(OneRunPerFolder, RunsInTwoFoldersGoOnAtTheSameTime) {
  WriteInput("notes.txt", kNotesText);
  const fs::path otherFolder = OutsideRun("other");
  fs::create_directory(otherFolder);
  WriteBytes(otherFolder / "notes.txt", "other text\r\n");
  StartHeldRun(RunDir(), "-notes.txt");
  ASSERT_TRUE(fs::exists(InRun("par-waiting"))) << "the first run's builder never started";

  const testing::ProgramRun other = RunIn(otherFolder, {"-notes.txt"});
  EXPECT_EQ(MessageLines(other.output), kWholeRun);
  EXPECT_EQ(other.exitStatus, 0);
  EXPECT_EQ(ReadBytes(otherFolder / "par-work.bin"), "other text\n\r");

  const testing::ProgramRun first = FinishHeldRun();
  EXPECT_EQ(MessageLines(first.output), kWholeRun);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
}

TEST_F(OneRunPerFolder, AKilledRunDoesNotShutOutLaterOnes) {
  WriteInput("notes.txt", kNotesText);
  std::map<std::string, std::string> environment = Environment({{"PARTEST_WAIT_FOR", "go"}});
  const int killed = testing::StartProgram(Launch(TheTarget().program, {"-notes.txt"}),
                                           RunDir().string(), environment);
  ASSERT_TRUE(WaitForFile(InRun("par-waiting"))) << "the first run's builder never started";
  kill(killed, SIGKILL);
  testing::WaitForProgram(killed);

  const testing::ProgramRun later = Run({"-notes.txt"});
  WriteBytes(InRun("go"), "");  // lets the orphaned builder end
  EXPECT_EQ(MessageLines(later.output), kWholeRun);
  EXPECT_EQ(later.exitStatus, 0);
}

// A write that fails ends nothing but what it was for.
TEST_F(EndToEnd, AClosedOutputPipeDoesNotCutTheRunShort) {
  WriteInput("notes.txt", kNotesText);
  EXPECT_EQ(RunIntoClosedPipe({"-notes.txt"}), 0);
  EXPECT_EQ(BuilderArguments(), kNotesArgs);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

TEST_F(FileFailures, AFileSizeLimitIsReportedAsAnErrorAndKeepsWhatWasWritten) {
  if (OnWindows()) GTEST_SKIP() << "Windows has no file-size limit of this kind";
  const std::string input = TextOf("limited", 3000);
  WriteInput("notes.txt", input);
  const testing::ProgramRun run = RunThroughShell("ulimit -f 8 && \"$0\" \"$@\" -notes.txt");
  EXPECT_EQ(MessageLines(run.output),
            (Lines{kNotesFound, FailureReport("00000004", "I/O error 223.")}));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(BuilderRan());
  const std::string written = ReadBytes(InRun("WrkFile.tmp"));
  EXPECT_GT(written.size(), 0u);
  EXPECT_LT(written.size(), input.size());
  EXPECT_EQ(written, testing::ReferenceConversion(input).substr(0, written.size()));
}

// The signals that parprep keeps from ending it, as the builder finds them: bit N-1 of the
// kernel's mask of ignored signals stands for signal N.
struct IgnoredSignals {
  bool pipe;
  bool fileSize;
};

IgnoredSignals IgnoredSignalsOf(const std::string& recordedMask) {
  const unsigned long long mask = std::stoull(recordedMask, nullptr, 16);
  return {(mask >> (SIGPIPE - 1) & 1) != 0, (mask >> (SIGXFSZ - 1) & 1) != 0};
}

TEST_F(EndToEnd, TheBuilderStartsWithTheSignalDispositionsThatParprepWasGiven) {
  if (OnWindows()) GTEST_SKIP() << "POSIX signals";
  WriteInput("notes.txt", kNotesText);
  // The builder's shell command runs as a child of the builder: $PPID is the builder.
  const std::map<std::string, std::string> record = {
      {"PARTEST_RUN", "awk '/^SigIgn:/ { print $2 }' /proc/$PPID/status >ignored.txt"}};

  Run({"-notes.txt"}, record);
  const IgnoredSignals plain = IgnoredSignalsOf(ReadBytes(InRun("ignored.txt")));
  EXPECT_FALSE(plain.pipe);
  EXPECT_FALSE(plain.fileSize);

  // As nohup and shells do: what the caller ignores, the builder ignores too.
  RunThroughShell("trap '' PIPE; \"$0\" \"$@\" -notes.txt", record);
  const IgnoredSignals callerIgnoresPipe = IgnoredSignalsOf(ReadBytes(InRun("ignored.txt")));
  EXPECT_TRUE(callerIgnoresPipe.pipe);
  EXPECT_FALSE(callerIgnoresPipe.fileSize);
}

// The work file is readable by no one who may not read the input.
struct PermissionCase {
  const char* name;
  fs::perms input;
  std::optional<fs::perms> existingWorkFile;
  std::string expected;  // as stat -c %a prints it, with the umask 022 of the test's runs

  friend void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }
};

class WorkFilePermissions : public EndToEnd,
                            public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(WorkFilePermissions, AreNoWiderThanTheInputs) {
  if (OnWindows()) GTEST_SKIP() << "POSIX permission bits";
  const PermissionCase& c = GetParam();
  WriteInput("notes.txt", kNotesText);
  fs::permissions(InRun("notes.txt"), c.input);
  if (c.existingWorkFile) {
    WriteBytes(InRun("WrkFile.tmp"), "old");
    fs::permissions(InRun("WrkFile.tmp"), *c.existingWorkFile);
  }
  const testing::ProgramRun run =
      Run({"-notes.txt"}, {{"PARTEST_RUN", "stat -c %a WrkFile.tmp >work-mode.txt"}});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("work-mode.txt")), c.expected + "\n");
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
}

constexpr fs::perms kReadWrite = fs::perms::owner_read | fs::perms::owner_write;

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkFilePermissions,
    ::testing::Values(
        PermissionCase{"private_input", kReadWrite, std::nullopt, "600"},
        PermissionCase{"group_readable_input", kReadWrite | fs::perms::group_read, std::nullopt,
                       "640"},
        PermissionCase{"open_input", kReadWrite | fs::perms::group_read | fs::perms::others_read,
                       std::nullopt, "644"},
        PermissionCase{"existing_work_file_narrowed", kReadWrite, fs::perms::all, "600"},
        PermissionCase{"existing_work_file_never_widened",
                       kReadWrite | fs::perms::group_read | fs::perms::others_read, kReadWrite,
                       "600"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, TheBuildersRawCommandLineCarriesTheClassicArgumentLine) {
  if (!OnWindows()) GTEST_SKIP() << "only Windows keeps a raw command line";
  WriteInput("notes.txt", kNotesText);
  Run({"-notes.txt"});
  const std::string line = ReadBytes(InRun("par-line.txt"));
  const std::string classic = " c -a \"stream\" notes.pdb notes sQST appl WrkFile.tmp";
  ASSERT_GE(line.size(), classic.size()) << line;
  EXPECT_EQ(line.substr(line.size() - classic.size()), classic);
}

// Windows as its users meet it: names outside the ANSI code page, device names, a program path
// quoted in part or longer than MAX_PATH, a console.

struct UnicodeNameCase {
  const char* name;
  std::string baseName;        // in UTF-8
  std::string decoy;           // what Windows' best-fit mapping into code page 1252 makes of it
  std::string inCodePage1252;  // the name as a program without the UTF-8 code page reads it
  friend void PrintTo(const UnicodeNameCase& c, std::ostream* os) { *os << c.name; }
};

class NamesOutsideTheCodePage : public EndToEnd,
                                public ::testing::WithParamInterface<UnicodeNameCase> {};

TEST_P(NamesOutsideTheCodePage, ReachTheRightFileAndTheBuilderExactly) {
  const UnicodeNameCase& c = GetParam();
  WriteInput(c.baseName + ".txt", kNotesText);
  if (!c.decoy.empty()) WriteInput(c.decoy + ".txt", "the look-alike\r\n");
  const testing::ProgramRun run = Run({"-" + c.baseName + ".txt"});
  // A pipe gets the bytes of the name unchanged.
  EXPECT_EQ(run.output, "File " + c.baseName + ".txt found. Processing...\r\n" + kProcessed +
                            "\r\nCreating " + c.baseName + ".pdb with par.exe application...\r\n" +
                            kBuilderEnded + "\r\n" + kDeleting + "\r\n" + kDeleted + "\r\n");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork) << "another file was converted";
  // What the builder's own system holds, not what the builder's code page makes of it.
  const std::string line = ReadBytes(InRun("par-line-utf8.txt"));
  const std::string expected = std::string(OnWindows() ? " c -a \"stream\" " : " c -a stream ") +
                               c.baseName + ".pdb " + c.baseName + " sQST appl WrkFile.tmp";
  ASSERT_GE(line.size(), expected.size()) << line;
  EXPECT_EQ(line.substr(line.size() - expected.size()), expected);
  if (!OnWindows()) return;
  // The test builder has no manifest, like any program on Windows before 10 version 1903: where
  // its code page lacks a character, the platform's command line holds "?", never a look-alike.
  const std::string legacyLine = ReadBytes(InRun("par-line.txt"));
  const std::string legacy = " c -a \"stream\" " + c.inCodePage1252 + ".pdb " + c.inCodePage1252 +
                             " sQST appl WrkFile.tmp";
  ASSERT_GE(legacyLine.size(), legacy.size()) << legacyLine;
  EXPECT_EQ(legacyLine.substr(legacyLine.size() - legacy.size()), legacy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamesOutsideTheCodePage,
    ::testing::Values(UnicodeNameCase{"ascii", "notes", "", "notes"},
                      UnicodeNameCase{"polish", "\u0142\u00f3d\u017a", "l\u00f3dz",
                                      "?\xf3"
                                      "d?"},
                      UnicodeNameCase{"cyrillic", "\u0437\u0430\u043c\u0435\u0442\u043a\u0438", "",
                                      "???????"},
                      UnicodeNameCase{"full_width_hyphen", "a\uff0db", "a-b", "a?b"},
                      UnicodeNameCase{"full_width_full_stop", "x\uff0ey", "x", "x?y"},
                      UnicodeNameCase{"beyond_the_basic_plane", "note\U0001f600", "", "note??"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeviceCase {
  const char* name;
  std::string argument;
  std::string inputName;
  friend void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }
};

class DeviceNames : public EndToEnd, public ::testing::WithParamInterface<DeviceCase> {};

// On Windows these names are devices in every folder, whatever their extension: reading AUX or
// COM1 waits for good, and NUL reads as empty.
TEST_P(DeviceNames, AreNoFilesAndEndTheRunAtOnce) {
  LimitTime();
  const testing::ProgramRun run = Run({GetParam().argument});
  ASSERT_NE(run.exitStatus, 124) << "the run hung";
  EXPECT_EQ(MessageLines(run.output), Lines{"File " + GetParam().inputName + " not found"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(BuilderRan());
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceNames,
                         ::testing::Values(DeviceCase{"aux", "-aux", "aux.txt"},
                                           DeviceCase{"nul", "-nul", "nul.txt"},
                                           DeviceCase{"con", "-con.txt", "con.txt"},
                                           DeviceCase{"prn", "-PRN", "PRN.txt"},
                                           DeviceCase{"com1", "-com1", "com1.txt"},
                                           DeviceCase{"lpt1", "-lpt1", "lpt1.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, APartlyQuotedProgramPathIsNotScanned) {
  if (!OnWindows()) GTEST_SKIP() << "only Windows keeps a raw command line";
  const fs::path folder = RunDir() / "x -y.z";
  fs::create_directory(folder);
  const fs::path program = folder / fs::path(TheTarget().program).filename();
  fs::copy_file(TheTarget().program, program);
  WriteInput("notes.txt", kNotesText);
  std::string windowsRunDir = "Z:" + RunDir().string();
  std::replace(windowsRunDir.begin(), windowsRunDir.end(), '/', '\\');
  // As a batch file may have it: the quotes around the folder alone.
  const std::string commandLine =
      windowsRunDir + "\\\"x -y.z\"\\" + program.filename().string() + " -notes.txt";
  const testing::ProgramRun run =
      Run({"Z:" + program.string()}, {{"PARTEST_COMMAND_LINE", commandLine}}, TheTarget().starter);
  EXPECT_EQ(MessageLines(run.output), kWholeRun) << commandLine;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(BuilderArguments(), kNotesArgs);
}

TEST_F(EndToEnd, TheFailureReportNamesAProgramUnderAPathLongerThanMaxPath) {
  fs::path folder = RunDir();
  while (folder.string().size() <= 300) folder /= std::string(100, 'f');
  fs::create_directories(folder);
  const fs::path program = folder / fs::path(TheTarget().faultyProgram).filename();
  fs::copy_file(TheTarget().faultyProgram, program);
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = Run({"-notes.txt"}, {{"PARPREP_FAULT", "1:5"}}, program.string());
  EXPECT_EQ(
      MessageLines(run.output),
      (Lines{kNotesFound, FailureReport("00000001", "File access denied.", program.string())}));
  EXPECT_EQ(run.exitStatus, 1);
}

// A console shows characters: the name must show as typed, whatever the console's code page.
TEST_F(EndToEnd, ATerminalShowsANameOutsideTheCodePageAsTyped) {
  const std::string name = "caf\u00e9_\u0437\u0430\u043c\u0435\u0442\u043a\u0438";
  WriteInput(name + ".txt", kNotesText);
  UseTerminal();
  const testing::ProgramRun run = Run({"-" + name + ".txt"});
  EXPECT_NE(run.output.find("File " + name + ".txt found. Processing..."), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Creating " + name + ".pdb with par.exe application..."),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.exitStatus, 0);
}

// Fails each file operation of a run in turn, the first, the second, ... until a run needs no
// more than there are, and checks that every failure stops the run cleanly.
TEST_F(EndToEnd, EveryFileOperationCanFailAndEachFailureStopsTheRunCleanly) {
  std::string input;
  for (int i = 0; i < 30; ++i) input += "line number " + std::to_string(i) + "\r\n";
  WriteInput("notes.txt", input);
  const std::string converted = testing::ReferenceConversion(input);
  ASSERT_GT(input.size(), 3 * 128u) << "the input must take several buffers";

  const std::map<unsigned, std::string> errorTexts = {{5, "File access denied."},
                                                      {2, "File not found."},
                                                      {101, "Disk full."},
                                                      {3, "Invalid filename."},
                                                      {4, "Too many open files."},
                                                      {100, "Read beyond end of file."},
                                                      {106, "Invalid numeric input."},
                                                      {32, "I/O error 32."},
                                                      {1117, "I/O error 1117."}};
  const std::map<std::string, std::string> addressOfKind = {{"open-input", "00000001"},
                                                            {"create-work", "00000002"},
                                                            {"read", "00000003"},
                                                            {"write", "00000004"}};
  std::map<std::string, int> failuresOfKind;
  bool completed = false;
  for (int failAt = 1; failAt <= 200 && !completed; ++failAt) {
    for (const char* leftover : {"fault-log.txt", "WrkFile.tmp", "par-args.bin"}) {
      fs::remove(InRun(leftover));
    }
    const auto code = std::next(errorTexts.begin(), failAt % errorTexts.size());
    const testing::ProgramRun run =
        Run({"-notes.txt"},
            {{"PARPREP_FAULT", std::to_string(failAt) + ":" + std::to_string(code->first)}},
            TheTarget().faultyProgram);
    const std::string log = ReadBytes(InRun("fault-log.txt"));
    SCOPED_TRACE("failing operation " + std::to_string(failAt) + ": " + log);
    if (log.rfind("completed", 0) == 0) {
      completed = true;
      EXPECT_EQ(MessageLines(run.output), kWholeRun);
      EXPECT_EQ(run.exitStatus, 0);
      break;
    }
    std::istringstream words(log);
    std::string failed, kind, after;
    std::size_t written = 0;
    ASSERT_TRUE(words >> failed >> kind >> after >> written) << "no fault was injected";
    const int closesBefore = failuresOfKind["close"];
    ++failuresOfKind[kind];
    // The work file is closed before the input.
    const std::string address =
        kind == "close" ? (closesBefore == 0 ? "00000005" : "00000006") : addressOfKind.at(kind);
    EXPECT_EQ(MessageLines(run.output),
              (Lines{kNotesFound, FailureReport(address.c_str(), code->second.c_str(),
                                                TheTarget().faultyProgram)}));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_FALSE(BuilderRan());
    if (kind == "open-input") {
      EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
    } else {
      EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), converted.substr(0, written))
          << "the work file must hold exactly what was written before the failure";
    }
  }
  EXPECT_TRUE(completed) << "some run should need no more operations than were failed";
  EXPECT_EQ(failuresOfKind["open-input"], 1);
  EXPECT_EQ(failuresOfKind["create-work"], 1);
  EXPECT_EQ(failuresOfKind["close"], 2);
  EXPECT_GE(failuresOfKind["read"], 4);
  EXPECT_GE(failuresOfKind["write"], 3);
}

}  // namespace
}  // namespace parprep
