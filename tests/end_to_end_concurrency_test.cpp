// End to end: one run per folder, and the signals that parprep and its builder are given.

#include <signal.h>

#include <atomic>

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
