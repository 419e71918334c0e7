// End to end: one run per folder, the signals that parprep and its builder are given, and the
// standard streams that it shares with others.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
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
      heldRunEnded_ = true;
    });
    WaitForFile(directory / "par-waiting", [this] { return heldRunEnded_.load(); });
  }

  void ExpectRunsInBothAtTheSameTime(const fs::path& first, const fs::path& second);

  // A run of b.txt started in `directory` while the held run works is refused and leaves the held
  // run's work file, which holds `heldText` converted, alone.
  void ExpectRefusedIn(const fs::path& directory, const std::string& heldText) {
    const testing::ProgramRun second = RunIn(directory, {"-b.txt"});
    EXPECT_EQ(MessageLines(second.output), (Lines{"File b.txt found. Processing...",
                                                  FailureReport("00000002", "I/O error 32.")}));
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), testing::ReferenceConversion(heldText));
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
  std::atomic<bool> heldRunEnded_ = false;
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
  ExpectRefusedIn(OutsideRun("same-folder"), firstText);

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

// The run folder mounted a second time elsewhere (a bind mount), unmounted only after the fixture
// has ended its runs.
class OneFolderUnderTwoMounts : public OneRunPerFolder {
 protected:
  bool Mount() {
    fs::create_directory(OutsideRun("bound"));
    mounted_ = mount(RunDir().c_str(), OutsideRun("bound").c_str(), nullptr, MS_BIND, nullptr) == 0;
    return mounted_;
  }

  ~OneFolderUnderTwoMounts() override {
    // Lazily: a helper that Wine left running may still have it open.
    if (mounted_) umount2(OutsideRun("bound").c_str(), MNT_DETACH);
  }

 private:
  bool mounted_ = false;
};

// Both paths lead to one folder with one guard: where Windows tells folders apart by volume and
// number, the second path has both, though its final path differs.
TEST_F(OneFolderUnderTwoMounts, ARunThroughTheOtherMountIsRefused) {
  if (!Mount()) GTEST_SKIP() << "mounting a folder elsewhere needs root";
  const std::string firstText = TextOf("first", 200);
  WriteInput("a.txt", firstText);
  WriteInput("b.txt", TextOf("second", 50));
  StartHeldRun(RunDir(), "-a.txt");
  ASSERT_TRUE(fs::exists(InRun("par-waiting"))) << "the first run's builder never started";

  ExpectRefusedIn(OutsideRun("bound"), firstText);

  const testing::ProgramRun first = FinishHeldRun();
  EXPECT_EQ(MessageLines(first.output), WholeRunOf("a"));
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(firstText))
      << "the first run's builder must read its own text alone";
}

TEST_F(OneRunPerFolder, ALockOnTheFolderByAnotherProgramDoesNotBlockARun) {
  if (OnWindows()) GTEST_SKIP() << "POSIX file locks";
  WriteInput("notes.txt", kNotesText);
  const int folder = open(RunDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(flock(folder, LOCK_EX | LOCK_NB), 0);
  const testing::ProgramRun run = Run({"-notes.txt"});
  close(folder);
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
}

// The guard is parprep's own lock file, not the work file: a lock that a builder or anyone else
// holds on a work file left behind keeps no run out, and a held guard keeps every run out
// without anything of the folder being touched.
TEST_F(OneRunPerFolder, OnlyTheGuardsLockKeepsRunsOut) {
  if (OnWindows()) GTEST_SKIP() << "POSIX file locks";
  WriteInput("notes.txt", kNotesText);
  WriteBytes(InRun("WrkFile.tmp"), "left over");
  const int leftOver = open(InRun("WrkFile.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(leftOver, 0);
  ASSERT_EQ(flock(leftOver, LOCK_EX | LOCK_NB), 0);
  const testing::ProgramRun run = Run({"-notes.txt"});
  close(leftOver);
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
  EXPECT_FALSE(fs::exists(InRun(".parprep.lock"))) << "the guard's file is cleared away";

  WriteBytes(InRun("WrkFile.tmp"), "left over");
  const int guard = open(InRun(".parprep.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(guard, 0);
  ASSERT_EQ(flock(guard, LOCK_EX | LOCK_NB), 0);
  const testing::ProgramRun refused = Run({"-notes.txt"});
  close(guard);
  EXPECT_EQ(MessageLines(refused.output),
            (Lines{kNotesFound, FailureReport("00000002", "I/O error 32.")}));
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), "left over");
}

// What the caller hands on to parprep is handed on to the builder; of parprep's own files, the
// builder gets the folder's guard alone.
TEST_F(EndToEnd, TheBuilderInheritsTheFoldersGuardAndNoOtherFileOfTheRun) {
  if (OnWindows()) GTEST_SKIP() << "POSIX descriptors";
  WriteInput("notes.txt", kNotesText);
  // The builder's shell command runs as a child of the builder: $PPID is the builder.
  const testing::ProgramRun run =
      Run({"-notes.txt"}, {{"PARTEST_RUN",
                            "here=$(pwd -P); for fd in /proc/$PPID/fd/*; do "
                            "target=$(readlink \"$fd\"); "
                            "case $target in \"$here\"*) echo \"$target\";; esac; done "
                            ">inherited.txt"}});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("inherited.txt")),
            (fs::canonical(RunDir()) / ".parprep.lock").string() + "\n");
}

// A run in the background, in a process group of its own, whose builder waits for a file "go".
class BackgroundRuns : public EndToEnd {
 protected:
  void SetUp() override {
    if (OnWindows()) GTEST_SKIP() << "POSIX signals and process groups";
    EndToEnd::SetUp();
  }

  // Returns once the builder is waiting.
  void StartHeldRun(const std::string& argument, std::map<std::string, std::string> settings) {
    settings["PARTEST_WAIT_FOR"] = "go";
    background_ = testing::StartInGroupOfItsOwn(Launch(TheTarget().program, {argument}),
                                                RunDir().string(), Environment(settings));
    ASSERT_TRUE(WaitForFile(InRun("par-waiting"))) << "the builder never started";
  }

  int HeldRunId() const { return background_.processId; }

  void LetTheBuilderGoOn() { WriteBytes(InRun("go"), ""); }

  // The run's end, and the end of every program that inherited its output: its builder's too.
  testing::ProgramRun FinishHeldRun() {
    bool hung = false;
    testing::ProgramRun run = testing::FinishBackgroundRun(background_, hung);
    EXPECT_FALSE(hung) << "the run did not end";
    return run;
  }

  void TearDown() override {
    if (background_.output >= 0) {
      LetTheBuilderGoOn();
      FinishHeldRun();
    }
    EndToEnd::TearDown();
  }

  testing::ProgramRun SecondRun() { return Run({"-b.txt"}); }

  void ExpectSecondRunRefused() {
    const testing::ProgramRun second = SecondRun();
    EXPECT_EQ(MessageLines(second.output), (Lines{"File b.txt found. Processing...",
                                                  FailureReport("00000002", "I/O error 32.")}));
    EXPECT_EQ(second.exitStatus, 1);
  }

  const std::string firstText_ = TextOf("first", 200);
  const std::string secondText_ = TextOf("second", 50);

 private:
  testing::BackgroundRun background_;
};

// A signal that asks parprep to end while its builder works: parprep waits for the builder,
// removes the work file and then ends by that signal. Terminate and hang-up are passed on to the
// builder, as themselves; interrupt and quit reach it from the terminal, which sends them to the
// whole process group, and are not passed on. The builder writes down the signal that ends it.
struct InterruptionCase {
  const char* name;
  int signal;
  bool toWholeGroup;
  bool builderIgnoresIt;
  bool reachesBuilder;

  friend void PrintTo(const InterruptionCase& c, std::ostream* os) { *os << c.name; }
};

class InterruptedRuns : public BackgroundRuns,
                        public ::testing::WithParamInterface<InterruptionCase> {};

TEST_P(InterruptedRuns, WaitForTheBuilderRemoveTheWorkFileAndEndByTheSignal) {
  const InterruptionCase& c = GetParam();
  WriteInput("a.txt", firstText_);
  WriteInput("b.txt", secondText_);
  std::map<std::string, std::string> settings = {{"PARTEST_RECORD_SIGNAL", "par-signal.txt"}};
  if (c.builderIgnoresIt) settings["PARTEST_IGNORE_INTERRUPTS"] = "1";
  StartHeldRun("-a.txt", settings);
  ASSERT_EQ(kill(c.toWholeGroup ? -HeldRunId() : HeldRunId(), c.signal), 0);

  const bool builderEnds = c.reachesBuilder && !c.builderIgnoresIt;
  if (!builderEnds) {
    ExpectSecondRunRefused();
    EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), testing::ReferenceConversion(firstText_));
    LetTheBuilderGoOn();
  }
  const testing::ProgramRun first = FinishHeldRun();
  EXPECT_EQ(MessageLines(first.output), WholeRunOf("a"));
  EXPECT_EQ(first.endingSignal, c.signal);
  EXPECT_FALSE(fs::exists(fs::symlink_status(InRun("WrkFile.tmp"))));
  if (builderEnds) {
    EXPECT_FALSE(BuilderRan()) << "the builder should have ended by the signal, before recording";
    EXPECT_EQ(ReadBytes(InRun("par-signal.txt")), std::to_string(c.signal))
        << "the builder must get the very signal that parprep got";
  } else {
    EXPECT_FALSE(fs::exists(InRun("par-signal.txt")))
        << "the builder got " << ReadBytes(InRun("par-signal.txt"));
    EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(firstText_))
        << "the first run's builder must read its own text alone";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedRuns,
    ::testing::Values(
        InterruptionCase{"terminate_sent_to_parprep_alone", SIGTERM, false, true, true},
        InterruptionCase{"interrupt_sent_to_the_process_group", SIGINT, true, true, true},
        InterruptionCase{"interrupt_sent_to_parprep_alone", SIGINT, false, false, false},
        InterruptionCase{"terminate_passed_on_to_the_builder", SIGTERM, false, false, true},
        InterruptionCase{"hang_up_passed_on_to_the_builder", SIGHUP, false, false, true},
        InterruptionCase{"quit_sent_to_the_process_group", SIGQUIT, true, false, true},
        InterruptionCase{"quit_sent_to_parprep_alone", SIGQUIT, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A killed parprep cannot wait for its builder; the lock that keeps other runs out then lasts as
// long as the builder does, which inherited it. Once the builder has ended, runs go ahead.
TEST_F(BackgroundRuns, AKilledRunsBuilderKeepsOtherRunsOutUntilItEnds) {
  WriteInput("a.txt", firstText_);
  WriteInput("b.txt", secondText_);
  StartHeldRun("-a.txt", {});
  ASSERT_EQ(kill(HeldRunId(), SIGKILL), 0);
  siginfo_t killed{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(HeldRunId()), &killed, WEXITED | WNOWAIT), 0);

  ExpectSecondRunRefused();
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), testing::ReferenceConversion(firstText_));

  LetTheBuilderGoOn();
  const testing::ProgramRun first = FinishHeldRun();
  EXPECT_EQ(first.endingSignal, SIGKILL);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(firstText_))
      << "the killed run's builder must read its own text alone";

  const testing::ProgramRun later = SecondRun();
  EXPECT_EQ(MessageLines(later.output), WholeRunOf("b"));
  EXPECT_EQ(later.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(secondText_));
}

TEST_F(EndToEnd, WithEveryStandardStreamClosedTheRunCompletes) {
  if (OnWindows()) GTEST_SKIP() << "POSIX descriptors";
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = RunThroughShell("\"$0\" \"$@\" -notes.txt <&- >&- 2>&-");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(BuilderArguments(), kNotesArgs);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

// A log on a full disk loses every message line; the run still goes on to its end, then says so on
// standard error and ends with status 1.
class LogOnAFullDisk : public EndToEnd {
 protected:
  bool Mount() {
    disk_.emplace(OutsideRun("full"));
    if (!disk_->mounted()) return false;
    // Fills every block, so that not one byte of the log finds room.
    std::ofstream filler(OutsideRun("full") / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
    return true;
  }

 private:
  std::optional<MountedFileSystem> disk_;
};

TEST_F(LogOnAFullDisk, FailsTheRunOnlyAtItsEnd) {
  if (!Mount()) GTEST_SKIP() << "mounting a file system needs root";
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = RunThroughShell("\"$0\" \"$@\" -notes.txt >'" +
                                                  (OutsideRun("full") / "log.txt").string() + "'");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.errors.find("parprep: some messages could not be written to standard output"),
            std::string::npos)
      << run.errors;
  EXPECT_EQ(ReadBytes(OutsideRun("full") / "log.txt"), "");
  EXPECT_EQ(BuilderArguments(), kNotesArgs);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

// The state that Linux shows for a process: R running, S sleeping, Z ended but not yet waited
// for, and so on.
char ProcessState(int processId) {
  const std::string stat = ReadBytes("/proc/" + std::to_string(processId) + "/stat");
  const std::size_t nameEnd = stat.rfind(')');
  return nameEnd == std::string::npos || nameEnd + 2 >= stat.size() ? '?' : stat[nameEnd + 2];
}

// Another program that shares the output pipe may have set it non-blocking: a full pipe then
// refuses a write at once instead of taking it later, and the line must still reach the reader.
TEST_F(EndToEnd, ANonBlockingOutputIsWaitedForUntilItTakesEveryLine) {
  if (OnWindows()) GTEST_SKIP() << "POSIX pipes";
  WriteInput("notes.txt", kNotesText);
  std::string filler;
  testing::BackgroundRun background = testing::StartInGroupOfItsOwn(
      Launch(TheTarget().program, {"-notes.txt"}), RunDir().string(), Environment({}),
      [&filler](int output) {
        // One page of room, taken but for a few bytes: no message line fits in.
        const int room = fcntl(output, F_SETPIPE_SZ, 4096);
        fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK);
        filler.assign(static_cast<std::size_t>(room > 0 ? room - 10 : 0), 'f');
        ASSERT_EQ(write(output, filler.data(), filler.size()), static_cast<ssize_t>(room - 10));
      });
  // Drained only once parprep sleeps: waiting for room, or, if it gave the lines up, for its
  // builder or its own end.
  for (int waited = 0; waited < 120000; waited += 10) {
    const char state = ProcessState(background.processId);
    if (state == 'S' || state == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool hung = false;
  const testing::ProgramRun run = testing::FinishBackgroundRun(background, hung);
  EXPECT_FALSE(hung);
  ASSERT_EQ(run.output.substr(0, filler.size()), filler);
  EXPECT_EQ(MessageLines(run.output.substr(filler.size())), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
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
          {{"PARTEST_WAIT_FOR", "go"}, {"PARTEST_INTERRUPTED_STATUS", "-1073741510"}},
          TheTarget().stopper);
  ASSERT_NE(run.exitStatus, 124) << "the run hung";
  // 7: parprep did not end with STATUS_CONTROL_C_EXIT.
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(BuilderRan()) << "the builder must have ended on Ctrl-C while it waited";
  for (const std::string& line : {kBuilderEnded, kDeleting, kDeleted}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << " missing in:\n" << run.output;
  }
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

// Ctrl-C while the conversion works stops it at the next piece: the builder is not started, the
// partial work file is removed as usual, and parprep ends as a program stopped by Ctrl-C.
TEST_F(EndToEnd, CtrlCDuringTheConversionRemovesThePartialWorkFile) {
  if (TheTarget().stopper.empty()) GTEST_SKIP() << "the console's Ctrl-C is Windows'";
  // Large enough that the conversion, 128 bytes at a time, still works when Ctrl-C comes: the
  // Ctrl-C is sent as soon as the work file exists.
  std::string input;
  const std::string line = "a line of the large input that takes its time to convert\r\n";
  while (input.size() < (96U << 20)) input += line;
  WriteInput("large.txt", input);
  input.clear();
  UseTerminal();
  LimitTime();
  const testing::ProgramRun run = Run(
      {"ctrl-c", "WrkFile.tmp", "Z:" + TheTarget().program, "-large.txt"}, {}, TheTarget().stopper);
  ASSERT_NE(run.exitStatus, 124) << "the run hung";
  // 7: parprep did not end with STATUS_CONTROL_C_EXIT.
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(BuilderRan());
  for (const std::string& line : {kProcessed, std::string("Creating large.pdb")}) {
    EXPECT_EQ(run.output.find(line), std::string::npos) << line << " in:\n" << run.output;
  }
  const std::size_t deleting = run.output.find(kDeleting);
  EXPECT_NE(deleting, std::string::npos) << run.output;
  EXPECT_NE(run.output.find(kDeleted, deleting), std::string::npos) << run.output;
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
  bool terminate;
  bool hangUp;
};

IgnoredSignals IgnoredSignalsOf(const std::string& recordedMask) {
  const unsigned long long mask = std::stoull(recordedMask, nullptr, 16);
  const auto ignored = [mask](int signal) { return (mask >> (signal - 1) & 1) != 0; };
  return {ignored(SIGPIPE), ignored(SIGXFSZ), ignored(SIGTERM), ignored(SIGHUP)};
}

TEST_F(EndToEnd, TheBuilderStartsWithTheSignalDispositionsThatParprepWasGiven) {
  if (OnWindows()) GTEST_SKIP() << "POSIX signals";
  WriteInput("notes.txt", kNotesText);
  // The builder's shell command runs as a child of the builder: $PPID is the builder. It runs
  // through system(), which makes the builder ignore interrupt and quit meanwhile, so those two
  // cannot be seen here.
  const std::map<std::string, std::string> record = {
      {"PARTEST_RUN", "awk '/^SigIgn:/ { print $2 }' /proc/$PPID/status >ignored.txt"}};

  Run({"-notes.txt"}, record);
  const IgnoredSignals plain = IgnoredSignalsOf(ReadBytes(InRun("ignored.txt")));
  EXPECT_FALSE(plain.pipe);
  EXPECT_FALSE(plain.fileSize);
  EXPECT_FALSE(plain.terminate);
  EXPECT_FALSE(plain.hangUp);

  // As nohup and shells do: what the caller ignores, the builder ignores too.
  RunThroughShell("trap '' PIPE HUP; \"$0\" \"$@\" -notes.txt", record);
  const IgnoredSignals callerIgnores = IgnoredSignalsOf(ReadBytes(InRun("ignored.txt")));
  EXPECT_TRUE(callerIgnores.pipe);
  EXPECT_FALSE(callerIgnores.fileSize);
  EXPECT_FALSE(callerIgnores.terminate);
  EXPECT_TRUE(callerIgnores.hangUp);
}

}  // namespace
}  // namespace parprep
