// End to end: what the builder inherits through parprep from the one who started it (the umask,
// the standard streams), and what too few descriptors do to a run. The signal mask and the signal
// dispositions that it inherits are in end_to_end_interruptions_test.cpp.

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
