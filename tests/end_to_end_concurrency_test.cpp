// End to end: one run per folder, and the signals that parprep and its builder are given.

#include <signal.h>
#include <sys/mount.h>

#include <cctype>
#include <optional>

#include "end_to_end.h"

namespace parprep {
namespace {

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

  void ExpectRunsInBothAtTheSameTime(const fs::path& first, const fs::path& second);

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

// A run in each folder, the first one held while the second goes from start to end.
void OneRunPerFolder::ExpectRunsInBothAtTheSameTime(const fs::path& first, const fs::path& second) {
  WriteBytes(first / "notes.txt", kNotesText);
  WriteBytes(second / "notes.txt", "other text\r\n");
  StartHeldRun(first, "-notes.txt");
  ASSERT_TRUE(fs::exists(first / "par-waiting")) << "the first run's builder never started";

  const testing::ProgramRun other = RunIn(second, {"-notes.txt"});
  EXPECT_EQ(MessageLines(other.output), kWholeRun);
  EXPECT_EQ(other.exitStatus, 0);
  EXPECT_EQ(ReadBytes(second / "par-work.bin"), "other text\n\r");

  const testing::ProgramRun held = FinishHeldRun();
  EXPECT_EQ(MessageLines(held.output), kWholeRun);
  EXPECT_EQ(ReadBytes(first / "par-work.bin"), kNotesWork);
}

TEST_F(OneRunPerFolder, RunsInTwoFoldersGoOnAtTheSameTime) {
  const fs::path otherFolder = OutsideRun("other");
  fs::create_directory(otherFolder);
  ExpectRunsInBothAtTheSameTime(RunDir(), otherFolder);
}

// A file system mounted for one test, unmounted with it.
class MountedFileSystem {
 public:
  explicit MountedFileSystem(const fs::path& where) : where_(where) {
    fs::create_directory(where);
    mounted_ = mount("parprep-test", where.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;
  ~MountedFileSystem() {
    // Lazily: a helper that Wine left running may still have it open.
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// Two file systems, unmounted only after the fixture has ended its runs.
class TwoFileSystems : public OneRunPerFolder {
 protected:
  bool Mount() {
    first_.emplace(OutsideRun("first"));
    second_.emplace(OutsideRun("second"));
    return first_->mounted() && second_->mounted();
  }

 private:
  std::optional<MountedFileSystem> first_;
  std::optional<MountedFileSystem> second_;
};

// The roots of two file systems look alike where a folder is told by its volume and its number
// there: under Wine both volumes have the serial number 0, and both roots the same number.
TEST_F(TwoFileSystems, RunsInTheirRootsGoOnAtTheSameTime) {
  if (!Mount()) GTEST_SKIP() << "mounting a file system needs root";
  ExpectRunsInBothAtTheSameTime(OutsideRun("first"), OutsideRun("second"));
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

// As taskkill /f does: the builder must end with parprep, or it would read a work file that a
// later run in the folder, no longer kept out, empties and fills with its own text.
TEST_F(OneRunPerFolder, ARunEndedFromOutsideTakesItsBuilderAlong) {
  if (TheTarget().stopper.empty()) GTEST_SKIP() << "TerminateProcess is Windows'";
  const std::string secondText = TextOf("second", 50);
  WriteInput("a.txt", TextOf("first", 200));
  WriteInput("b.txt", secondText);
  const int stopper = testing::StartProgram(
      Launch(TheTarget().stopper,
             {"terminate", "par-waiting", "Z:" + TheTarget().program, "-a.txt"}),
      RunDir().string(), Environment({{"PARTEST_WAIT_FOR", "go"}}));
  // 5: the builder outlived parprep.
  EXPECT_EQ(testing::WaitForProgram(stopper), 0);

  const testing::ProgramRun later = Run({"-b.txt"});
  WriteBytes(InRun("go"), "");  // lets a builder that outlived its run end
  EXPECT_EQ(MessageLines(later.output), WholeRunOf("b"));
  EXPECT_EQ(BuilderArguments(), BuilderArgumentsOf("b"));
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(secondText));
}

// Ctrl-C at the console reaches the builder, which decides; parprep waits for it, removes the
// work file as usual and only then ends as a program stopped by Ctrl-C does.
TEST_F(OneRunPerFolder, CtrlCEndsTheRunOnlyAfterTheBuilderAndTheRemoval) {
  if (TheTarget().stopper.empty()) GTEST_SKIP() << "the console's Ctrl-C is Windows'";
  WriteInput("notes.txt", kNotesText);
  UseTerminal();
  LimitTime();
  const testing::ProgramRun run =
      Run({"ctrl-c", "par-waiting", "Z:" + TheTarget().program, "-notes.txt"},
          {{"PARTEST_WAIT_FOR", "go"}}, TheTarget().stopper);
  ASSERT_NE(run.exitStatus, 124) << "the run hung";
  // 7: parprep did not end with STATUS_CONTROL_C_EXIT.
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(BuilderRan()) << "the builder must have ended on Ctrl-C while it waited";
  for (const std::string& line : {kBuilderEnded, kDeleting, kDeleted}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << " missing in:\n" << run.output;
  }
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

// A Windows spelling of a folder: the current folder that a program is started in.
struct SpellingCase {
  const char* name;
  std::string (*spell)(const std::string& windowsPath);
  friend void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }
};

class SpellingsOfTheSameFolder : public OneRunPerFolder,
                                 public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(SpellingsOfTheSameFolder, MeetAtTheSameGuard) {
  if (!OnWindows()) GTEST_SKIP() << "Windows spellings of a folder";
  WriteInput("a.txt", TextOf("first", 20));
  WriteInput("b.txt", TextOf("second", 5));
  StartHeldRun(RunDir(), "-a.txt");
  ASSERT_TRUE(fs::exists(InRun("par-waiting"))) << "the first run's builder never started";

  std::string windowsPath = "Z:" + RunDir().string();
  std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
  const std::string spelt = GetParam().spell(windowsPath);
  const testing::ProgramRun second =
      Run({"Z:" + TheTarget().program},
          {{"PARTEST_COMMAND_LINE", "parprep.exe -b.txt"}, {"PARTEST_CURRENT_DIRECTORY", spelt}},
          TheTarget().starter);
  EXPECT_EQ(MessageLines(second.output),
            (Lines{"File b.txt found. Processing...", FailureReport("00000002", "I/O error 32.")}))
      << spelt;
  EXPECT_EQ(second.exitStatus, 1);

  const testing::ProgramRun first = FinishHeldRun();
  EXPECT_EQ(MessageLines(first.output), WholeRunOf("a"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpellingsOfTheSameFolder,
    ::testing::Values(
        SpellingCase{"upper_case",
                     [](const std::string& path) {
                       std::string upper = path;
                       std::transform(upper.begin(), upper.end(), upper.begin(),
                                      [](unsigned char c) { return std::toupper(c); });
                       return upper;
                     }},
        SpellingCase{"trailing_separator", [](const std::string& path) { return path + "\\"; }},
        SpellingCase{"long_path_prefix", [](const std::string& path) { return "\\\\?\\" + path; }}),
    [](const auto& info) { return std::string(info.param.name); });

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

}  // namespace
}  // namespace parprep
