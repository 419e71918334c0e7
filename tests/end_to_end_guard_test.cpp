// End to end: the folder's guard on POSIX, whatever the builder does to the work file's name, and
// whoever else works in the folder.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "end_to_end.h"
#include "reference_conversion.h"

namespace parprep {
namespace {

// A run in the background whose builder runs a shell command, then waits for a file "go".
class GuardedFolder : public EndToEnd {
 protected:
  void SetUp() override {
    if (OnWindows()) GTEST_SKIP() << "the POSIX guard, through sh commands of the builder";
    EndToEnd::SetUp();
    LimitTime();
  }

  void TearDown() override {
    if (background_.output >= 0) {
      LetGo();
      FinishHeldRun();
    }
    EndToEnd::TearDown();
  }

  // Starts a run of `argument` whose builder runs `command`, then creates "ready" and waits for
  // "go"; returns once "ready" is there.
  void StartHeldRun(const std::string& argument, const std::string& command) {
    const std::string script = command + "; touch ready; until [ -e go ]; do sleep 0.01; done";
    background_ =
        testing::StartInGroupOfItsOwn(Launch(TheTarget().program, {argument}), RunDir().string(),
                                      Environment({{"PARTEST_RUN", script}}));
    ASSERT_TRUE(WaitForFile(InRun("ready"))) << "the builder never got that far";
  }

  void LetGo() { WriteBytes(InRun("go"), ""); }

  testing::ProgramRun FinishHeldRun() {
    bool hung = false;
    testing::ProgramRun run = testing::FinishBackgroundRun(background_, hung);
    EXPECT_FALSE(hung) << "the run did not end";
    return run;
  }

  int HeldRunId() const { return background_.processId; }

  void ExpectRefused(const std::string& baseName) {
    const testing::ProgramRun run = Run({"-" + baseName + ".txt"});
    EXPECT_EQ(MessageLines(run.output), (Lines{"File " + baseName + ".txt found. Processing...",
                                               FailureReport("00000002", "I/O error 32.")}));
    EXPECT_EQ(run.exitStatus, 1);
  }

  // A whole run whose builder keeps what it was given under the base name's own document.
  void ExpectWholeRunOfItsOwnText(const std::string& baseName, const std::string& text) {
    const testing::ProgramRun run = Run({"-" + baseName + ".txt"});
    EXPECT_EQ(MessageLines(run.output), WholeRunOf(baseName));
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(text));
  }

  const std::string aText_ = TextOf("a", 300);
  const std::string bText_ = TextOf("b", 200);
  const std::string cText_ = TextOf("c", 100);

 private:
  testing::BackgroundRun background_;
};

// What a builder may do to its input's name while it works; none of it lets another run in.
struct BuilderWorkCase {
  const char* name;
  const char* command;  // run by the builder after it has kept its copy of the work file
  const char* linesAfterRemoval;

  friend void PrintTo(const BuilderWorkCase& c, std::ostream* os) { *os << c.name; }
};

class WhateverTheBuilderDoes : public GuardedFolder,
                               public ::testing::WithParamInterface<BuilderWorkCase> {};

TEST_P(WhateverTheBuilderDoes, NoOtherRunGetsInWhileItWorks) {
  WriteInput("a.txt", aText_);
  WriteInput("b.txt", bText_);
  WriteInput("c.txt", cText_);
  StartHeldRun("-a.txt", GetParam().command);
  ExpectRefused("b");
  ExpectRefused("c");
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(aText_));

  LetGo();
  const testing::ProgramRun a = FinishHeldRun();
  // A folder that the builder put there stays; the next run could not write its work file.
  if (fs::is_directory(InRun("WrkFile.tmp"))) fs::remove(InRun("WrkFile.tmp"));
  Lines expected = WholeRunOf("a");
  expected.back() = GetParam().linesAfterRemoval;
  EXPECT_EQ(MessageLines(a.output), expected);
  EXPECT_EQ(a.exitStatus, 0);

  ExpectWholeRunOfItsOwnText("b", bText_);
  ExpectWholeRunOfItsOwnText("c", cText_);
  EXPECT_FALSE(fs::exists(InRun(".parprep.lock")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhateverTheBuilderDoes,
    ::testing::Values(
        BuilderWorkCase{"removes_it", "rm WrkFile.tmp",
                        "Cannot find file WrkFile.tmp - nothing to delete"},
        BuilderWorkCase{"renames_another_file_over_it", "sed -i s/line/LINE/ WrkFile.tmp",
                        "File Deleted"},
        BuilderWorkCase{"locks_it_shared", "flock -s WrkFile.tmp true", "File Deleted"},
        BuilderWorkCase{"locks_it_exclusively", "flock -x WrkFile.tmp true", "File Deleted"},
        BuilderWorkCase{"puts_a_folder_there", "rm WrkFile.tmp && mkdir WrkFile.tmp",
                        "Cannot delete file WrkFile.tmp"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the builder leaves running with the guard it inherited keeps the folder after parprep has
// ended, however late it reads the work file's name.
TEST_F(GuardedFolder, AHelperThatTheBuilderLeftRunningKeepsTheFolderUntilItEnds) {
  WriteInput("a.txt", aText_);
  WriteInput("b.txt", bText_);
  const testing::ProgramRun a =
      Run({"-a.txt"}, {{"PARTEST_RUN",
                        "sh -c 'until [ -e go ]; do sleep 0.01; done; cat WrkFile.tmp >late-a.doc' "
                        "</dev/null >/dev/null 2>&1 & echo $! >helper.pid"}});
  EXPECT_EQ(MessageLines(a.output), WholeRunOf("a"));
  EXPECT_EQ(a.exitStatus, 0);
  ExpectRefused("b");
  EXPECT_TRUE(fs::exists(InRun(".parprep.lock"))) << "the helper still holds it";

  // The helper, orphaned, is this program's to wait for.
  LetGo();
  const pid_t helper = std::stoi(ReadBytes(InRun("helper.pid")));
  ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
  EXPECT_EQ(ReadBytes(InRun("late-a.doc")), "") << "the helper must never read another run's text";
  ExpectWholeRunOfItsOwnText("b", bText_);
  EXPECT_FALSE(fs::exists(InRun(".parprep.lock")));
}

// A builder that is a script running the real one: an end asked of parprep reaches the script
// alone, and parprep ends with it, but the real builder keeps the folder until it ends.
TEST_F(GuardedFolder, AWrapperScriptsBuilderKeepsTheFolderAfterParprepHasEnded) {
  WriteInput("a.txt", aText_);
  WriteInput("b.txt", bText_);
  fs::rename(BinDir() / "par.exe", BinDir() / "real-par.exe");
  WriteBytes(BinDir() / "par.exe", "#!/bin/sh\n\"$(dirname \"$0\")/real-par.exe\" \"$@\"\n");
  fs::permissions(BinDir() / "par.exe", fs::perms::owner_all);
  StartHeldRun("-a.txt", "true");
  ASSERT_EQ(kill(HeldRunId(), SIGTERM), 0);
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(HeldRunId()), &ended, WEXITED | WNOWAIT), 0);

  ExpectRefused("b");
  LetGo();
  const testing::ProgramRun a = FinishHeldRun();
  EXPECT_EQ(a.endingSignal, SIGTERM);
  ExpectWholeRunOfItsOwnText("b", bText_);
}

// Another account that may only read the folder tries all the time to hold a lock on whatever of
// the run it can open. It opens nothing that keeps a run out.
TEST_F(GuardedFolder, AnAccountThatOnlyReadsTheFolderKeepsNoRunOut) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const passwd* other = getpwnam(kOrdinaryUser);
  ASSERT_NE(other, nullptr);
  WriteInput("notes.txt", kNotesText);
  const pid_t locker = fork();
  if (locker == 0) {
    alarm(600);
    if (setgid(other->pw_gid) != 0 || setuid(other->pw_uid) != 0) _exit(1);
    if (chdir(RunDir().c_str()) != 0) _exit(1);
    int held = -1;
    while (access("stop", F_OK) != 0) {
      for (const char* name : {"WrkFile.tmp", ".parprep.lock"}) {
        const int fd = open(name, O_RDONLY | O_NONBLOCK);
        if (fd < 0) continue;
        if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
          close(fd);
          continue;
        }
        if (held >= 0) close(held);
        held = fd;
      }
    }
    _exit(0);
  }
  int refused = 0;
  for (int run = 0; run < 300; ++run) refused += Run({"-notes.txt"}).exitStatus != 0;
  WriteBytes(InRun("stop"), "");
  int status = -1;
  ASSERT_EQ(waitpid(locker, &status, 0), locker);
  EXPECT_EQ(status, 0) << "the other account's program could not do its part";
  EXPECT_EQ(refused, 0);
}

// Text never goes where another account can read it: a work file that another account owns is
// left as it is, whatever its permissions say now, since its owner may change them at will.
TEST_F(FileFailures, AWorkFileOfAnotherAccountIsRefusedAndLeftAsItWas) {
  if (OnWindows()) GTEST_SKIP() << "POSIX owners";
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const passwd* other = getpwnam(kOrdinaryUser);
  ASSERT_NE(other, nullptr);
  WriteInput("notes.txt", kNotesText);
  fs::permissions(InRun("notes.txt"), fs::perms::owner_read | fs::perms::owner_write);
  WriteBytes(InRun("WrkFile.tmp"), "the other account's");
  ASSERT_EQ(chown(InRun("WrkFile.tmp").c_str(), other->pw_uid, other->pw_gid), 0);
  ASSERT_EQ(chmod(InRun("WrkFile.tmp").c_str(), 0666), 0);
  ExpectFailureRun("00000002", "File access denied.");
  struct stat work {};
  ASSERT_EQ(stat(InRun("WrkFile.tmp").c_str(), &work), 0);
  EXPECT_EQ(work.st_uid, other->pw_uid);
  EXPECT_EQ(work.st_mode & 07777, 0666u);
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), "the other account's");
}

}  // namespace
}  // namespace parprep
