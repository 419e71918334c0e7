// End to end: the folder's guard on POSIX, whatever the builder does to the work file's name, and
// whoever else works in the folder.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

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

// The end of the run opens the lock file's name again to see whether anything still holds it:
// what the builder put there instead is neither waited for nor removed.
TEST_F(GuardedFolder, AFifoThatTheBuilderPutUnderTheLockFilesNameHoldsNoRun) {
  WriteInput("a.txt", aText_);
  const testing::ProgramRun a =
      Run({"-a.txt"}, {{"PARTEST_RUN", "rm .parprep.lock && mkfifo .parprep.lock"}});
  EXPECT_EQ(MessageLines(a.output), WholeRunOf("a"));
  EXPECT_EQ(a.exitStatus, 0);
  EXPECT_EQ(fs::symlink_status(InRun(".parprep.lock")).type(), fs::file_type::fifo);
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

// What may stand under the lock file's name, planted by anyone who may write the folder, and the
// folders a run may not claim. Nothing there is followed, waited for, taken for a run at work when
// it is none, or removed.
struct PlantedLockCase {
  const char* name;
  void (*plant)(const fs::path& lock, const fs::path& outside);
  const char* report;  // at 00000002
  fs::file_type leftStanding;
  bool asOrdinaryUser = false;  // root may open and write what the row forbids

  friend void PrintTo(const PlantedLockCase& c, std::ostream* os) { *os << c.name; }
};

class PlantedLockFiles : public FileFailures,
                         public ::testing::WithParamInterface<PlantedLockCase> {};

TEST_P(PlantedLockFiles, AreRefusedAndLeftAsTheyWere) {
  if (OnWindows()) GTEST_SKIP() << "the POSIX lock file";
  LimitTime();
  if (GetParam().asOrdinaryUser) RunAsOrdinaryUser();
  WriteBytes(OutsideRun("victim.conf"), "keep me\n");
  ASSERT_EQ(chmod(OutsideRun("victim.conf").c_str(), 0664), 0);
  WriteInput("notes.txt", kNotesText);
  GetParam().plant(InRun(".parprep.lock"), OutsideRun(""));
  ExpectFailureRun("00000002", GetParam().report);
  EXPECT_EQ(fs::symlink_status(InRun(".parprep.lock")).type(), GetParam().leftStanding);
  EXPECT_EQ(ReadBytes(OutsideRun("victim.conf")), "keep me\n");
  struct stat victim {};
  ASSERT_EQ(stat(OutsideRun("victim.conf").c_str(), &victim), 0);
  EXPECT_EQ(victim.st_mode & 07777, 0664u) << "the permissions of a file elsewhere changed";
  EXPECT_FALSE(fs::exists(OutsideRun("made-by-the-run")));
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLockFiles,
    ::testing::Values(PlantedLockCase{"dangling_link",
                                      [](const fs::path& lock, const fs::path& outside) {
                                        fs::create_symlink(outside / "made-by-the-run", lock);
                                      },
                                      "File access denied.", fs::file_type::symlink},
                      PlantedLockCase{"link_to_a_file_elsewhere",
                                      [](const fs::path& lock, const fs::path& outside) {
                                        fs::create_symlink(outside / "victim.conf", lock);
                                      },
                                      "File access denied.", fs::file_type::symlink},
                      // Made by someone who may write the folder, where the kernel lets anyone
                      // link another account's file (fs.protected_hardlinks=0).
                      PlantedLockCase{"hard_link_to_a_file_elsewhere",
                                      [](const fs::path& lock, const fs::path& outside) {
                                        fs::create_hard_link(outside / "victim.conf", lock);
                                      },
                                      "File access denied.", fs::file_type::regular},
                      PlantedLockCase{"fifo",
                                      [](const fs::path& lock, const fs::path&) {
                                        ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
                                      },
                                      "File access denied.", fs::file_type::fifo},
                      PlantedLockCase{
                          "directory",
                          [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); },
                          "File access denied.", fs::file_type::directory},
                      PlantedLockCase{"folder_that_may_not_be_written",
                                      [](const fs::path& lock, const fs::path&) {
                                        ASSERT_EQ(chmod(lock.parent_path().c_str(), 0555), 0);
                                      },
                                      "File access denied.", fs::file_type::not_found, true},
                      // Whether anything holds it cannot be seen by one who may not open it.
                      PlantedLockCase{"another_accounts_lock_file_that_may_not_be_read",
                                      [](const fs::path& lock, const fs::path&) {
                                        WriteBytes(lock, "");
                                        ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
                                      },
                                      "I/O error 32.", fs::file_type::regular, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An earlier version made the lock file 0600 less the umask: a umask that took the owner's read
// bit left one that its owner could not open for reading. It is this account's own, and taken
// over.
TEST_F(FileFailures, AnOwnLockFileWithoutReadPermissionIsTakenOver) {
  if (OnWindows()) GTEST_SKIP() << "the POSIX lock file";
  LimitTime();
  RunAsOrdinaryUser();
  const passwd* user = getpwnam(kOrdinaryUser);
  ASSERT_NE(user, nullptr);
  WriteInput("notes.txt", kNotesText);
  WriteBytes(InRun(".parprep.lock"), "");
  ASSERT_EQ(chown(InRun(".parprep.lock").c_str(), user->pw_uid, user->pw_gid), 0);
  ASSERT_EQ(chmod(InRun(".parprep.lock").c_str(), 0200), 0);
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(fs::exists(InRun(".parprep.lock")));
}

// A lock file that something of another run still holds: the run is refused as while that run
// works, and the file stays.
struct HeldLockCase {
  const char* name;
  void (*hold)(int fd);

  friend void PrintTo(const HeldLockCase& c, std::ostream* os) { *os << c.name; }
};

class HeldLockFiles : public FileFailures, public ::testing::WithParamInterface<HeldLockCase> {};

TEST_P(HeldLockFiles, RefuseTheRunAsARunAtWorkDoes) {
  if (OnWindows()) GTEST_SKIP() << "the POSIX lock file";
  LimitTime();
  WriteInput("notes.txt", kNotesText);
  WriteBytes(InRun(".parprep.lock"), "");
  // A lease's holder is told of an open by a signal that would end it by default.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGIO, &ignore, &previous), 0);
  const int held = open(InRun(".parprep.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  GetParam().hold(held);
  ExpectFailureRun("00000002", "I/O error 32.");
  close(held);
  sigaction(SIGIO, &previous, nullptr);
  EXPECT_TRUE(fs::is_regular_file(InRun(".parprep.lock")));
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldLockFiles,
    ::testing::Values(HeldLockCase{"locked_exclusively",
                                   [](int fd) { ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0); }},
                      HeldLockCase{"locked_shared",
                                   [](int fd) { ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0); }},
                      // A file server's lease: the open does not wait it out.
                      HeldLockCase{"leased",
                                   [](int fd) {
                                     ASSERT_EQ(fcntl(fd, F_SETLEASE, F_WRLCK), 0)
                                         << "this file system takes no lease";
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// The run's own output sent into the lock file's name is neither taken for the lock nor removed
// with it: the user's file keeps what was written to it.
TEST_F(FileFailures, OutputIntoTheLockFileIsRefusedAndKept) {
  if (OnWindows()) GTEST_SKIP() << "the POSIX lock file";
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = RunThroughShell("\"$0\" \"$@\" -notes.txt >.parprep.lock");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(ReadBytes(InRun(".parprep.lock")),
            kNotesFound + "\r\n" + FailureReport("00000002", "I/O error 32.") + "\r\n");
  EXPECT_FALSE(BuilderRan());
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

// Accounts of the tests' own, which need no entry in the system's user list: two that share a
// group, and one outside it.
struct Account {
  uid_t uid;
  gid_t gid;
  bool inSharedGroup;
};
constexpr gid_t kSharedGroup = 61000;
constexpr Account kRoot{0, 0, false};
constexpr Account kAnn{61001, 61001, true};
constexpr Account kBob{61002, 61002, true};
constexpr Account kCarl{61003, 61003, false};

// Runs of several accounts, and their umasks, in one folder.
class FolderOfSeveralAccounts : public GuardedFolder {
 protected:
  void SetUp() override {
    GuardedFolder::SetUp();
    if (!IsSkipped() && geteuid() != 0) GTEST_SKIP() << "acting as other accounts needs root";
  }

  testing::ProgramRun RunAs(const Account& who, const std::string& umask,
                            const std::string& argument,
                            std::map<std::string, std::string> environment = {}) {
    Lines command = {
        "timeout",
        "--kill-after=10",
        "120",
        "setpriv",
        "--reuid=" + std::to_string(who.uid),
        "--regid=" + std::to_string(who.gid),
        who.inSharedGroup ? "--groups=" + std::to_string(kSharedGroup) : "--clear-groups",
        "--",
        "/bin/sh",
        "-c",
        "umask " + umask + " && exec \"$0\" \"$@\""};
    const Lines program = Launch(TheTarget().program, {argument});
    command.insert(command.end(), program.begin(), program.end());
    testing::ProgramRun run =
        testing::RunProgram(command, RunDir().string(), Environment(std::move(environment)));
    if (!run.errors.empty()) std::cerr << "standard error:\n" << run.errors;
    return run;
  }

  void ExpectWholeRunAs(const Account& who, const std::string& baseName, const std::string& text,
                        const std::string& umask = "022",
                        std::map<std::string, std::string> environment = {}) {
    const testing::ProgramRun run = RunAs(who, umask, "-" + baseName + ".txt", environment);
    EXPECT_EQ(MessageLines(run.output), WholeRunOf(baseName)) << "as " << who.uid;
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(ReadBytes(InRun("par-work.bin")) == testing::ReferenceConversion(text))
        << "the builder did not get " << baseName << ".txt's text";
    ForgetTheBuildersRecords();
  }

  void ExpectRefusedAs(const Account& who, const std::string& baseName) {
    const testing::ProgramRun run = RunAs(who, "022", "-" + baseName + ".txt");
    EXPECT_EQ(MessageLines(run.output), (Lines{"File " + baseName + ".txt found. Processing...",
                                               FailureReport("00000002", "I/O error 32.")}))
        << "as " << who.uid;
    EXPECT_EQ(run.exitStatus, 1);
  }

  // The builder of the next run may be another account's, which may not write over these.
  void ForgetTheBuildersRecords() {
    for (const char* name : {"par-args.bin", "par-line.txt", "par-line-utf8.txt", "par-work.bin"}) {
      fs::remove(InRun(name));
    }
  }

  void ShareTheFolder(uid_t owner, gid_t group, mode_t mode) {
    ASSERT_EQ(chown(RunDir().c_str(), owner, group), 0);
    ASSERT_EQ(chmod(RunDir().c_str(), mode), 0);
  }

  bool MayOpenAs(const Account& who, const fs::path& path) {
    const pid_t child = fork();
    if (child == 0) {
      const gid_t groups[] = {kSharedGroup};
      if (setgroups(who.inSharedGroup ? 1 : 0, groups) != 0 || setgid(who.gid) != 0 ||
          setuid(who.uid) != 0) {
        _exit(2);
      }
      _exit(open(path.c_str(), O_RDONLY | O_NONBLOCK) >= 0 ? 0 : 1);
    }
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not act as " << who.uid;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

// A folder that the second account may write, where the first account's builder left a helper
// holding the guard: the second is refused while the helper lives, and gets in once nothing of
// the first run is left, whatever became of the first run's lock file.
struct SharedFolderCase {
  const char* name;
  uid_t owner;
  gid_t group;
  mode_t mode;
  Account first;
  Account second;
  bool readersOutsideTheGroup;  // Carl may read the folder but not write it

  friend void PrintTo(const SharedFolderCase& c, std::ostream* os) { *os << c.name; }
};

class SharedFolders : public FolderOfSeveralAccounts,
                      public ::testing::WithParamInterface<SharedFolderCase> {};

TEST_P(SharedFolders, ALeftOverLockFileKeepsOutOnlyWhileSomethingHoldsIt) {
  const SharedFolderCase& c = GetParam();
  WriteInput("a.txt", aText_);
  WriteInput("b.txt", bText_);
  ShareTheFolder(c.owner, c.group, c.mode);
  ExpectWholeRunAs(c.first, "a", aText_, "022",
                   {{"PARTEST_RUN",
                     "sh -c 'until [ -e go ]; do sleep 0.01; done' </dev/null >/dev/null 2>&1 & "
                     "echo $! >helper.pid"}});
  ASSERT_TRUE(fs::exists(InRun(".parprep.lock"))) << "the helper holds it";
  ExpectRefusedAs(c.second, "b");
  if (c.readersOutsideTheGroup) {
    EXPECT_FALSE(MayOpenAs(kCarl, InRun(".parprep.lock")))
        << "one who may only read the folder could hold it and keep every run out";
  }

  LetGo();
  const pid_t helper = std::stoi(ReadBytes(InRun("helper.pid")));
  ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
  ExpectWholeRunAs(c.second, "b", bText_);
  ExpectWholeRunAs(c.first, "a", aText_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedFolders,
    ::testing::Values(
        SharedFolderCase{"group_shared", 0, kSharedGroup, 02775, kAnn, kBob, true},
        SharedFolderCase{"group_writable_without_the_group_bit", 0, kSharedGroup, 0775, kAnn, kBob,
                         true},
        // Nobody may remove another account's file there: the lock file is taken over as it is.
        SharedFolderCase{"sticky_and_world_writable", 0, 0, 01777, kAnn, kBob, false},
        SharedFolderCase{"users_own_folder_where_root_ran", kAnn.uid, kAnn.gid, 0755, kRoot, kAnn,
                         false}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the umask takes, the owner can still open what a run leaves, so that no umask makes a
// left-over that refuses the next run.
class Umasks : public FolderOfSeveralAccounts, public ::testing::WithParamInterface<const char*> {};

TEST_P(Umasks, LeaveNothingThatRefusesTheNextRun) {
  WriteInput("a.txt", aText_);
  WriteInput("b.txt", bText_);
  ShareTheFolder(kAnn.uid, kAnn.gid, 0755);
  ExpectWholeRunAs(kAnn, "a", aText_, GetParam());
  EXPECT_FALSE(fs::exists(InRun(".parprep.lock")));
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
  ExpectWholeRunAs(kAnn, "b", bText_, "022");
}

INSTANTIATE_TEST_SUITE_P(Cases, Umasks, ::testing::Values("0477", "0777", "0200", "0077"),
                         [](const auto& info) { return "umask_" + std::string(info.param); });

}  // namespace
}  // namespace parprep
