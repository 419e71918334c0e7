// End to end: Windows as its users meet it: sharing rules, names outside the ANSI code page, device
// names, a program path quoted in part or longer than MAX_PATH, a console.

#include "end_to_end.h"
#include "error_codes.h"

namespace parprep {
namespace {

// Windows lets nobody open a file that another program holds without sharing.
TEST_F(FileFailures, InputHeldByAnotherProgramIsASharingViolation) {
  if (!OnWindows()) GTEST_SKIP() << "sharing rules are Windows'";
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = RunWhileHeld("notes.txt");
  EXPECT_EQ(MessageLines(run.output),
            (Lines{kNotesFound, FailureReport("00000001", "I/O error 32.")}));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
  EXPECT_FALSE(BuilderRan());
}

TEST_F(FileFailures, WorkFileHeldByAnotherProgramIsASharingViolationAndKept) {
  if (!OnWindows()) GTEST_SKIP() << "sharing rules are Windows'";
  WriteInput("notes.txt", kNotesText);
  WriteBytes(InRun("WrkFile.tmp"), "held");
  const testing::ProgramRun run = RunWhileHeld("WrkFile.tmp");
  EXPECT_EQ(MessageLines(run.output),
            (Lines{kNotesFound, FailureReport("00000002", "I/O error 32.")}));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), "held");
  EXPECT_FALSE(BuilderRan());
}

// The job that ends the builder with parprep lets a program that the builder starts to break away
// from it go; the builder itself, and what it starts without asking, stay in it.
TEST_F(EndToEnd, AProgramThatTheBuilderStartsMayBreakAwayFromItsJob) {
  if (TheTarget().breakAway.empty()) GTEST_SKIP() << "jobs are Windows'";
  WriteInput("notes.txt", kNotesText);
  // Found on the program search path, as the builder is.
  fs::copy_file(TheTarget().breakAway, BinDir() / "break_away.exe");
  const testing::ProgramRun run = Run({"-notes.txt"}, {{"PARTEST_RUN", "break_away.exe"}});
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("break-away.txt")), "in a job; its child started outside it\n");
}

// The exit status of a run whose builder was started but could not be waited for.
constexpr int kBuilderNotAwaited = 2;

// Wine starts a Unix program named par.exe with success and no process handle, as Windows does
// when an association hands the start to a program that runs already: its end cannot be seen, so
// no end is reported, and the work file stays for the builder that may not have read it yet.
TEST_F(EndToEnd, ABuilderThatCannotBeWaitedForKeepsTheWorkFileAndFailsTheRun) {
  if (!OnWindows()) GTEST_SKIP() << "a start without a process handle is Windows'";
  LimitTime();
  WriteInput("notes.txt", kNotesText);
  fs::remove(BinDir() / "par.exe");
  // It waits for "go" (two minutes at most), so that it reads the work file after parprep ended.
  WriteBytes(BinDir() / "par.exe",
             "#!/bin/sh\n"
             "i=0; while [ ! -e go ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
             "cp WrkFile.tmp par-work.bin; : >par-done\n");
  fs::permissions(BinDir() / "par.exe", fs::perms::owner_exec, fs::perm_options::add);
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(run.output), (Lines{kNotesFound, kProcessed, kCreatingNotes}));
  EXPECT_NE(run.errors.find("parprep: par.exe was started but cannot be waited for; WrkFile.tmp "
                            "is kept\r\n"),
            std::string::npos)
      << run.errors;
  EXPECT_EQ(run.exitStatus, kBuilderNotAwaited);
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), kNotesWork);
  WriteBytes(InRun("go"), "");
  ASSERT_TRUE(WaitForFile(InRun("par-done")));
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork) << "the builder must find its text";
}

// Any named object of the session under either name of the folder's guard, whatever its kind,
// holds the folder as a run does: a program of the same session can keep runs out of a folder.
struct GuardNameCase {
  const char* kind;
  const char* name;  // which of the guard's names: "identity" or "path"
  friend void PrintTo(const GuardNameCase& c, std::ostream* os) { *os << c.kind << "_" << c.name; }
};

class GuardNamesTaken : public FileFailures, public ::testing::WithParamInterface<GuardNameCase> {};

TEST_P(GuardNamesTaken, KeepRunsOutAsARunDoes) {
  if (TheTarget().guardNameHolder.empty()) GTEST_SKIP() << "named objects of a Windows session";
  WriteInput("notes.txt", kNotesText);
  WriteBytes(InRun("WrkFile.tmp"), "left over");
  const int holder =
      testing::StartProgram(Launch(TheTarget().guardNameHolder, {GetParam().kind, GetParam().name}),
                            RunDir().string(), TheTarget().environment);
  WaitForFile(InRun("guard-name.held"), [holder] { return testing::HasEnded(holder); });
  ExpectFailureRun("00000002", "I/O error 32.");
  WriteBytes(InRun("guard-name.release"), "");
  EXPECT_EQ(testing::WaitForProgram(holder), 0) << "the holder could not take the name";
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), "left over");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GuardNamesTaken,
    ::testing::Values(GuardNameCase{"event", "identity"}, GuardNameCase{"semaphore", "identity"},
                      GuardNameCase{"event", "path"}, GuardNameCase{"semaphore", "path"}),
    [](const auto& info) { return std::string(info.param.kind) + "_" + info.param.name; });

TEST_F(EndToEnd, TheBuildersRawCommandLineCarriesTheClassicArgumentLine) {
  if (!OnWindows()) GTEST_SKIP() << "only Windows keeps a raw command line";
  WriteInput("notes.txt", kNotesText);
  Run({"-notes.txt"});
  const std::string line = ReadBytes(InRun("par-line.txt"));
  const std::string classic = " c -a \"stream\" notes.pdb notes sQST appl WrkFile.tmp";
  ASSERT_GE(line.size(), classic.size()) << line;
  EXPECT_EQ(line.substr(line.size() - classic.size()), classic);
}

struct UnicodeNameCase {
  const char* name;
  std::string baseName;        // in UTF-8
  std::string decoy;           // what Windows' best-fit mapping into code page 1252 makes of it
  std::string inCodePage1252;  // the name as a program without the UTF-8 code page reads it
  friend void PrintTo(const UnicodeNameCase& c, std::ostream* os) { *os << c.name; }
};

class NamesOutsideTheCodePage : public EndToEnd,
                                public ::testing::WithParamInterface<UnicodeNameCase> {};

TEST_P(NamesOutsideTheCodePage, ReachTheRightFileAndTheBuilderExactly) {
  const UnicodeNameCase& c = GetParam();
  WriteInput(c.baseName + ".txt", kNotesText);
  if (!c.decoy.empty()) WriteInput(c.decoy + ".txt", "the look-alike\r\n");
  const testing::ProgramRun run = Run({"-" + c.baseName + ".txt"});
  // A pipe gets the bytes of the name unchanged.
  EXPECT_EQ(run.output, "File " + c.baseName + ".txt found. Processing...\r\n" + kProcessed +
                            "\r\nCreating " + c.baseName + ".pdb with par.exe application...\r\n" +
                            kBuilderEnded + "\r\n" + kDeleting + "\r\n" + kDeleted + "\r\n");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork) << "another file was converted";
  // What the builder's own system holds, not what the builder's code page makes of it.
  const std::string line = ReadBytes(InRun("par-line-utf8.txt"));
  const std::string expected = std::string(OnWindows() ? " c -a \"stream\" " : " c -a stream ") +
                               c.baseName + ".pdb " + c.baseName + " sQST appl WrkFile.tmp";
  ASSERT_GE(line.size(), expected.size()) << line;
  EXPECT_EQ(line.substr(line.size() - expected.size()), expected);
  if (!OnWindows()) return;
  // The test builder has no manifest, like any program on Windows before 10 version 1903: where
  // its code page lacks a character, the platform's command line holds "?", never a look-alike.
  const std::string legacyLine = ReadBytes(InRun("par-line.txt"));
  const std::string legacy = " c -a \"stream\" " + c.inCodePage1252 + ".pdb " + c.inCodePage1252 +
                             " sQST appl WrkFile.tmp";
  ASSERT_GE(legacyLine.size(), legacy.size()) << legacyLine;
  EXPECT_EQ(legacyLine.substr(legacyLine.size() - legacy.size()), legacy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamesOutsideTheCodePage,
    ::testing::Values(UnicodeNameCase{"ascii", "notes", "", "notes"},
                      UnicodeNameCase{"polish", "\u0142\u00f3d\u017a", "l\u00f3dz",
                                      "?\xf3"
                                      "d?"},
                      UnicodeNameCase{"cyrillic", "\u0437\u0430\u043c\u0435\u0442\u043a\u0438", "",
                                      "???????"},
                      UnicodeNameCase{"full_width_hyphen", "a\uff0db", "a-b", "a?b"},
                      UnicodeNameCase{"full_width_full_stop", "x\uff0ey", "x", "x?y"},
                      UnicodeNameCase{"beyond_the_basic_plane", "note\U0001f600", "", "note??"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeviceCase {
  const char* name;
  std::string argument;
  std::string inputName;
  friend void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }
};

class DeviceNames : public EndToEnd, public ::testing::WithParamInterface<DeviceCase> {};

// On Windows these names are devices in every folder, whatever their extension: reading AUX or
// COM1 waits for good, and NUL reads as empty.
TEST_P(DeviceNames, AreNoFilesAndEndTheRunAtOnce) {
  LimitTime();
  const testing::ProgramRun run = Run({GetParam().argument});
  ASSERT_NE(run.exitStatus, 124) << "the run hung";
  EXPECT_EQ(MessageLines(run.output), Lines{"File " + GetParam().inputName + " not found"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(BuilderRan());
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceNames,
                         ::testing::Values(DeviceCase{"aux", "-aux", "aux.txt"},
                                           DeviceCase{"nul", "-nul", "nul.txt"},
                                           DeviceCase{"con", "-con.txt", "con.txt"},
                                           DeviceCase{"prn", "-PRN", "PRN.txt"},
                                           DeviceCase{"com1", "-com1", "com1.txt"},
                                           DeviceCase{"lpt1", "-lpt1", "lpt1.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Folders named like devices, made where Windows forbids them (from the Unix side under Wine, or
// through "\\?\"): a run works in them as in any other, and leaves nothing behind.
class FoldersNamedLikeDevices : public EndToEnd,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(FoldersNamedLikeDevices, AreWorkedInAsAnyOther) {
  const fs::path folder = RunDir() / GetParam();
  fs::create_directory(folder);
  WriteBytes(folder / "notes.txt", kNotesText);
  const testing::ProgramRun run = RunIn(folder, {"-notes.txt"});
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(folder / "par-work.bin"), kNotesWork);
  EXPECT_FALSE(fs::exists(folder / "WrkFile.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FoldersNamedLikeDevices,
                         ::testing::Values("aux.d", "CON", "com1.x"), [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

TEST_F(EndToEnd, APartlyQuotedProgramPathIsNotScanned) {
  if (!OnWindows()) GTEST_SKIP() << "only Windows keeps a raw command line";
  const fs::path folder = RunDir() / "x -y.z";
  fs::create_directory(folder);
  const fs::path program = folder / fs::path(TheTarget().program).filename();
  fs::copy_file(TheTarget().program, program);
  WriteInput("notes.txt", kNotesText);
  std::string windowsRunDir = "Z:" + RunDir().string();
  std::replace(windowsRunDir.begin(), windowsRunDir.end(), '/', '\\');
  // As a batch file may have it: the quotes around the folder alone.
  const std::string commandLine =
      windowsRunDir + "\\\"x -y.z\"\\" + program.filename().string() + " -notes.txt";
  const testing::ProgramRun run =
      Run({"Z:" + program.string()}, {{"PARTEST_COMMAND_LINE", commandLine}}, TheTarget().starter);
  EXPECT_EQ(MessageLines(run.output), kWholeRun) << commandLine;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(BuilderArguments(), kNotesArgs);
}

TEST_F(EndToEnd, TheFailureReportNamesAProgramUnderAPathLongerThanMaxPath) {
  fs::path folder = RunDir();
  while (folder.string().size() <= 300) folder /= std::string(100, 'f');
  fs::create_directories(folder);
  const fs::path program = folder / fs::path(TheTarget().faultyProgram).filename();
  fs::copy_file(TheTarget().faultyProgram, program);
  WriteInput("notes.txt", kNotesText);
  // The third operation, after the existence test and the folder's guard: opening the input.
  const testing::ProgramRun run = Run(
      {"-notes.txt"}, {{"PARPREP_FAULT", "3:" + std::to_string(kAccessDenied)}}, program.string());
  EXPECT_EQ(
      MessageLines(run.output),
      (Lines{kNotesFound, FailureReport("00000001", "File access denied.", program.string())}));
  EXPECT_EQ(run.exitStatus, 1);
}

// A console shows characters: the name must show as typed, whatever the console's code page.
TEST_F(EndToEnd, ATerminalShowsANameOutsideTheCodePageAsTyped) {
  const std::string name = "caf\u00e9_\u0437\u0430\u043c\u0435\u0442\u043a\u0438";
  WriteInput(name + ".txt", kNotesText);
  UseTerminal();
  const testing::ProgramRun run = Run({"-" + name + ".txt"});
  EXPECT_NE(run.output.find("File " + name + ".txt found. Processing..."), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Creating " + name + ".pdb with par.exe application..."),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.exitStatus, 0);
}

}  // namespace
}  // namespace parprep
