// End to end: the conversion into the work file, every way in which a file operation fails, and
// what becomes of the work file's name once the builder has ended.

#include <fcntl.h>
#include <mqueue.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "end_to_end.h"
#include "error_codes.h"

namespace parprep {
namespace {

TEST_F(EndToEnd, AnExistingWorkFileIsEmptiedAndAnUnfinishedLastLineKept) {
  WriteInput("notes.txt", "AB\r\nCD");
  WriteBytes(InRun("WrkFile.tmp"), std::string(500, 'w'));
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), "AB\n\rCD\n\r");
}

// The text ends at its first Ctrl-Z, as a file that an old editor wrote does: what follows never
// reaches the builder, and the line that the Ctrl-Z cuts is finished.
TEST_F(EndToEnd, AnInputEndsAtItsFirstCtrlZ) {
  WriteInput("notes.txt",
             "first line\r\nsecond"
             "\x1a"
             "after the end\r\n\x1a");
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), "first line\n\rsecond\n\r");
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

TEST_F(FileFailures, WorkFileOnAFullFileSystemIsDiskFull) {
  if (OnWindows()) GTEST_SKIP() << "mounts a small file system of Linux's own";
  if (std::system("unshare -rm true 2>/dev/null") != 0) {
    GTEST_SKIP() << "this machine lets nobody mount a file system in a namespace of its own";
  }
  std::string input;
  while (input.size() < 12000) input += "a line of text that fills the small disk\r\n";
  WriteInput("notes.txt", input);
  fs::create_directory(InRun("small"));
  // 16 KiB of room: the 12 KB input copied in leaves one page for the work file.
  const testing::ProgramRun run = RunThroughShell(
      "unshare -rm sh -c 'mount -t tmpfs -o size=16k parprep-test small && cp notes.txt small/ && "
      "cd small && \"$0\" \"$@\" -notes.txt' \"$0\" \"$@\"");
  EXPECT_EQ(MessageLines(run.output), (Lines{kNotesFound, FailureReport("00000004", "Disk full.")}))
      << run.errors;
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(BuilderRan());
}

// Windows' own shell keeps such a file from being opened again through its share mode; a shell
// outside Windows (Wine's Unix side here) sets none, and the run refuses it by what it is.
TEST_F(FileFailures, WorkFileThatTakesTheProgramsOwnOutputIsRefused) {
  WriteInput("notes.txt", kNotesText);
  const std::string report = FailureReport("00000002", "I/O error 32.");
  const testing::ProgramRun intoOutput = RunThroughShell("\"$0\" \"$@\" -notes.txt >WrkFile.tmp");
  EXPECT_EQ(intoOutput.exitStatus, 1);
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), kNotesFound + "\r\n" + report + "\r\n")
      << "the work file must hold the messages alone, nothing converted over them";
  const testing::ProgramRun intoErrors = RunThroughShell("\"$0\" \"$@\" -notes.txt 2>WrkFile.tmp");
  EXPECT_EQ(MessageLines(intoErrors.output), (Lines{kNotesFound, report}));
  EXPECT_EQ(intoErrors.exitStatus, 1);
  EXPECT_FALSE(BuilderRan());
}

// The shell opens the redirected output before parprep runs: what the run reads would then grow
// by what it writes. Windows' own shell refuses it through its share mode, a Unix shell under Wine
// does not.
TEST_F(FileFailures, InputThatTakesTheProgramsOwnOutputIsRefused) {
  const std::string report = FailureReport("00000001", "I/O error 32.");
  WriteBytes(InRun("notes.txt"), kNotesText);
  const testing::ProgramRun intoOutput = RunThroughShell("\"$0\" \"$@\" -notes.txt >>notes.txt");
  EXPECT_EQ(intoOutput.exitStatus, 1);
  EXPECT_EQ(ReadBytes(InRun("notes.txt")), kNotesText + kNotesFound + "\r\n" + report + "\r\n")
      << "the input must hold its text and, behind it, the messages that the user sent there";

  WriteBytes(InRun("notes.txt"), kNotesText);
  const testing::ProgramRun intoErrors = RunThroughShell("\"$0\" \"$@\" -notes.txt 2>>notes.txt");
  EXPECT_EQ(MessageLines(intoErrors.output), (Lines{kNotesFound, report}));
  EXPECT_EQ(intoErrors.exitStatus, 1);
  EXPECT_EQ(ReadBytes(InRun("notes.txt")), kNotesText);
  EXPECT_FALSE(BuilderRan());
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

// Written through, a work file with another name would overwrite a file that is not only ours.
struct LinkedWorkFileCase {
  const char* name;
  std::string linkedTo;
  const char* report;
  friend void PrintTo(const LinkedWorkFileCase& c, std::ostream* os) { *os << c.name; }
};

class LinkedWorkFiles : public FileFailures,
                        public ::testing::WithParamInterface<LinkedWorkFileCase> {};

TEST_P(LinkedWorkFiles, AreRefusedBeforeAnythingIsEmptied) {
  WriteInput("notes.txt", kNotesText);
  WriteInput("precious.txt", "precious text\r\n");
  fs::create_hard_link(InRun(GetParam().linkedTo), InRun("WrkFile.tmp"));
  ExpectFailureRun("00000002", GetParam().report);
  EXPECT_EQ(fs::hard_link_count(InRun(GetParam().linkedTo)), 2U);
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), ReadBytes(InRun(GetParam().linkedTo)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkedWorkFiles,
    ::testing::Values(LinkedWorkFileCase{"another_file", "precious.txt", "File access denied."},
                      // The input itself is open for reading, and is not shared with writers.
                      LinkedWorkFileCase{"the_input", "notes.txt", "I/O error 32."}),
    [](const auto& info) { return std::string(info.param.name); });

// A socket's name in the file system; none listens on it.
void MakeSocket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(listener);
}

// What may stand under the work file's name instead of a plain file that may be written: each is
// refused and left as it was, and nothing is written anywhere.
struct PlantedCase {
  const char* name;
  void (*plant)(const fs::path& workFile, const fs::path& outside);
  fs::file_type leftStanding;
  const char* notUnderWine = nullptr;  // why the Windows build cannot meet it there
  bool asOrdinaryUser = false;         // root may write what the row forbids

  friend void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }
};

class PlantedWorkFiles : public FileFailures, public ::testing::WithParamInterface<PlantedCase> {};

// Under Wine, the Windows build meets them too: Wine shows a link as the file it leads to, not as
// a reparse point.
TEST_P(PlantedWorkFiles, AreRefusedAndLeftAsTheyWere) {
  if (OnWindows() && GetParam().notUnderWine != nullptr) GTEST_SKIP() << GetParam().notUnderWine;
  if (GetParam().asOrdinaryUser) RunAsOrdinaryUser();
  const fs::path victim = OutsideRun("victim.conf");
  WriteBytes(victim, "keep me\n");
  WriteInput("notes.txt", kNotesText);
  GetParam().plant(InRun("WrkFile.tmp"), OutsideRun(""));
  if (!fs::exists(fs::symlink_status(InRun("WrkFile.tmp")))) {
    GTEST_SKIP() << "this user may not make one here";
  }
  const bool plainFile = fs::is_regular_file(fs::symlink_status(InRun("WrkFile.tmp")));
  const std::string bytes = plainFile ? ReadBytes(InRun("WrkFile.tmp")) : "";
  ExpectFailureRun("00000002", "File access denied.");
  EXPECT_EQ(fs::symlink_status(InRun("WrkFile.tmp")).type(), GetParam().leftStanding);
  if (plainFile) {
    EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), bytes);
  }
  EXPECT_EQ(ReadBytes(victim), "keep me\n");
  EXPECT_FALSE(fs::exists(OutsideRun("nowhere")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedWorkFiles,
    ::testing::Values(
        PlantedCase{"directory",
                    [](const fs::path& work, const fs::path&) { fs::create_directory(work); },
                    fs::file_type::directory},
        // Planted by root: another account's, which the run may not write. One of the run's own
        // is made anew (OwnLeftOverWorkFiles).
        PlantedCase{"read_only_file_of_another_account",
                    [](const fs::path& work, const fs::path&) {
                      WriteBytes(work, "old");
                      fs::permissions(work, fs::perms::owner_read);
                    },
                    fs::file_type::regular, nullptr, true},
        PlantedCase{"link_to_a_file_elsewhere",
                    [](const fs::path& work, const fs::path& outside) {
                      fs::create_symlink(outside / "victim.conf", work);
                    },
                    fs::file_type::symlink},
        PlantedCase{"dangling_link",
                    [](const fs::path& work, const fs::path& outside) {
                      fs::create_symlink(outside / "nowhere", work);
                    },
                    fs::file_type::symlink},
        PlantedCase{
            "link_to_a_device",
            [](const fs::path& work, const fs::path&) { fs::create_symlink("/dev/null", work); },
            fs::file_type::symlink},
        PlantedCase{
            "fifo",
            [](const fs::path& work, const fs::path&) { ASSERT_EQ(mkfifo(work.c_str(), 0666), 0); },
            fs::file_type::fifo},
        PlantedCase{"socket", [](const fs::path& work, const fs::path&) { MakeSocket(work); },
                    fs::file_type::socket, "Wine opens no socket at all (error 433)"},
        PlantedCase{"device_node",
                    [](const fs::path& work, const fs::path&) {
                      // Needs the right to make device nodes; the test skips itself
                      // without it.
                      mknod(work.c_str(), S_IFCHR | 0666, makedev(1, 3));
                    },
                    fs::file_type::character}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a file whose bytes can be read is an input: anything else under the input's name counts
// as missing, at once, without a single byte read (a FIFO would wait for a writer for good, a
// device would never end).
struct NotAFileCase {
  const char* name;
  void (*plant)(const fs::path& input);
  void (*cleanUp)(const fs::path& input) = nullptr;  // what the plant made beside the input

  friend void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }
};

class InputsThatAreNoFiles : public EndToEnd, public ::testing::WithParamInterface<NotAFileCase> {};

TEST_P(InputsThatAreNoFiles, CountAsMissing) {
  if (OnWindows()) GTEST_SKIP() << "FIFOs, sockets and device files of POSIX file systems";
  LimitTime();
  GetParam().plant(InRun("notes.txt"));
  if (!IsSkipped() && !HasFatalFailure()) {
    const testing::ProgramRun run = Run({"-notes.txt"});
    EXPECT_EQ(MessageLines(run.output), Lines{"File notes.txt not found"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
    EXPECT_FALSE(BuilderRan());
  }
  if (GetParam().cleanUp != nullptr) GetParam().cleanUp(InRun("notes.txt"));
}

// A POSIX message queue of this test's own, seen as a file where the queues' file system is
// mounted, beside the run's folder.
std::string QueueName() { return "parprep-test-" + std::to_string(getpid()); }
fs::path QueuesBeside(const fs::path& input) {
  return input.parent_path().parent_path() / "queues";
}

void PlantMessageQueue(const fs::path& input) {
  const fs::path queues = QueuesBeside(input);
  fs::create_directory(queues);
  if (mount("parprep-test", queues.c_str(), "mqueue", 0, nullptr) != 0) {
    GTEST_SKIP() << "mounting the message queues' file system needs root";
  }
  const mqd_t queue = mq_open(("/" + QueueName()).c_str(), O_CREAT | O_RDWR, 0644, nullptr);
  ASSERT_NE(queue, static_cast<mqd_t>(-1));
  mq_close(queue);
  fs::create_symlink(queues / QueueName(), input);
  ASSERT_TRUE(fs::is_regular_file(input)) << "the queue does not look like a file";
}

void RemoveMessageQueue(const fs::path& input) {
  mq_unlink(("/" + QueueName()).c_str());
  umount2(QueuesBeside(input).c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputsThatAreNoFiles,
    ::testing::Values(
        NotAFileCase{"fifo",
                     [](const fs::path& input) { ASSERT_EQ(mkfifo(input.c_str(), 0666), 0); }},
        NotAFileCase{"link_to_an_endless_device",
                     [](const fs::path& input) { fs::create_symlink("/dev/zero", input); }},
        NotAFileCase{"socket", [](const fs::path& input) { MakeSocket(input); }},
        // Files of the kernel's pseudo file systems call themselves regular files, but read
        // without end (pagemap reads as zeros for an ordinary user) or fail (a process's memory).
        NotAFileCase{
            "link_to_proc_pagemap",
            [](const fs::path& input) { fs::create_symlink("/proc/self/pagemap", input); }},
        NotAFileCase{"link_to_proc_mem",
                     [](const fs::path& input) { fs::create_symlink("/proc/self/mem", input); }},
        NotAFileCase{"link_to_a_sysfs_file",
                     [](const fs::path& input) {
                       fs::create_symlink("/sys/kernel/mm/transparent_hugepage/enabled", input);
                     }},
        // Its status line would become the text.
        NotAFileCase{"message_queue", PlantMessageQueue, RemoveMessageQueue},
        // A network namespace, which fails to be read.
        NotAFileCase{"link_to_a_namespace",
                     [](const fs::path& input) {
                       fs::create_symlink("/proc/self/ns/net", input);
                       ASSERT_TRUE(fs::is_regular_file(input)) << "no namespace file here";
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// What stands under the work file's name once the builder has ended: the builder waits while the
// test puts it there in place of the work file.
class LeftByTheBuilder : public EndToEnd {
 protected:
  testing::ProgramRun RunAndLeave(const std::function<void(const fs::path& workFile)>& leave) {
    std::atomic<bool> ended = false;
    testing::ProgramRun run;
    std::thread running([&] {
      run = Run({"-notes.txt"}, {{"PARTEST_WAIT_FOR", "go"}});
      ended = true;
    });
    if (WaitForFile(InRun("par-waiting"), [&ended] { return ended.load(); })) {
      fs::remove(InRun("WrkFile.tmp"));
      leave(InRun("WrkFile.tmp"));
    } else {
      ADD_FAILURE() << "the builder never started";
    }
    WriteBytes(InRun("go"), "");
    running.join();
    return run;
  }
};

// The removal goes by the name alone: what the builder leaves under it is removed, not followed.
struct LeftLinkCase {
  const char* name;
  const char* target;
  const char* underWine;  // how the removal ends under Wine, which cannot remove the link

  friend void PrintTo(const LeftLinkCase& c, std::ostream* os) { *os << c.name; }
};

class LinksLeftByTheBuilder : public LeftByTheBuilder,
                              public ::testing::WithParamInterface<LeftLinkCase> {};

TEST_P(LinksLeftByTheBuilder, AreRemovedAndTheirTargetsKept) {
  WriteInput("notes.txt", kNotesText);
  WriteBytes(OutsideRun("elsewhere.txt"), "keep me");
  const testing::ProgramRun run = RunAndLeave(
      [](const fs::path& workFile) { fs::create_symlink(GetParam().target, workFile); });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(OutsideRun("elsewhere.txt")), "keep me");
  if (!OnWindows()) {
    EXPECT_EQ(MessageLines(run.output), kWholeRun);
    EXPECT_FALSE(fs::exists(fs::symlink_status(InRun("WrkFile.tmp"))));
    return;
  }
  // Wine shows the link as what it leads to, no reparse point, and would remove that in its
  // place; one that leads nowhere it does not show at all. The link is kept, and reported so.
  // Windows removes a link of its own itself.
  EXPECT_EQ(MessageLines(run.output), (Lines{kNotesFound, kProcessed, kCreatingNotes, kBuilderEnded,
                                             kDeleting, GetParam().underWine}));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(InRun("WrkFile.tmp"))));
}

INSTANTIATE_TEST_SUITE_P(Cases, LinksLeftByTheBuilder,
                         ::testing::Values(LeftLinkCase{"dangling", "nowhere",
                                                        kNothingToDelete.c_str()},
                                           LeftLinkCase{"to_a_file", "../elsewhere.txt",
                                                        "Cannot delete file WrkFile.tmp"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What keeps the work file from being deleted once the builder has ended: each is reported, the
// run still ends with exit status 0, and what stands under the work file's name is kept as it is.
struct UndeletableCase {
  const char* name;
  bool onPosix;
  bool onWindows;
  const char* notHere;  // why the system that the row is not for cannot meet it
  std::map<std::string, std::string> builder;  // what the builder is told to do to the work file
  void (*leave)(const fs::path& workFile);     // or what the test leaves there instead, or nullptr
  fs::file_type leftStanding;
  // The builder makes the work file immutable, which not even root may delete: the row needs a
  // file system and a user that can do it, and the test makes the file mutable again afterwards.
  bool immutable = false;

  friend void PrintTo(const UndeletableCase& c, std::ostream* os) { *os << c.name; }
};

class UndeletableWorkFiles : public LeftByTheBuilder,
                             public ::testing::WithParamInterface<UndeletableCase> {
 protected:
  bool CanMakeImmutable() {
    const fs::path probe = InRun("probe");
    WriteBytes(probe, "");
    if (std::system(("chattr +i '" + probe.string() + "' 2>/dev/null").c_str()) != 0) return false;
    EXPECT_EQ(std::system(("chattr -i '" + probe.string() + "'").c_str()), 0);
    return true;
  }
};

TEST_P(UndeletableWorkFiles, AreReportedAndKept) {
  const UndeletableCase& c = GetParam();
  if (!(OnWindows() ? c.onWindows : c.onPosix)) GTEST_SKIP() << c.notHere;
  if (c.immutable && !CanMakeImmutable()) {
    GTEST_SKIP() << "this file system or user cannot make a file immutable";
  }
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run =
      c.leave != nullptr ? RunAndLeave(c.leave) : Run({"-notes.txt"}, c.builder);
  const fs::file_type left = fs::symlink_status(InRun("WrkFile.tmp")).type();
  // Deletable again, or the test's folder could not be cleaned up.
  if (c.immutable && left != fs::file_type::not_found) {
    EXPECT_EQ(std::system(("chattr -i '" + InRun("WrkFile.tmp").string() + "'").c_str()), 0);
  }
  EXPECT_EQ(MessageLines(run.output), (Lines{kNotesFound, kProcessed, kCreatingNotes, kBuilderEnded,
                                             kDeleting, "Cannot delete file WrkFile.tmp"}));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(left, c.leftStanding);
  if (left == fs::file_type::regular) {
    EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), kNotesWork);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UndeletableWorkFiles,
    ::testing::Values(
        // A folder is there, and is not deleted as a file is, not even an empty one.
        UndeletableCase{"folder_left_by_the_builder",
                        true,
                        true,
                        "",
                        {},
                        [](const fs::path& workFile) { fs::create_directory(workFile); },
                        fs::file_type::directory},
        UndeletableCase{"immutable",
                        true,
                        false,
                        "uses the immutable attribute of Linux file systems",
                        {{"PARTEST_RUN", "chattr +i WrkFile.tmp"}},
                        nullptr,
                        fs::file_type::regular,
                        true},
        // Windows deletes no read-only file.
        UndeletableCase{"read_only_on_windows",
                        false,
                        true,
                        "POSIX deletes a read-only file from a folder that may be written",
                        {{"PARTEST_READ_ONLY_WORK", "1"}},
                        nullptr,
                        fs::file_type::regular}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileFailures, AFileSizeLimitIsReportedAsAnErrorAndKeepsWhatWasWritten) {
  if (OnWindows()) GTEST_SKIP() << "Windows has no file-size limit of this kind";
  const std::string input = TextOf("limited", 3000);
  WriteInput("notes.txt", input);
  const testing::ProgramRun run = RunThroughShell("ulimit -f 8 && \"$0\" \"$@\" -notes.txt");
  EXPECT_EQ(MessageLines(run.output),
            (Lines{kNotesFound, FailureReport("00000004", "I/O error 223.")}));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(BuilderRan());
  const std::string written = ReadBytes(InRun("WrkFile.tmp"));
  EXPECT_GT(written.size(), 0u);
  EXPECT_LT(written.size(), input.size());
  EXPECT_EQ(written, testing::ReferenceConversion(input).substr(0, written.size()));
}

// The work file is readable by no one who may not read the input.
struct PermissionCase {
  const char* name;
  fs::perms input;
  std::optional<fs::perms> existingWorkFile;
  std::string expected;  // as stat -c %a prints it
  const char* umask = "022";
  // Root may read and write a file whatever its permissions: the builder of an ordinary user
  // must read what the run wrote.
  bool asOrdinaryUser = false;

  friend void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }
};

class WorkFilePermissions : public EndToEnd,
                            public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(WorkFilePermissions, AreNoWiderThanTheInputs) {
  if (OnWindows()) GTEST_SKIP() << "POSIX permission bits";
  const PermissionCase& c = GetParam();
  if (c.asOrdinaryUser) RunAsOrdinaryUser();
  LimitTime();
  WriteInput("notes.txt", kNotesText);
  fs::permissions(InRun("notes.txt"), c.input);
  if (c.existingWorkFile) {
    // Longer than the new text: a tail of it left behind would show.
    WriteBytes(InRun("WrkFile.tmp"), std::string(3 * kNotesWork.size(), 'o'));
    fs::permissions(InRun("WrkFile.tmp"), *c.existingWorkFile);
  }
  const testing::ProgramRun run =
      RunThroughShell(std::string("umask ") + c.umask + " && \"$0\" \"$@\" -notes.txt",
                      {{"PARTEST_RUN", "stat -c %a WrkFile.tmp >work-mode.txt"}});
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("work-mode.txt")), c.expected + "\n");
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
}

constexpr fs::perms kReadWrite = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kReadable = kReadWrite | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kReadOnly =
    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkFilePermissions,
    ::testing::Values(
        PermissionCase{"private_input", kReadWrite, std::nullopt, "600"},
        PermissionCase{"group_readable_input", kReadWrite | fs::perms::group_read, std::nullopt,
                       "640"},
        PermissionCase{"open_input", kReadWrite | fs::perms::group_read | fs::perms::others_read,
                       std::nullopt, "644"},
        PermissionCase{"existing_work_file_narrowed", kReadWrite, fs::perms::all, "600"},
        PermissionCase{"existing_work_file_never_widened",
                       kReadWrite | fs::perms::group_read | fs::perms::others_read, kReadWrite,
                       "600"},
        PermissionCase{"new_work_file_narrowed_by_the_umask",
                       kReadWrite | fs::perms::group_read | fs::perms::others_read, std::nullopt,
                       "600", "077"},
        PermissionCase{"existing_work_file_narrowed_by_the_umask",
                       kReadWrite | fs::perms::group_read | fs::perms::others_read,
                       kReadWrite | fs::perms::group_read | fs::perms::others_read, "600", "077"},
        PermissionCase{"existing_setuid_work_file_loses_the_bit", kReadable,
                       kReadable | fs::perms::set_uid, "644"},
        PermissionCase{
            "executable_input_gives_no_executable_work_file",
            kReadable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
            std::nullopt, "644"},
        // The owner may always read and write the work file: the umask and the input narrow only
        // what the group and others get.
        PermissionCase{"read_only_input", kReadOnly, std::nullopt, "644", "022", true},
        PermissionCase{"umask_without_the_owners_read", kReadable, std::nullopt, "600", "0477",
                       true},
        PermissionCase{"umask_without_the_owners_write", kReadable, std::nullopt, "644", "0200",
                       true},
        PermissionCase{"umask_without_anything", kReadable, std::nullopt, "600", "0777", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives a file to the account that the test's runs use: the ordinary user's when the tests run as
// root, or else the tests' own.
void GiveToTheRunsAccount(const fs::path& path) {
  if (geteuid() != 0) return;
  const passwd* user = getpwnam(kOrdinaryUser);
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(chown(path.c_str(), user->pw_uid, user->pw_gid), 0);
}

// A work file of the run's own account that the run may not write, as an older version left one
// beside a read-only input: it is nobody else's and the folder's guard keeps other runs out, so it
// is made anew. One that has another name is still refused: its text would stay there.
struct OwnLeftOverCase {
  const char* name;
  fs::perms mode;
  const char* otherName = nullptr;

  friend void PrintTo(const OwnLeftOverCase& c, std::ostream* os) { *os << c.name; }
};

class OwnLeftOverWorkFiles : public FileFailures,
                             public ::testing::WithParamInterface<OwnLeftOverCase> {};

TEST_P(OwnLeftOverWorkFiles, ThatTheRunMayNotWriteAreMadeAnew) {
  if (OnWindows()) GTEST_SKIP() << "POSIX permission bits and owners";
  const OwnLeftOverCase& c = GetParam();
  RunAsOrdinaryUser();
  LimitTime();
  WriteInput("notes.txt", kNotesText);
  const std::string old(3 * kNotesWork.size(), 'o');
  WriteBytes(InRun("WrkFile.tmp"), old);
  GiveToTheRunsAccount(InRun("WrkFile.tmp"));
  if (c.otherName != nullptr) fs::create_hard_link(InRun("WrkFile.tmp"), InRun(c.otherName));
  fs::permissions(InRun("WrkFile.tmp"), c.mode);
  if (c.otherName != nullptr) {
    ExpectFailureRun("00000002", "File access denied.");
    EXPECT_EQ(fs::hard_link_count(InRun(c.otherName)), 2U);
    fs::permissions(InRun(c.otherName), kReadWrite);
    EXPECT_EQ(ReadBytes(InRun(c.otherName)), old);
    return;
  }
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
  EXPECT_FALSE(fs::exists(fs::symlink_status(InRun("WrkFile.tmp"))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnLeftOverWorkFiles,
    ::testing::Values(OwnLeftOverCase{"read_only", kReadOnly},
                      OwnLeftOverCase{"without_any_permission", fs::perms::none},
                      OwnLeftOverCase{"read_only_with_another_name", kReadOnly, "other.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// A run killed while its builder works leaves its work file behind; the next run of the same
// account, of any input, goes through, whatever the input and the umask of the killed one.
struct KilledRunCase {
  const char* name;
  fs::perms input;
  const char* umask;

  friend void PrintTo(const KilledRunCase& c, std::ostream* os) { *os << c.name; }
};

class AfterAKilledRun : public EndToEnd, public ::testing::WithParamInterface<KilledRunCase> {
 protected:
  // Runs the input `name` with the case's umask, and kills it with SIGKILL while its builder
  // waits, then the builder too, as a user's `kill -9` of both would.
  void RunAndKill(const std::string& name) {
    std::atomic<bool> ended = false;
    std::thread running([&] {
      RunThroughShell(Script(name), {{"PARTEST_WAIT_FOR", "go"}});
      ended = true;
    });
    const bool waiting = WaitForFile(InRun("par-waiting"), [&ended] { return ended.load(); });
    const int builder = waiting ? std::stoi(ReadBytes(InRun("par-waiting"))) : 0;
    const int run = builder > 0 ? ParentOf(builder) : 0;
    // The kernel keeps 15 characters of a program's name.
    const std::string program = fs::path(TheTarget().program).filename().string().substr(0, 15);
    const bool killed = run > 0 && NameOf(run) == program && kill(run, SIGKILL) == 0;
    if (!killed) {
      ADD_FAILURE() << "the run's builder never started, or not as the run's child";
      WriteBytes(InRun("go"), "");
      // A builder that outlived its run may look for "go" only once the folder is gone: it is
      // ended here, so that nothing the test started keeps running.
      if (builder > 0 && NameOf(builder) == "par.exe") kill(builder, SIGKILL);
    }
    running.join();
    // Adopted by this process once the run had ended; otherwise the run waited for it.
    if (killed && kill(builder, SIGKILL) == 0) waitpid(builder, nullptr, 0);
  }

  std::string Script(const std::string& name) const {
    return std::string("umask ") + GetParam().umask + " && \"$0\" \"$@\" -" + name;
  }

 private:
  static std::string StatusOf(int process) {
    return ReadBytes(fs::path("/proc") / std::to_string(process) / "stat");
  }
  static std::string NameOf(int process) {
    const std::string status = StatusOf(process);
    const std::size_t open = status.find('('), close = status.rfind(')');
    return open == std::string::npos || close == std::string::npos
               ? ""
               : status.substr(open + 1, close - open - 1);
  }
  static int ParentOf(int process) {
    const std::string status = StatusOf(process);
    std::istringstream rest(status.substr(status.rfind(')') + 1));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    return parent;
  }
};

TEST_P(AfterAKilledRun, TheNextRunOfAnotherInputGoesThrough) {
  if (OnWindows()) GTEST_SKIP() << "POSIX permission bits, umask and SIGKILL";
  RunAsOrdinaryUser();
  LimitTime();
  const std::string text = TextOf("second", 20);
  WriteInput("a.txt", TextOf("killed", 20));
  WriteInput("b.txt", text);
  fs::permissions(InRun("a.txt"), GetParam().input);
  RunAndKill("a.txt");
  struct stat left {};
  ASSERT_EQ(stat(InRun("WrkFile.tmp").c_str(), &left), 0) << "the killed run left no work file";
  EXPECT_EQ(left.st_mode & (S_IRUSR | S_IWUSR), S_IRUSR | S_IWUSR)
      << "its owner may read and write it";

  const testing::ProgramRun run = RunThroughShell(Script("b.txt"));
  EXPECT_EQ(MessageLines(run.output), WholeRunOf("b"));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(text));
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

INSTANTIATE_TEST_SUITE_P(Cases, AfterAKilledRun,
                         ::testing::Values(KilledRunCase{"read_only_input", kReadOnly, "022"},
                                           KilledRunCase{"umask_without_the_owners_write",
                                                         kReadable, "0200"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A lease that another program, such as a file server, holds on the input or on a work file left
// behind: the run does not wait the lease out, and does not take it for a missing file either.
struct LeaseCase {
  const char* name;
  const char* leased;
  int lease;  // the kind that the run's open breaks: a write lease breaks even a reader's
  const char* address;

  friend void PrintTo(const LeaseCase& c, std::ostream* os) { *os << c.name; }
};

class LeasedFiles : public FileFailures, public ::testing::WithParamInterface<LeaseCase> {};

TEST_P(LeasedFiles, AreASharingViolation) {
  if (OnWindows()) GTEST_SKIP() << "Linux leases";
  const LeaseCase& c = GetParam();
  LimitTime();
  WriteInput("notes.txt", kNotesText);
  WriteBytes(InRun("WrkFile.tmp"), "left over");
  // The lease's holder is told of the open by a signal that would end it by default.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGIO, &ignore, &previous), 0);
  const int leased = open(InRun(c.leased).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(leased, 0);
  ASSERT_EQ(fcntl(leased, F_SETLEASE, c.lease), 0) << "this file system takes no lease";
  ExpectFailureRun(c.address, "I/O error 32.");
  close(leased);
  sigaction(SIGIO, &previous, nullptr);
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), "left over");
}

INSTANTIATE_TEST_SUITE_P(Cases, LeasedFiles,
                         ::testing::Values(LeaseCase{"input", "notes.txt", F_WRLCK, "00000001"},
                                           LeaseCase{"left_over_work_file", "WrkFile.tmp", F_RDLCK,
                                                     "00000002"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The existence test follows a link, as the opening of the input does: a link to a text is that
// text. Wine shows the Windows build the file that the link leads to.
TEST_F(EndToEnd, AnInputThatIsALinkToATextIsConvertedAsTheText) {
  WriteInput("elsewhere.txt", kNotesText);
  fs::create_symlink("elsewhere.txt", InRun("notes.txt"));
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
  EXPECT_TRUE(fs::is_symlink(InRun("notes.txt")));
}

// The kinds of the faulty program's file operations in the order the run made them, as its log
// lists them.
Lines OperationsInLog(const std::string& log) {
  const std::string marker = "operations:";
  const std::size_t at = log.find(marker);
  if (at == std::string::npos) return {"<no operations listed>"};
  std::istringstream words(log.substr(at + marker.size(), log.find('\n', at) - at));
  Lines kinds;
  for (std::string kind; words >> kind;) kinds.push_back(kind);
  return kinds;
}

// The number by which PARPREP_FAULT fails the first operation of that kind, among the operations
// listed: every one but the guard's release, which cannot fail, counts.
int NumberOfOperation(const Lines& operations, const std::string& kind) {
  int number = 0;
  for (const std::string& operation : operations) {
    if (operation != "release") ++number;
    if (operation == kind) return number;
  }
  return 0;
}

// What a whole run of notes.txt does, operation by operation: one read gives the whole text and
// the next finds its end; the work file takes it in one write.
const Lines kWholeRunOperations = {"exists", "claim", "open-input", "create-work",
                                   "read",   "read",  "write",      "close",
                                   "close",  "entry", "remove",     "release"};

// Neither the existence test, nor the test of the work file's entry, nor its removal fails a run
// when it fails: the run says what it found and goes on, as it does when nothing is there.
struct LookupCase {
  const char* kind;  // as the fault log names it
  Lines lines;
  bool converted;  // the work file was made and the builder ran

  friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.kind; }
};

const LookupCase kLookupCases[] = {
    {"exists", {"File notes.txt not found"}, false},
    {"entry",
     {kNotesFound, kProcessed, kCreatingNotes, kBuilderEnded, kDeleting, kNothingToDelete},
     true},
    {"remove",
     {kNotesFound, kProcessed, kCreatingNotes, kBuilderEnded, kDeleting,
      "Cannot delete file WrkFile.tmp"},
     true},
};

class FailedLookups : public EndToEnd, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(FailedLookups, AreToldAsFoundAndEndTheRunWithStatusZero) {
  const LookupCase& c = GetParam();
  WriteInput("notes.txt", kNotesText);
  const int failAt = NumberOfOperation(kWholeRunOperations, c.kind);
  const testing::ProgramRun run =
      Run({"-notes.txt"}, {{"PARPREP_FAULT", std::to_string(failAt) + ":0"}},
          TheTarget().faultyProgram);
  const std::string log = ReadBytes(InRun("fault-log.txt"));
  EXPECT_EQ(log.rfind(std::string("failed ") + c.kind + " ", 0), 0u) << log;
  EXPECT_EQ(MessageLines(run.output), c.lines);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(BuilderRan(), c.converted);
  if (c.converted) {
    EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), kNotesWork) << "the work file must stay";
  } else {
    EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedLookups, ::testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.kind); });

// The folder's guard is released only once the work file is gone, on every way out that made
// it: until then the next run could make its own work file, and this run would remove it.
struct OperationOrderCase {
  const char* name;
  std::map<std::string, std::string> environment;
  bool builderFound;
  Lines lines;
  Lines operations;

  friend void PrintTo(const OperationOrderCase& c, std::ostream* os) { *os << c.name; }
};

class OperationOrders : public EndToEnd,
                        public ::testing::WithParamInterface<OperationOrderCase> {};

TEST_P(OperationOrders, ReleaseTheFolderOnlyAfterTheWorkFileIsGone) {
  const OperationOrderCase& c = GetParam();
  if (!c.builderFound) HideBuilder();
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = Run({"-notes.txt"}, c.environment, TheTarget().faultyProgram);
  EXPECT_EQ(MessageLines(run.output), c.lines);
  EXPECT_EQ(OperationsInLog(ReadBytes(InRun("fault-log.txt"))), c.operations);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OperationOrders,
    ::testing::Values(OperationOrderCase{"whole_run", {}, true, kWholeRun, kWholeRunOperations},
                      OperationOrderCase{"builder_not_started",
                                         {},
                                         false,
                                         {kNotesFound, kProcessed, kCreatingNotes,
                                          kBuilderNotStarted, kDeleting, kDeleted},
                                         kWholeRunOperations}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed conversion keeps its work file for the user to see, and still releases the folder.
TEST_F(EndToEnd, AFailedConversionReleasesTheFolderAndKeepsTheWorkFile) {
  WriteInput("notes.txt", kNotesText);
  const int write = NumberOfOperation(kWholeRunOperations, "write");
  const testing::ProgramRun run = Run(
      {"-notes.txt"}, {{"PARPREP_FAULT", std::to_string(write) + ":" + std::to_string(kDiskFull)}},
      TheTarget().faultyProgram);
  EXPECT_EQ(
      MessageLines(run.output),
      (Lines{kNotesFound, FailureReport("00000004", "Disk full.", TheTarget().faultyProgram)}));
  EXPECT_EQ(OperationsInLog(ReadBytes(InRun("fault-log.txt"))),
            (Lines{"exists", "claim", "open-input", "create-work", "read", "read", "write", "close",
                   "close", "release"}));
}

// Fails each file operation of a run in turn, the first, the second, ... until a run needs no
// more than there are, and checks that every failure stops the run cleanly.
TEST_F(EndToEnd, EveryFileOperationCanFailAndEachFailureStopsTheRunCleanly) {
  std::string input;
  for (int i = 0; i < 30; ++i) input += "line number " + std::to_string(i) + "\r\n";
  WriteInput("notes.txt", input);
  const std::string converted = testing::ReferenceConversion(input);
  ASSERT_GT(input.size(), 3 * 128u) << "the input must take several buffers";

  const std::map<ErrorCode, std::string> errorTexts = {
      {kAccessDenied, "File access denied."},
      {kFileNotFound, "File not found."},
      {kDiskFull, "Disk full."},
      {kPathNotFound, "Invalid filename."},
      {kTooManyOpenFiles, "Too many open files."},
      {kReadBeyondEndOfFile, "Read beyond end of file."},
      {kInvalidNumericInput, "Invalid numeric input."},
      {kSharingViolation, "I/O error 32."},
      {kIoDeviceError, "I/O error 1117."}};
  const std::map<std::string, std::string> addressOfKind = {{"open-input", "00000001"},
                                                            {"claim", "00000002"},
                                                            {"create-work", "00000002"},
                                                            {"read", "00000003"},
                                                            {"write", "00000004"}};
  std::map<std::string, int> failuresOfKind;
  bool completed = false;
  for (int failAt = 1; failAt <= 200 && !completed; ++failAt) {
    for (const char* leftover : {"fault-log.txt", "WrkFile.tmp", "par-args.bin"}) {
      fs::remove(InRun(leftover));
    }
    const auto code = std::next(errorTexts.begin(), failAt % errorTexts.size());
    const testing::ProgramRun run =
        Run({"-notes.txt"},
            {{"PARPREP_FAULT", std::to_string(failAt) + ":" + std::to_string(code->first)}},
            TheTarget().faultyProgram);
    const std::string log = ReadBytes(InRun("fault-log.txt"));
    SCOPED_TRACE("failing operation " + std::to_string(failAt) + ": " + log);
    if (log.rfind("completed", 0) == 0) {
      completed = true;
      EXPECT_EQ(MessageLines(run.output), kWholeRun);
      EXPECT_EQ(run.exitStatus, 0);
      break;
    }
    std::istringstream words(log);
    std::string failed, kind, after;
    std::size_t written = 0;
    ASSERT_TRUE(words >> failed >> kind >> after >> written) << "no fault was injected";
    const int closesBefore = failuresOfKind["close"];
    ++failuresOfKind[kind];
    const auto lookup = std::find_if(std::begin(kLookupCases), std::end(kLookupCases),
                                     [&kind](const LookupCase& c) { return c.kind == kind; });
    if (lookup != std::end(kLookupCases)) {
      EXPECT_EQ(MessageLines(run.output), lookup->lines);
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(BuilderRan(), lookup->converted);
      EXPECT_EQ(fs::exists(InRun("WrkFile.tmp")), lookup->converted);
      continue;
    }
    // Every write but the last moves one whole buffer of 128 bytes.
    if (kind == "write") {
      EXPECT_EQ(written, 128u * (failuresOfKind[kind] - 1));
    }
    // The work file is closed before the input.
    const std::string address =
        kind == "close" ? (closesBefore == 0 ? "00000005" : "00000006") : addressOfKind.at(kind);
    EXPECT_EQ(MessageLines(run.output),
              (Lines{kNotesFound, FailureReport(address.c_str(), code->second.c_str(),
                                                TheTarget().faultyProgram)}));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_FALSE(BuilderRan());
    if (kind == "open-input" || kind == "claim") {
      EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
    } else {
      EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), converted.substr(0, written))
          << "the work file must hold exactly what was written before the failure";
    }
  }
  EXPECT_TRUE(completed) << "some run should need no more operations than were failed";
  EXPECT_EQ(failuresOfKind["exists"], 1);
  EXPECT_EQ(failuresOfKind["claim"], 1);
  EXPECT_EQ(failuresOfKind["entry"], 1);
  EXPECT_EQ(failuresOfKind["remove"], 1);
  EXPECT_EQ(failuresOfKind["open-input"], 1);
  EXPECT_EQ(failuresOfKind["create-work"], 1);
  EXPECT_EQ(failuresOfKind["close"], 2);
  EXPECT_GE(failuresOfKind["read"], 4);
  EXPECT_GE(failuresOfKind["write"], 3);
}

}  // namespace
}  // namespace parprep
