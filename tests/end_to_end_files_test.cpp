// End to end: the conversion into the work file, every way in which a file operation fails, and
// what becomes of the work file's name once the builder has ended.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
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
        PlantedCase{"read_only_file",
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

  friend void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }
};

class InputsThatAreNoFiles : public EndToEnd, public ::testing::WithParamInterface<NotAFileCase> {};

TEST_P(InputsThatAreNoFiles, CountAsMissing) {
  if (OnWindows()) GTEST_SKIP() << "FIFOs, sockets and device files of POSIX file systems";
  LimitTime();
  GetParam().plant(InRun("notes.txt"));
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(run.output), Lines{"File notes.txt not found"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
  EXPECT_FALSE(BuilderRan());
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

  friend void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }
};

class WorkFilePermissions : public EndToEnd,
                            public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(WorkFilePermissions, AreNoWiderThanTheInputs) {
  if (OnWindows()) GTEST_SKIP() << "POSIX permission bits";
  const PermissionCase& c = GetParam();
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
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("work-mode.txt")), c.expected + "\n");
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
}

constexpr fs::perms kReadWrite = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kReadable = kReadWrite | fs::perms::group_read | fs::perms::others_read;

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
            std::nullopt, "644"}),
    [](const auto& info) { return std::string(info.param.name); });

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
    if (kind == "open-input") {
      EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
    } else {
      EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), converted.substr(0, written))
          << "the work file must hold exactly what was written before the failure";
    }
  }
  EXPECT_TRUE(completed) << "some run should need no more operations than were failed";
  EXPECT_EQ(failuresOfKind["open-input"], 1);
  EXPECT_EQ(failuresOfKind["create-work"], 1);
  EXPECT_EQ(failuresOfKind["close"], 2);
  EXPECT_GE(failuresOfKind["read"], 4);
  EXPECT_GE(failuresOfKind["write"], 3);
}

}  // namespace
}  // namespace parprep
