// End to end: interruptions. Signals that ask parprep to end while its builder works, while it
// converts, after the builder has ended, while it waits for room in its output or before it was
// started; the signal dispositions that the builder starts with; on Windows, Ctrl-C at the
// console and TerminateProcess from outside.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "end_to_end.h"
#include "helper_status.h"

namespace parprep {
namespace {

namespace stopper_status = testing::stopper_status;

// A run in the background, in a process group of its own, whose builder waits for a file "go":
// a signal can be sent to parprep alone or, as a terminal sends it, to the whole group.
class BackgroundRuns : public EndToEnd {
 protected:
  void SetUp() override {
    if (OnWindows()) GTEST_SKIP() << "POSIX signals and process groups";
    EndToEnd::SetUp();
  }

  // Returns once the builder is waiting.
  void StartSignallableRun(const std::string& argument,
                           std::map<std::string, std::string> settings) {
    settings["PARTEST_WAIT_FOR"] = "go";
    background_ = testing::StartInGroupOfItsOwn(Launch(TheTarget().program, {argument}),
                                                RunDir().string(), Environment(settings));
    ASSERT_TRUE(WaitForFile(InRun("par-waiting"))) << "the builder never started";
  }

  int SignallableRunId() const { return background_.processId; }

  void LetTheBuilderGoOn() { WriteBytes(InRun("go"), ""); }

  // The run's end, and the end of every program that inherited its output: its builder's too.
  testing::ProgramRun FinishSignallableRun() {
    bool hung = false;
    testing::ProgramRun run = testing::FinishBackgroundRun(background_, hung);
    EXPECT_FALSE(hung) << "the run did not end";
    return run;
  }

  void TearDown() override {
    if (background_.output >= 0) {
      LetTheBuilderGoOn();
      FinishSignallableRun();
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
  StartSignallableRun("-a.txt", settings);
  ASSERT_EQ(kill(c.toWholeGroup ? -SignallableRunId() : SignallableRunId(), c.signal), 0);

  const bool builderEnds = c.reachesBuilder && !c.builderIgnoresIt;
  if (!builderEnds) {
    ExpectSecondRunRefused();
    EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), testing::ReferenceConversion(firstText_));
    LetTheBuilderGoOn();
  }
  const testing::ProgramRun first = FinishSignallableRun();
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
  StartSignallableRun("-a.txt", {});
  ASSERT_EQ(kill(SignallableRunId(), SIGKILL), 0);
  siginfo_t killed{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(SignallableRunId()), &killed, WEXITED | WNOWAIT), 0);

  ExpectSecondRunRefused();
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), testing::ReferenceConversion(firstText_));

  LetTheBuilderGoOn();
  const testing::ProgramRun first = FinishSignallableRun();
  EXPECT_EQ(first.endingSignal, SIGKILL);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(firstText_))
      << "the killed run's builder must read its own text alone";

  const testing::ProgramRun later = SecondRun();
  EXPECT_EQ(MessageLines(later.output), WholeRunOf("b"));
  EXPECT_EQ(later.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(secondText_));
}

// An interruption while a large input is converted: the conversion stops, the builder is not
// started, the partial work file is removed, and the run ends by the signal.
class InterruptedConversions : public EndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptedConversions, StopRemoveTheWorkFileAndEndByTheSignal) {
  if (OnWindows()) GTEST_SKIP() << "POSIX signals";
  // Reads as zeros without taking any room: it would take half a minute to convert.
  constexpr std::uintmax_t kSize = std::uintmax_t{1} << 30;
  WriteBytes(InRun("big.txt"), "");
  fs::resize_file(InRun("big.txt"), kSize);
  testing::BackgroundRun run = testing::StartInGroupOfItsOwn(
      Launch(TheTarget().program, {"-big.txt"}), RunDir().string(), Environment({}));
  ASSERT_TRUE(WaitForFile(InRun("WrkFile.tmp")));
  ASSERT_EQ(kill(run.processId, GetParam()), 0);
  bool hung = false;
  const testing::ProgramRun interrupted = testing::FinishBackgroundRun(run, hung);
  EXPECT_FALSE(hung);
  EXPECT_EQ(MessageLines(interrupted.output), (Lines{"File big.txt found. Processing...",
                                                     "Deleting WrkFile.tmp...", "File Deleted"}));
  EXPECT_EQ(interrupted.endingSignal, GetParam());
  EXPECT_FALSE(BuilderRan());
  EXPECT_FALSE(fs::exists(fs::symlink_status(InRun("WrkFile.tmp"))));
  EXPECT_FALSE(fs::exists(InRun(".parprep.lock")));
  EXPECT_EQ(fs::file_size(InRun("big.txt")), kSize);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedConversions,
                         ::testing::Values(SIGINT, SIGQUIT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A terminate that comes once the builder has ended and been waited for must go to no one: its
// process id is free then, and may already be another program's. Shown in a process-id namespace
// of the test's own, where the next process id can be chosen: a recording program is given the
// builder's old one while parprep cannot go on (its output is full), and only then is parprep
// told to terminate.
constexpr const char* kSignalAfterTheBuilderScript = R"(program=$1
shift
mkfifo output
# Open both ways: nobody reads yet, and parprep's writes wait once it is full.
exec 3<>output
PARTEST_WAIT_FOR=go "$program" "$@" -notes.txt >&3 3>&- &
parprep=$!
until [ -e par-waiting ]; do sleep 0.01; done
builder=$(cat par-waiting)
# Full to the last byte: parprep's next line waits until it is read.
dd if=/dev/zero of=output bs=1 count=1000000 oflag=nonblock conv=notrunc 2>/dev/null
mkdir recorder
: >go
# Gone from /proc once parprep has waited for it.
while [ -e /proc/$builder ]; do sleep 0.01; done
# Nothing else is started in this namespace in between: the next process gets the builder's id.
echo $((builder - 1)) >/proc/sys/kernel/ns_last_pid
(cd recorder && export PARTEST_WAIT_FOR=end PARTEST_RECORD_SIGNAL=signal.txt && exec par.exe) \
  </dev/null >/dev/null 2>&1 3>&- &
echo $! >recorder-id.txt
until [ -e recorder/par-waiting ]; do sleep 0.01; done
kill -TERM $parprep
# Opened for reading while this script still writes: parprep may have ended already.
exec 4<output
cat <&4 >output.bin 3>&- 4<&- &
exec 3>&- 4<&-
wait $parprep
echo $? >parprep-status.txt
# A signal sent to the recorder before it reads this is taken before it sees the file.
: >recorder/end
wait
)";

// True when each line is one of the whole run's, in its order, none twice.
bool SomeOfInOrder(const Lines& lines, const Lines& whole) {
  auto next = whole.begin();
  for (const std::string& line : lines) {
    next = std::find(next, whole.end(), line);
    if (next == whole.end()) return false;
    ++next;
  }
  return true;
}

TEST_F(EndToEnd, ASignalAfterTheBuilderHasEndedIsPassedOnToNoOne) {
  if (OnWindows()) GTEST_SKIP() << "POSIX signals and process ids";
  const std::string unshare = "unshare --user --map-root-user --pid --fork --mount-proc";
  if (std::system((unshare + " true 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this machine gives no process-id namespace of one's own";
  }
  WriteInput("notes.txt", kNotesText);
  WriteBytes(InRun("after-the-builder.sh"), kSignalAfterTheBuilderScript);
  // The namespace, and every program in it, ends with unshare; timeout ends unshare on a hang.
  const testing::ProgramRun run = RunThroughShell("exec timeout --kill-after=10 120 " + unshare +
                                                  " --kill-child sh after-the-builder.sh \"$0\" "
                                                  "\"$@\"");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  ASSERT_EQ(ReadBytes(InRun("recorder-id.txt")), ReadBytes(InRun("par-waiting")) + "\n")
      << "the recording program did not get the builder's process id";
  EXPECT_FALSE(fs::exists(InRun("recorder/signal.txt")))
      << "the builder's old process id got signal " << ReadBytes(InRun("recorder/signal.txt"));
  // 143: ended by terminate.
  EXPECT_EQ(ReadBytes(InRun("parprep-status.txt")), "143\n");
  std::string output = ReadBytes(InRun("output.bin"));
  std::erase(output, '\0');  // what filled the output
  // The line that waited for room is given up; the removal's lines come out where they found
  // room without waiting.
  const Lines lines = MessageLines(output);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + std::min<std::ptrdiff_t>(3, std::ssize(lines))),
            Lines(kWholeRun.begin(), kWholeRun.begin() + 3));
  EXPECT_TRUE(SomeOfInOrder(lines, kWholeRun)) << ::testing::PrintToString(lines);
  EXPECT_EQ(BuilderArguments(), kNotesArgs);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

// Terminate and hang-up are passed on to the builder only while it runs: before it has started
// and after it has ended there is no process to pass them to, and they must not reach another
// one, least of all process 1 (as root: init, or a container's main process). Shown in a
// process-id namespace of the test's own, whose process 1 is this script: it records every
// terminate and hang-up that it gets (process 1 gets only the signals that it has handlers for).
// Before the builder: during a long conversion. After it: while parprep waits for room in a full
// output, its builder waited for.
constexpr const char* kProcessOneScript = R"(program=$1
signal=$2
when=$3
trap 'echo TERM >>process-one-got.txt' TERM
trap 'echo HUP >>process-one-got.txt' HUP
if [ "$when" = before ]; then
  # Reads as zeros without taking any room: it would take half a minute to convert.
  truncate -s 1G big.txt
  "$program" -big.txt >output.bin 2>&1 &
  parprep=$!
  until [ -e WrkFile.tmp ]; do sleep 0.01; done
  kill -s "$signal" $parprep
else
  mkfifo output
  # Open both ways: nobody reads yet, and parprep's writes wait once it is full.
  exec 3<>output
  PARTEST_WAIT_FOR=go "$program" -notes.txt >&3 2>&3 3>&- &
  parprep=$!
  until [ -e par-waiting ]; do sleep 0.01; done
  builder=$(cat par-waiting)
  dd if=/dev/zero of=output bs=1 count=1000000 oflag=nonblock conv=notrunc 2>/dev/null
  : >go
  # Gone from /proc once parprep has waited for it.
  while [ -e /proc/$builder ]; do sleep 0.01; done
  kill -s "$signal" $parprep
  # Opened for reading while this script still writes: parprep may have ended already.
  exec 4<output
  cat <&4 >output.bin 3>&- 4<&- &
  exec 3>&- 4<&-
fi
wait $parprep
echo $? >parprep-status.txt
wait
)";

struct ProcessOneCase {
  const char* name;
  const char* signal;  // as kill -s names it
  int number;
  const char* when;

  friend void PrintTo(const ProcessOneCase& c, std::ostream* os) { *os << c.name; }
};

class NoBuilderToPassOnTo : public EndToEnd,
                            public ::testing::WithParamInterface<ProcessOneCase> {};

TEST_P(NoBuilderToPassOnTo, TheSignalReachesNotProcessOne) {
  if (OnWindows()) GTEST_SKIP() << "POSIX signals and process ids";
  const ProcessOneCase& c = GetParam();
  const std::string unshare = std::string("unshare ") +
                              (geteuid() == 0 ? "" : "--user --map-root-user ") +
                              "--pid --fork --mount-proc";
  if (std::system((unshare + " true 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this machine gives no process-id namespace of one's own";
  }
  WriteInput("notes.txt", kNotesText);
  WriteBytes(InRun("process-one.sh"), kProcessOneScript);
  // The namespace, and every program in it, ends with unshare; timeout ends unshare on a hang.
  const testing::ProgramRun run =
      RunThroughShell("exec timeout --kill-after=10 120 " + unshare +
                      " --kill-child sh process-one.sh \"$0\" " + c.signal + " " + c.when);
  EXPECT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_FALSE(fs::exists(InRun("process-one-got.txt")))
      << "process 1 got " << ReadBytes(InRun("process-one-got.txt"));
  EXPECT_EQ(ReadBytes(InRun("parprep-status.txt")), std::to_string(128 + c.number) + "\n");
  EXPECT_EQ(BuilderRan(), std::string(c.when) == "after");
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoBuilderToPassOnTo,
    ::testing::Values(ProcessOneCase{"terminate_before_the_builder", "TERM", SIGTERM, "before"},
                      ProcessOneCase{"hang_up_before_the_builder", "HUP", SIGHUP, "before"},
                      ProcessOneCase{"terminate_after_the_builder", "TERM", SIGTERM, "after"},
                      ProcessOneCase{"hang_up_after_the_builder", "HUP", SIGHUP, "after"}),
    [](const auto& info) { return std::string(info.param.name); });

// The signal mask bits of /proc/PID/status lines such as "SigBlk:\t0000000000004000": bit N-1
// stands for signal N.
unsigned long long StatusMask(const std::string& status, const std::string& field) {
  const std::size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

bool HasSignal(unsigned long long mask, int signal) { return (mask >> (signal - 1) & 1) != 0; }

// True when the process sleeps in a write or a wait for room, as parprep does when its output is
// full: write(2) or send(2) on a blocking output, poll(2) or ppoll(2) on one that cannot take the
// line yet.
bool WaitsForRoom(int processId) {
  const std::string process = "/proc/" + std::to_string(processId);
  const std::string stat = ReadBytes(process + "/stat");
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size() || stat[nameEnd + 2] != 'S') {
    return false;
  }
  std::istringstream call(ReadBytes(process + "/syscall"));
  long number = -1;
  call >> number;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_write || number == SYS_sendto || number == SYS_ppoll;
}

// A full output that nobody reads (a pager left open, a stuck log collector) must not make the run
// deaf to interruptions. The signal ends the wait for room: the line that waited is given up, the
// run goes on as an interrupted run does at that point, writes only what fits without waiting, and
// ends by the signal, leaving the folder free for the next run. The test holds the output's
// reading end and reads nothing until parprep has ended.
struct FullOutputCase {
  const char* name;
  int signal;
  std::size_t linesThatFit;  // of the whole run's, before the line that waits for room
  std::size_t roomLeft;      // free bytes after them
  bool nonBlocking;          // the shared output set non-blocking by another program
  Lines written;             // what the reader gets in the end
  // Run by another account than the output pipe's, which may not open that pipe anew.
  bool asOrdinaryUser = false;

  friend void PrintTo(const FullOutputCase& c, std::ostream* os) { *os << c.name; }
};

class InterruptionWithAFullOutput : public EndToEnd,
                                    public ::testing::WithParamInterface<FullOutputCase> {};

TEST_P(InterruptionWithAFullOutput, EndsTheWaitCleansUpAndEndsByTheSignal) {
  if (OnWindows()) GTEST_SKIP() << "POSIX pipes and signals";
  const FullOutputCase& c = GetParam();
  if (c.asOrdinaryUser && geteuid() != 0) GTEST_SKIP() << "another account's pipe needs root";
  WriteInput("notes.txt", kNotesText);
  std::size_t room = c.roomLeft;
  for (std::size_t i = 0; i < c.linesThatFit; ++i) room += kWholeRun[i].size() + 2;
  std::map<std::string, std::string> settings;
  if (c.linesThatFit > 0) settings["PARTEST_WAIT_FOR"] = "go";
  Lines command = Launch(TheTarget().program, {"-notes.txt"});
  if (c.asOrdinaryUser) {
    const passwd* user = getpwnam(kOrdinaryUser);
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(chown(RunDir().c_str(), user->pw_uid, user->pw_gid), 0);
    const Lines prefix = {"setpriv", "--reuid=" + std::to_string(user->pw_uid),
                          "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "--"};
    command.insert(command.begin(), prefix.begin(), prefix.end());
  }
  std::string filler;
  testing::BackgroundRun background = testing::StartInGroupOfItsOwn(
      command, RunDir().string(), Environment(settings), [&filler, &c, room](int output) {
        // One page, which takes a message line only where it fits whole.
        const int size = fcntl(output, F_SETPIPE_SZ, 4096);
        if (c.nonBlocking) fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK);
        filler.assign(static_cast<std::size_t>(size) - room, 'f');
        ASSERT_EQ(write(output, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
      });
  if (c.linesThatFit > 0) {
    // The builder is let go; once parprep has waited for it, nothing but the output holds it.
    EXPECT_TRUE(WaitForFile(InRun("par-waiting")));
    const std::string builder = "/proc/" + ReadBytes(InRun("par-waiting"));
    WriteBytes(InRun("go"), "");
    for (int waited = 0; fs::exists(builder) && waited < 120000; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool waiting = false;
  for (int waited = 0; !waiting && waited < 120000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waiting = WaitsForRoom(background.processId);
  }
  EXPECT_TRUE(waiting) << "parprep never waited for room";
  EXPECT_EQ(kill(background.processId, c.signal), 0);
  // Nothing is read until parprep has ended: a time limit, not a measure, for a run that does not.
  bool ended = false;
  for (int waited = 0; !ended && waited < 60000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = testing::HasEnded(background.processId);
  }
  EXPECT_TRUE(ended) << "the signal did not end a run whose output is full";
  bool hung = false;
  const testing::ProgramRun run = testing::FinishBackgroundRun(background, hung);
  EXPECT_FALSE(hung);
  ASSERT_EQ(run.output.substr(0, filler.size()), filler);
  EXPECT_EQ(MessageLines(run.output.substr(filler.size())), c.written);
  EXPECT_EQ(run.endingSignal, c.signal);
  EXPECT_EQ(BuilderRan(), c.linesThatFit > 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(InRun("WrkFile.tmp"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(InRun(".parprep.lock"))));

  const testing::ProgramRun next = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(next.output), kWholeRun);
  EXPECT_EQ(next.exitStatus, 0);
}

// 10 bytes take no line; 26 take "Deleting WrkFile.tmp..." (25 with CR LF) but neither
// "Par.exe application ended" (27) nor, after it, "File Deleted" (14).
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptionWithAFullOutput,
    ::testing::Values(
        FullOutputCase{"terminate_at_the_first_line", SIGTERM, 0, 10, false, {}},
        FullOutputCase{"interrupt_at_the_first_line", SIGINT, 0, 10, false, {}},
        FullOutputCase{"terminate_after_the_builder",
                       SIGTERM,
                       3,
                       10,
                       false,
                       {kNotesFound, kProcessed, kCreatingNotes}},
        FullOutputCase{"interrupt_after_the_builder",
                       SIGINT,
                       3,
                       10,
                       false,
                       {kNotesFound, kProcessed, kCreatingNotes}},
        FullOutputCase{
            "hang_up_at_the_first_line_of_a_non_blocking_output", SIGHUP, 0, 10, true, {}},
        FullOutputCase{"quit_after_the_builder_on_a_non_blocking_output",
                       SIGQUIT,
                       3,
                       10,
                       true,
                       {kNotesFound, kProcessed, kCreatingNotes}},
        FullOutputCase{"terminate_after_the_builder_with_room_for_a_shorter_line",
                       SIGTERM,
                       3,
                       26,
                       false,
                       {kNotesFound, kProcessed, kCreatingNotes, kDeleting}},
        FullOutputCase{"terminate_at_the_first_line_in_another_accounts_pipe",
                       SIGTERM,
                       0,
                       10,
                       false,
                       {},
                       true},
        FullOutputCase{"interrupt_after_the_builder_in_another_accounts_pipe",
                       SIGINT,
                       3,
                       10,
                       false,
                       {kNotesFound, kProcessed, kCreatingNotes},
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

// The same for the other outputs that can be full: a stream socket, as a stuck log collector's,
// and a terminal whose output is not read (or held with Ctrl-S). The first line waits, and the
// signal ends the run.
class InterruptionWithAnotherFullOutput
    : public EndToEnd,
      public ::testing::WithParamInterface<testing::OutputKind> {};

TEST_P(InterruptionWithAnotherFullOutput, EndsTheWaitAtTheFirstLine) {
  if (OnWindows()) GTEST_SKIP() << "POSIX sockets, terminals and signals";
  WriteInput("notes.txt", kNotesText);
  std::string filler;
  testing::BackgroundRun background = testing::StartInGroupOfItsOwn(
      Launch(TheTarget().program, {"-notes.txt"}), RunDir().string(), Environment({}),
      [&filler](int output) {
        const int small = 4096;
        if (GetParam() == testing::OutputKind::kSocket) {
          setsockopt(output, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        }
        // Filled to the last byte, then blocking again for parprep, which shares the description.
        // A terminal moves what it holds on to its reading side a moment later, which makes room
        // again: it is filled until two rounds in a row find none.
        const int flags = fcntl(output, F_GETFL);
        fcntl(output, F_SETFL, flags | O_NONBLOCK);
        const std::string piece(256, 'f');
        for (int roundsWithoutRoom = 0, round = 0; roundsWithoutRoom < 2 && round < 500; ++round) {
          const std::size_t before = filler.size();
          for (std::size_t size = piece.size(); size > 0; size /= 2) {
            for (ssize_t put; (put = write(output, piece.data(), size)) > 0;) {
              filler.append(piece, 0, static_cast<std::size_t>(put));
            }
          }
          roundsWithoutRoom = filler.size() == before ? roundsWithoutRoom + 1 : 0;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        fcntl(output, F_SETFL, flags);
      },
      GetParam());
  bool waiting = false;
  for (int waited = 0; !waiting && waited < 120000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waiting = WaitsForRoom(background.processId);
  }
  EXPECT_TRUE(waiting) << "parprep never waited for room";
  EXPECT_EQ(kill(background.processId, SIGTERM), 0);
  // Nothing is read until parprep has ended: a time limit, not a measure, for a run that does not.
  bool ended = false;
  for (int waited = 0; !ended && waited < 60000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = testing::HasEnded(background.processId);
  }
  EXPECT_TRUE(ended) << "the signal did not end a run whose output is full";
  bool hung = false;
  const testing::ProgramRun run = testing::FinishBackgroundRun(background, hung);
  EXPECT_FALSE(hung);
  EXPECT_EQ(run.output, filler);
  EXPECT_EQ(run.endingSignal, SIGTERM);
  EXPECT_FALSE(fs::exists(fs::symlink_status(InRun("WrkFile.tmp"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(InRun(".parprep.lock"))));

  const testing::ProgramRun next = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(next.output), kWholeRun);
}

INSTANTIATE_TEST_SUITE_P(Outputs, InterruptionWithAnotherFullOutput,
                         ::testing::Values(testing::OutputKind::kSocket,
                                           testing::OutputKind::kTerminal),
                         [](const auto& info) {
                           return info.param == testing::OutputKind::kSocket ? "socket"
                                                                             : "terminal";
                         });

// Started with the interruptions blocked, as a caller may start it, and one of them already
// pending: parprep keeps them blocked, runs to its end and hands the mask on to the builder.
struct PendingCase {
  const char* name;  // as kill -s names it
  int signal;

  friend void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }
};

class BlockedAndPending : public EndToEnd, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(BlockedAndPending, SignalsLetTheRunGoToItsEnd) {
  if (OnWindows()) GTEST_SKIP() << "POSIX signal masks";
  const PendingCase& c = GetParam();
  WriteInput("notes.txt", kNotesText);
  // The builder's shell command runs as its child: $PPID is the builder, whose parent is parprep.
  const testing::ProgramRun run =
      RunThroughShell(std::string("exec env --block-signal=INT,QUIT,TERM,HUP sh -c 'kill -s ") +
                          c.name + " $$ && exec \"$0\" \"$@\" -notes.txt' \"$0\" \"$@\"",
                      {{"PARTEST_RUN",
                        "cat /proc/$PPID/status >builder-status.txt && "
                        "cat /proc/$(awk '/^PPid:/ { print $2 }' /proc/$PPID/status)/status "
                        ">parprep-status.txt"}});
  const std::string parprep = ReadBytes(InRun("parprep-status.txt"));
  ASSERT_TRUE(HasSignal(StatusMask(parprep, "ShdPnd"), c.signal))
      << "the signal was not pending in parprep while the builder worked:\n"
      << parprep;
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
  const unsigned long long builderBlocks =
      StatusMask(ReadBytes(InRun("builder-status.txt")), "SigBlk");
  for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    EXPECT_TRUE(HasSignal(builderBlocks, signal)) << "the builder does not block " << signal;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockedAndPending,
                         ::testing::Values(PendingCase{"INT", SIGINT}, PendingCase{"QUIT", SIGQUIT},
                                           PendingCase{"TERM", SIGTERM},
                                           PendingCase{"HUP", SIGHUP}),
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

// As taskkill /f does: the builder must end with parprep, or it would read a work file that a
// later run in the folder, no longer kept out, empties and fills with its own text.
TEST_F(EndToEnd, ARunEndedFromOutsideTakesItsBuilderAlong) {
  if (TheTarget().stopper.empty()) GTEST_SKIP() << "TerminateProcess is Windows'";
  const std::string secondText = TextOf("second", 50);
  WriteInput("a.txt", TextOf("first", 200));
  WriteInput("b.txt", secondText);
  const int stopper = testing::StartProgram(
      Launch(TheTarget().stopper,
             {"terminate", "par-waiting", "Z:" + TheTarget().program, "-a.txt"}),
      RunDir().string(), Environment({{"PARTEST_WAIT_FOR", "go"}}));
  const int stopped = testing::WaitForProgram(stopper);
  EXPECT_EQ(stopped, stopper_status::kAsExpected) << stopper_status::Meaning(stopped);

  const testing::ProgramRun later = Run({"-b.txt"});
  WriteBytes(InRun("go"), "");  // lets a builder that outlived its run end
  EXPECT_EQ(MessageLines(later.output), WholeRunOf("b"));
  EXPECT_EQ(BuilderArguments(), BuilderArgumentsOf("b"));
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(secondText));
}

// Where another program keeps the guard's mutex open (as a run refused a moment before may still
// do), a run ended from outside leaves it abandoned rather than gone: the folder is free all the
// same for the next run.
TEST_F(EndToEnd, AGuardAbandonedByARunEndedFromOutsideFreesTheFolder) {
  if (TheTarget().stopper.empty() || TheTarget().guardNameHolder.empty()) {
    GTEST_SKIP() << "TerminateProcess and named mutexes are Windows'";
  }
  WriteInput("a.txt", TextOf("first", 20));
  const std::string secondText = TextOf("second", 5);
  WriteInput("b.txt", secondText);
  const int holder =
      testing::StartProgram(Launch(TheTarget().guardNameHolder, {"mutex", "identity"}),
                            RunDir().string(), TheTarget().environment);
  ASSERT_TRUE(WaitForFile(InRun("guard-name.held"), [holder] { return testing::HasEnded(holder); }))
      << "the holder could not open the guard's mutex";
  const int stopper = testing::StartProgram(
      Launch(TheTarget().stopper,
             {"terminate", "par-waiting", "Z:" + TheTarget().program, "-a.txt"}),
      RunDir().string(), Environment({{"PARTEST_WAIT_FOR", "go"}}));
  const int stopped = testing::WaitForProgram(stopper);
  EXPECT_EQ(stopped, stopper_status::kAsExpected) << stopper_status::Meaning(stopped);

  const testing::ProgramRun later = Run({"-b.txt"});
  WriteBytes(InRun("go"), "");
  WriteBytes(InRun("guard-name.release"), "");
  EXPECT_EQ(testing::WaitForProgram(holder), 0);
  EXPECT_EQ(MessageLines(later.output), WholeRunOf("b"));
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(secondText));
}

// Ctrl-C at the console reaches the builder, which decides; parprep waits for it, removes the
// work file as usual and only then ends as a program stopped by Ctrl-C does.
TEST_F(EndToEnd, CtrlCEndsTheRunOnlyAfterTheBuilderAndTheRemoval) {
  if (TheTarget().stopper.empty()) GTEST_SKIP() << "the console's Ctrl-C is Windows'";
  WriteInput("notes.txt", kNotesText);
  UseTerminal();
  LimitTime();
  const testing::ProgramRun run =
      Run({"ctrl-c", "par-waiting", "Z:" + TheTarget().program, "-notes.txt"},
          {{"PARTEST_WAIT_FOR", "go"}, {"PARTEST_INTERRUPTED_STATUS", "-1073741510"}},
          TheTarget().stopper);
  ASSERT_NE(run.exitStatus, 124) << "the run hung";
  EXPECT_EQ(run.exitStatus, stopper_status::kAsExpected) << stopper_status::Meaning(run.exitStatus);
  EXPECT_FALSE(BuilderRan()) << "the builder must have ended on Ctrl-C while it waited";
  for (const std::string& line : {kBuilderEnded, kDeleting, kDeleted}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << " missing in:\n" << run.output;
  }
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

// Ctrl-C while parprep's write waits on a full pipe that nobody reads: the write is cancelled and
// its line given up, the work file removed, and the run ends as one stopped by Ctrl-C.
TEST_F(EndToEnd, CtrlCEndsAWriteThatWaitsOnAFullOutput) {
  if (TheTarget().stopper.empty()) GTEST_SKIP() << "the console's Ctrl-C is Windows'";
  WriteInput("notes.txt", kNotesText);
  UseTerminal();
  LimitTime();
  const testing::ProgramRun run =
      Run({"ctrl-c-full-output", "par-waiting", "Z:" + TheTarget().program, "-notes.txt"},
          {{"PARTEST_WAIT_FOR", "go"}}, TheTarget().stopper);
  ASSERT_NE(run.exitStatus, 124) << "the run hung";
  EXPECT_EQ(run.exitStatus, stopper_status::kAsExpected) << stopper_status::Meaning(run.exitStatus);
  EXPECT_EQ(BuilderArguments(), kNotesArgs);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));

  fs::remove(InRun("par-args.bin"));
  const testing::ProgramRun next = Run({"-notes.txt"});
  EXPECT_EQ(BuilderArguments(), kNotesArgs) << next.output;
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

// The builder's exit status is passed on in one case alone: a builder that ended as one stopped by
// Ctrl-C (STATUS_CONTROL_C_EXIT) ends the run as interrupted, as the Ctrl-C that stopped it may
// reach this process's handler only later. The run goes to its end first.
struct BuilderStatusCase {
  const char* name;
  std::string builderStatus;
  int runStatus;  // as Wine gives it to the Unix side: the low byte of the Windows status
  friend void PrintTo(const BuilderStatusCase& c, std::ostream* os) { *os << c.name; }
};

class BuilderStatuses : public EndToEnd, public ::testing::WithParamInterface<BuilderStatusCase> {};

TEST_P(BuilderStatuses, AreNotPassedOnButAnInterruptedOnesIs) {
  if (!OnWindows()) GTEST_SKIP() << "STATUS_CONTROL_C_EXIT is Windows'";
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = Run({"-notes.txt"}, {{"PARTEST_EXIT", GetParam().builderStatus}});
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, GetParam().runStatus);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuilderStatuses,
    ::testing::Values(BuilderStatusCase{"failure", "3", 0},
                      BuilderStatusCase{"one_like_an_interruption_but_another", "-1073741509", 0},
                      BuilderStatusCase{"status_control_c_exit", "-1073741510", 0x3A}),
    [](const auto& info) { return std::string(info.param.name); });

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
  EXPECT_EQ(run.exitStatus, stopper_status::kAsExpected) << stopper_status::Meaning(run.exitStatus);
  EXPECT_FALSE(BuilderRan());
  for (const std::string& line : {kProcessed, std::string("Creating large.pdb")}) {
    EXPECT_EQ(run.output.find(line), std::string::npos) << line << " in:\n" << run.output;
  }
  const std::size_t deleting = run.output.find(kDeleting);
  EXPECT_NE(deleting, std::string::npos) << run.output;
  EXPECT_NE(run.output.find(kDeleted, deleting), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

}  // namespace
}  // namespace parprep
