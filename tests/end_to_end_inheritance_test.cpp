// End to end: what the builder inherits through parprep from the one who started it (the umask,
// the standard streams, the signal mask), what too few descriptors do to a run, and signals that
// come at awkward moments: after the builder has ended, while parprep waits for room in its
// output, and before parprep was started.

#include <fcntl.h>
#include <signal.h>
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

}  // namespace
}  // namespace parprep
