// End to end: what the builder inherits through parprep from the one who started it (the umask,
// the standard streams, the signal mask), what too few descriptors do to a run, and signals that
// come at awkward moments: after the builder has ended, while parprep waits for room in its
// output, and before parprep was started.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "end_to_end.h"

namespace parprep {
namespace {

TEST_F(EndToEnd, TheBuilderRunsWithTheCallersUmask) {
  if (OnWindows()) GTEST_SKIP() << "POSIX umask";
  WriteInput("notes.txt", kNotesText);
  // parprep reads its umask by setting it: the builder must find it as the caller set it, or the
  // files that it makes get permissions that the caller did not want (a world-writable .pdb).
  for (const std::string umask : {"027", "077"}) {
    SCOPED_TRACE("umask " + umask);
    const testing::ProgramRun run =
        RunThroughShell("umask " + umask + " && \"$0\" \"$@\" -notes.txt",
                        {{"PARTEST_RUN", "umask >builder-umask.txt"}});
    EXPECT_EQ(MessageLines(run.output), kWholeRun);
    EXPECT_EQ(ReadBytes(InRun("builder-umask.txt")), "0" + umask + "\n");
  }
}

TEST_F(EndToEnd, TheBuilderReadsTheCallersStandardInput) {
  if (OnWindows()) GTEST_SKIP() << "POSIX descriptors";
  WriteInput("notes.txt", kNotesText);
  WriteInput("given.txt", "what the caller gives\nto the builder\n");
  // A leftover work file too: the standard input must survive its opening as well.
  WriteBytes(InRun("WrkFile.tmp"), "left over");
  const testing::ProgramRun run = RunThroughShell("\"$0\" \"$@\" -notes.txt <given.txt",
                                                  {{"PARTEST_RUN", "cat >builder-input.txt"}});
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("builder-input.txt")), "what the caller gives\nto the builder\n");
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
}

// parprep started with standard streams closed puts stand-ins in their place, so that neither its
// own files nor the builder's take those numbers; the builder must be able to read from the one
// and write to the others, as it could from what a caller gives.
struct ClosedStreamsCase {
  const char* name;
  const char* closing;  // the shell's redirections that close them

  friend void PrintTo(const ClosedStreamsCase& c, std::ostream* os) { *os << c.name; }
};

class ClosedStandardStreams : public EndToEnd,
                              public ::testing::WithParamInterface<ClosedStreamsCase> {};

TEST_P(ClosedStandardStreams, AreReplacedByStandInsThatTheBuilderCanUse) {
  if (OnWindows()) GTEST_SKIP() << "POSIX descriptors";
  WriteInput("notes.txt", kNotesText);
  // Each stream that works is noted by its number.
  const testing::ProgramRun run =
      RunThroughShell(std::string("\"$0\" \"$@\" -notes.txt ") + GetParam().closing,
                      {{"PARTEST_RUN",
                        "cat >/dev/null && echo 0 >>usable.txt; "
                        "printf x && echo 1 >>usable.txt; "
                        "printf x >&2 && echo 2 >>usable.txt"}});
  // 1: a message line that could not be written.
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(BuilderArguments(), kNotesArgs);
  EXPECT_EQ(ReadBytes(InRun("usable.txt")), "0\n1\n2\n");
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedStandardStreams,
                         ::testing::Values(ClosedStreamsCase{"input", "<&-"},
                                           ClosedStreamsCase{"output", ">&-"},
                                           ClosedStreamsCase{"error_output", "2>&-"},
                                           ClosedStreamsCase{"all", "<&- >&- 2>&-"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Too few descriptors for a run: the guard's lock file is the first one that parprep opens, so
// it is held whenever anything is done in the folder, and whatever does not fit any more is
// reported. Found by trying: with a limit of 3 (the standard streams alone) the dynamic loader
// cannot open the C library and the program never starts (127); with 4 the guard takes the last
// descriptor and the input does not fit; with 5 the guard and the input fit and the work file
// does not. A run without its guard needs one descriptor less, and with 5 would go through.
struct DescriptorLimitCase {
  const char* name;
  int limit;
  const char* address;  // where the report puts the failure

  friend void PrintTo(const DescriptorLimitCase& c, std::ostream* os) { *os << c.name; }
};

class DescriptorLimits : public EndToEnd,
                         public ::testing::WithParamInterface<DescriptorLimitCase> {};

// The sanitizers' runtime, built into every program of such a build, needs descriptors of its own
// while the program runs (the check of an object's dynamic type opens a pipe), and fails where a
// limit this tight leaves none.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
constexpr bool kSanitizedBuild = __has_feature(address_sanitizer);
#else
constexpr bool kSanitizedBuild = false;
#endif

TEST_P(DescriptorLimits, ThatLeaveTooFewForTheRunAreReported) {
  if (OnWindows()) GTEST_SKIP() << "POSIX descriptor limits";
  if (kSanitizedBuild) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  const DescriptorLimitCase& c = GetParam();
  WriteInput("notes.txt", kNotesText);
  // Whatever the test runner left open from 3 on is closed first: the limit counts from the
  // lowest free number.
  const testing::ProgramRun run =
      RunThroughShell("exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && ulimit -n " +
                      std::to_string(c.limit) + " && exec \"$0\" \"$@\" -notes.txt");
  EXPECT_EQ(MessageLines(run.output),
            (Lines{kNotesFound, FailureReport(c.address, "Too many open files.")}));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(BuilderRan());
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
  EXPECT_FALSE(fs::exists(InRun(".parprep.lock"))) << "even a run short of descriptors clears it";

  // Nor does anything of the failed run keep a later run out.
  const testing::ProgramRun later = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(later.output), kWholeRun);
  EXPECT_FALSE(fs::exists(InRun(".parprep.lock")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorLimits,
    ::testing::Values(DescriptorLimitCase{"room_for_the_guard_alone", 4, "00000001"},
                      DescriptorLimitCase{"room_for_the_guard_and_the_input", 5, "00000002"}),
    [](const auto& info) { return std::string(info.param.name); });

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
cat output >output.bin 3>&- &
exec 3>&-
wait $parprep
echo $? >parprep-status.txt
# A signal sent to the recorder before it reads this is taken before it sees the file.
: >recorder/end
wait
)";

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
  EXPECT_EQ(MessageLines(output), kWholeRun);
  EXPECT_EQ(BuilderArguments(), kNotesArgs);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

// The signal mask bits of /proc/PID/status lines such as "SigBlk:\t0000000000004000": bit N-1
// stands for signal N.
unsigned long long StatusMask(const std::string& status, const std::string& field) {
  const std::size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

bool HasSignal(unsigned long long mask, int signal) { return (mask >> (signal - 1) & 1) != 0; }

// True when the process sleeps in poll(2), as parprep does while it waits for room in its output.
bool SleepsInPoll(int processId) {
  std::istringstream call(ReadBytes("/proc/" + std::to_string(processId) + "/syscall"));
  long number = -1;
  call >> number;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// A signal that comes while parprep waits for room in an output that another program set
// non-blocking (see ANonBlockingOutputIsWaitedForUntilItTakesEveryLine) ends that wait early; the
// line must still be written once, whole, and the run end by the signal where it would have.
struct WaitForRoomCase {
  const char* name;
  std::size_t linesThatFit;  // of the whole run's, before the one whose room is waited for

  friend void PrintTo(const WaitForRoomCase& c, std::ostream* os) { *os << c.name; }
};

class SignalWhileWaitingForRoom : public EndToEnd,
                                  public ::testing::WithParamInterface<WaitForRoomCase> {};

TEST_P(SignalWhileWaitingForRoom, LeavesEveryLineWrittenOnce) {
  if (OnWindows()) GTEST_SKIP() << "POSIX pipes and signals";
  const WaitForRoomCase& c = GetParam();
  WriteInput("notes.txt", kNotesText);
  std::size_t room = 10;  // too little for any message line
  for (std::size_t i = 0; i < c.linesThatFit; ++i) room += kWholeRun[i].size() + 2;
  std::map<std::string, std::string> settings;
  if (c.linesThatFit > 0) settings["PARTEST_WAIT_FOR"] = "go";
  std::string filler;
  testing::BackgroundRun background = testing::StartInGroupOfItsOwn(
      Launch(TheTarget().program, {"-notes.txt"}), RunDir().string(), Environment(settings),
      [&filler, room](int output) {
        // One page, which takes a message line only where it fits whole.
        const int size = fcntl(output, F_SETPIPE_SZ, 4096);
        fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK);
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
    waiting = SleepsInPoll(background.processId);
  }
  EXPECT_TRUE(waiting) << "parprep never waited for room";
  EXPECT_EQ(kill(background.processId, SIGTERM), 0);
  // Room is made only once parprep has taken the signal: room made first would end its wait
  // before the signal could.
  const std::string status = "/proc/" + std::to_string(background.processId) + "/status";
  for (int waited = 0;
       HasSignal(StatusMask(ReadBytes(status), "ShdPnd"), SIGTERM) && waited < 120000;
       waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool hung = false;
  const testing::ProgramRun run = testing::FinishBackgroundRun(background, hung);
  EXPECT_FALSE(hung);
  ASSERT_EQ(run.output.substr(0, filler.size()), filler);
  const Lines whole = c.linesThatFit == 0 ? Lines{kNotesFound} : kWholeRun;
  EXPECT_EQ(MessageLines(run.output.substr(filler.size())), whole);
  EXPECT_EQ(run.endingSignal, SIGTERM);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
  EXPECT_EQ(BuilderRan(), c.linesThatFit > 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalWhileWaitingForRoom,
                         ::testing::Values(WaitForRoomCase{"at_the_first_line", 0},
                                           WaitForRoomCase{"after_the_builder", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// With no argument at all the base name is empty and the input is ".txt"; a failure is reported
// in the name of the program's own file, whatever that is called.
TEST_F(EndToEnd, ARenamedCopyRunWithoutArgumentsNamesItsOwnFile) {
  const fs::path original = TheTarget().program;
  const fs::path copy = OutsideRun("textprep" + original.extension().string());
  fs::copy_file(original, copy);
  WriteInput(".txt", kNotesText);
  fs::create_directory(InRun("WrkFile.tmp"));
  const testing::ProgramRun run = Run({}, {}, copy.string());
  EXPECT_EQ(MessageLines(run.output),
            (Lines{"File .txt found. Processing...",
                   FailureReport("00000002", "File access denied.", copy.string())}));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(BuilderRan());
}

}  // namespace
}  // namespace parprep
