// Runs the built parprep in a fresh directory with a recording par.exe, as a user would, and
// checks what it prints, its exit status, what the builder got and that the input is unchanged.
// The program, the builder and how they are launched come from the environment, so that the same
// cases run against the native build and, under Wine, against the Windows build.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "reference_conversion.h"
#include "temp_dir.h"

namespace parprep {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// What is under test and how it is started: the native build, unless PARPREP_E2E_TARGET names
// a file of key=value lines (program, builder, faulty_program, holder, launcher, system, and
// environment lines of the form environment=NAME=VALUE for the launcher).
struct Target {
  std::string program = PARPREP_PROGRAM_PATH;
  std::string builder = PARPREP_TEST_BUILDER_PATH;
  std::string faultyProgram = PARPREP_FAULTY_PROGRAM_PATH;  // fails a chosen file operation
  std::string holder;    // Windows: holds a file open without sharing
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
const Lines kWholeRun = {kNotesFound,   kProcessed, kCreatingNotes,
                         kBuilderEnded, kDeleting,  kDeleted};
const Lines kNotesArgs = {"c", "-a", "stream", "notes.pdb", "notes", "sQST", "appl", "WrkFile.tmp"};
const std::string kNotesText = "first line\r\nsecond line\r\n";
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
    environment.insert(TheTarget().environment.begin(), TheTarget().environment.end());
    const fs::path builderDir = builderFound_ ? BinDir() : EmptyBinDir();
    if (TheTarget().windows) {
      environment["WINEPATH"] = "Z:" + builderDir.string();
    } else {
      environment["PATH"] = builderDir.string() + ":/usr/bin:/bin";
    }
    testing::ProgramRun run =
        testing::RunProgram(Launch(program, arguments), RunDir().string(), environment);
    // Shown, not judged: sanitizer reports land here, and Wine may speak here too.
    if (!run.errors.empty()) std::cerr << "standard error of " << program << ":\n" << run.errors;
    return run;
  }

  // Runs parprep while another program holds the file open for writing, sharing nothing.
  testing::ProgramRun RunWhileHeld(const std::string& name) {
    const int holder = testing::StartProgram(Launch(TheTarget().holder, {name}), RunDir().string(),
                                             TheTarget().environment);
    for (int waited = 0; !fs::exists(InRun(name + ".held")) && waited < 60000; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

  void HideBuilder() { builderFound_ = false; }
  bool OnWindows() const { return TheTarget().windows; }

 private:
  testing::TempDir dir_;
  std::map<fs::path, std::string> inputs_;
  bool builderFound_ = true;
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
  if (OnWindows()) GTEST_SKIP() << "Wine does not hand the builder the redirected output";
  EXPECT_EQ(run.output, kNotesFound + "\r\n" + kProcessed + "\r\n" + kCreatingNotes +
                            "\r\nbuilder speaking\n" + kBuilderEnded + "\r\n" + kDeleting + "\r\n" +
                            kDeleted + "\r\n");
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

TEST_F(FileFailures, WorkFileOnAFullDeviceIsDiskFull) {
  if (OnWindows()) GTEST_SKIP() << "needs /dev/full";
  WriteInput("notes.txt", std::string(1000, 'x') + "\r\n");
  fs::create_symlink("/dev/full", InRun("WrkFile.tmp"));
  ExpectFailureRun("00000004", "Disk full.");
}

TEST_F(FileFailures, InputThatCannotBeReadIsAnIoError) {
  if (OnWindows()) GTEST_SKIP() << "needs /proc";
  // Reading the start of a process's own memory fails with EIO.
  fs::create_symlink("/proc/self/mem", InRun("notes.txt"));
  ExpectFailureRun("00000003", "I/O error 1117.");
}

TEST_F(FileFailures, WorkFileThatIsTheInputUnderAnotherNameIsRefused) {
  if (OnWindows()) GTEST_SKIP() << "links are a POSIX matter here";
  WriteInput("notes.txt", kNotesText);
  fs::create_symlink("notes.txt", InRun("WrkFile.tmp"));
  ExpectFailureRun("00000002", "I/O error 32.");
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

TEST_F(EndToEnd, TheBuildersRawCommandLineCarriesTheClassicArgumentLine) {
  if (!OnWindows()) GTEST_SKIP() << "only Windows keeps a raw command line";
  WriteInput("notes.txt", kNotesText);
  Run({"-notes.txt"});
  const std::string line = ReadBytes(InRun("par-line.txt"));
  const std::string classic = " c -a \"stream\" notes.pdb notes sQST appl WrkFile.tmp";
  ASSERT_GE(line.size(), classic.size()) << line;
  EXPECT_EQ(line.substr(line.size() - classic.size()), classic);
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
