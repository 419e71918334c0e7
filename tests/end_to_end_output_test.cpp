// End to end: parprep's standard output and the other standard streams, where they cannot take
// what is written: a pipe that nobody reads, a full disk, /dev/full, a pipe set non-blocking, no
// standard streams at all. The messages may be lost; the run itself is not cut short.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "end_to_end.h"

namespace parprep {
namespace {

// A write that fails ends nothing but what it was for.
TEST_F(EndToEnd, AClosedOutputPipeDoesNotCutTheRunShort) {
  WriteInput("notes.txt", kNotesText);
  EXPECT_EQ(RunIntoClosedPipe({"-notes.txt"}), 0);
  EXPECT_EQ(BuilderArguments(), kNotesArgs);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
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

// A log that misses lines must not pass for a good run: the run does all of its work, then says
// so and fails.
TEST_F(EndToEnd, AMessageLineThatCannotBeWrittenFailsTheRunOnceItsWorkIsDone) {
  if (OnWindows()) GTEST_SKIP() << "/dev/full";
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = RunThroughShell("\"$0\" \"$@\" -notes.txt >/dev/full");
  EXPECT_EQ(run.errors, "parprep: some messages could not be written to standard output\n");
  EXPECT_EQ(run.exitStatus, 1);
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
class NonBlockingOutput : public EndToEnd {
 protected:
  // Runs parprep into a pipe of one page, set non-blocking and filled but for `freeBytes`, which
  // is drained only once parprep sleeps: waiting for room, or, if it gave the lines up, for its
  // builder or its own end. Gives what parprep wrote behind the filler.
  std::string RunIntoAFullPipe(const std::string& argument, int freeBytes) {
    std::string filler;
    testing::BackgroundRun background = testing::StartInGroupOfItsOwn(
        Launch(TheTarget().program, {argument}), RunDir().string(), Environment({}),
        [&filler, freeBytes](int output) {
          const int room = fcntl(output, F_SETPIPE_SZ, 4096);
          fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK);
          filler.assign(static_cast<std::size_t>(room > 0 ? room - freeBytes : 0), 'f');
          ASSERT_EQ(write(output, filler.data(), filler.size()),
                    static_cast<ssize_t>(filler.size()));
        });
    for (int waited = 0; waited < 120000; waited += 10) {
      const char state = ProcessState(background.processId);
      if (state == 'S' || state == 'Z') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool hung = false;
    const testing::ProgramRun run = testing::FinishBackgroundRun(background, hung);
    EXPECT_FALSE(hung);
    exitStatus_ = run.exitStatus;
    EXPECT_EQ(run.output.substr(0, filler.size()), filler);
    return run.output.size() < filler.size() ? "" : run.output.substr(filler.size());
  }

  int exitStatus_ = -1;
};

TEST_F(NonBlockingOutput, IsWaitedForUntilItTakesEveryLine) {
  if (OnWindows()) GTEST_SKIP() << "POSIX pipes";
  WriteInput("notes.txt", kNotesText);
  // No message line fits in the room left.
  EXPECT_EQ(MessageLines(RunIntoAFullPipe("-notes.txt", 10)), kWholeRun);
  EXPECT_EQ(exitStatus_, 0);
}

// A line longer than the room in such an output goes out in pieces, as room is made: each piece
// must follow the one before, none repeated, none lost. The base name may be as long as the
// command line allows; a name that long names no file, and its line says so.
TEST_F(NonBlockingOutput, TakesALineLongerThanItsRoomWholeAndInOrder) {
  if (OnWindows()) GTEST_SKIP() << "POSIX pipes";
  std::string baseName;
  for (int i = 0; baseName.size() < 10000; ++i) baseName += "piece" + std::to_string(i) + "/";
  // The line needs the room three times over.
  EXPECT_EQ(RunIntoAFullPipe("-" + baseName + ".txt", 100),
            "File " + baseName + ".txt not found\r\n");
  EXPECT_EQ(exitStatus_, 0);
}

}  // namespace
}  // namespace parprep
