// End to end: the base name, the messages, and the builder's outcomes: how it ended, or why it
// could not be started.

#include <chrono>

#include "end_to_end.h"

namespace parprep {
namespace {

TEST_F(EndToEnd, ConvertsRunsTheBuilderAndRemovesTheWorkFile) {
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(BuilderArguments(), kNotesArgs);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

TEST_F(EndToEnd, EveryMessageLineEndsInCrLfAndComesBeforeTheBuildersOutput) {
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = Run({"-notes.txt"}, {{"PARTEST_PRINT", "builder speaking"}});
  // The builder shares parprep's output; its C library ends a line in CR LF on Windows.
  const std::string builderLine = OnWindows() ? "builder speaking\r\n" : "builder speaking\n";
  EXPECT_EQ(run.output, kNotesFound + "\r\n" + kProcessed + "\r\n" + kCreatingNotes + "\r\n" +
                            builderLine + kBuilderEnded + "\r\n" + kDeleting + "\r\n" + kDeleted +
                            "\r\n");
}

struct NameCase {
  const char* name;
  Lines arguments;
  std::string inputName;
  std::string pdbName;
  Lines builderArguments;

  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class BaseNames : public EndToEnd, public ::testing::WithParamInterface<NameCase> {};

TEST_P(BaseNames, ReachTheFileNamesAndTheBuilderIntact) {
  const NameCase& c = GetParam();
  WriteInput(c.inputName, kNotesText);
  const testing::ProgramRun run = Run(c.arguments);
  EXPECT_EQ(MessageLines(run.output),
            (Lines{"File " + c.inputName + " found. Processing...", kProcessed,
                   "Creating " + c.pdbName + " with par.exe application...", kBuilderEnded,
                   kDeleting, kDeleted}));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(BuilderArguments(), c.builderArguments);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseNames,
    ::testing::Values(
        NameCase{"no_extension", {"-notes"}, "notes.txt", "notes.pdb", kNotesArgs},
        NameCase{"space_in_name",
                 {"-my", "notes.txt"},
                 "my notes.txt",
                 "my notes.pdb",
                 {"c", "-a", "stream", "my notes.pdb", "my notes", "sQST", "appl", "WrkFile.tmp"}},
        NameCase{"two_names_joined",
                 {"-a.txt", "-b.txt"},
                 "ab.txt",
                 "ab.pdb",
                 {"c", "-a", "stream", "ab.pdb", "ab", "sQST", "appl", "WrkFile.tmp"}},
        NameCase{"empty_name",
                 {"-.txt"},
                 ".txt",
                 ".pdb",
                 {"c", "-a", "stream", ".pdb", "", "sQST", "appl", "WrkFile.tmp"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, AFolderWithSpaceHyphenInTheProgramPathIsNotScanned) {
  const fs::path folder = RunDir() / "x -y";
  fs::create_directory(folder);
  const fs::path program = folder / fs::path(TheTarget().program).filename();
  fs::copy_file(TheTarget().program, program);
  WriteInput("z.txt", kNotesText);
  const testing::ProgramRun run = Run({"-z.txt"}, {}, program.string());
  ASSERT_FALSE(MessageLines(run.output).empty());
  EXPECT_EQ(MessageLines(run.output).front(), "File z.txt found. Processing...");
}

struct MissingCase {
  const char* name;
  Lines arguments;
  std::string expectedLine;

  friend void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }
};

class MissingInput : public EndToEnd, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingInput, IsReportedWithExitStatusZeroAndNothingElse) {
  WriteInput("a.txt", "A\r\n");  // a file for a wildcard to match
  fs::create_directory(InRun("folder.txt"));
  const testing::ProgramRun run = Run(GetParam().arguments);
  EXPECT_EQ(MessageLines(run.output), Lines{GetParam().expectedLine});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(BuilderRan());
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingInput,
    ::testing::Values(MissingCase{"absent", {"-notes.txt"}, "File notes.txt not found"},
                      MissingCase{"no_name_given", {"notes.txt"}, "File .txt not found"},
                      MissingCase{"nothing_given", {}, "File .txt not found"},
                      MissingCase{"directory", {"-folder.txt"}, "File folder.txt not found"},
                      MissingCase{"star_is_no_wildcard", {"-*.txt"}, "File *.txt not found"},
                      MissingCase{
                          "question_mark_is_no_wildcard", {"-?.txt"}, "File ?.txt not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, AFileDatedBefore1980IsFound) {
  WriteInput("notes.txt", kNotesText);
  fs::last_write_time(InRun("notes.txt"),
                      fs::last_write_time(InRun("notes.txt")) - std::chrono::hours(24 * 365 * 50));
  const testing::ProgramRun run = Run({"-notes.txt"});
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
}

struct BuilderCase {
  const char* name;
  std::map<std::string, std::string> environment;
  Lines lines;

  friend void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }
};

class BuilderOutcomes : public EndToEnd, public ::testing::WithParamInterface<BuilderCase> {};

TEST_P(BuilderOutcomes, LeadToTheRemovalAndExitStatusZero) {
  WriteInput("notes.txt", kNotesText);
  const testing::ProgramRun run = Run({"-notes.txt"}, GetParam().environment);
  EXPECT_EQ(MessageLines(run.output), GetParam().lines);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuilderOutcomes,
    ::testing::Values(BuilderCase{"fails", {{"PARTEST_EXIT", "3"}}, kWholeRun},
                      BuilderCase{"exits_with_259", {{"PARTEST_EXIT", "259"}}, kWholeRun},
                      BuilderCase{"aborts", {{"PARTEST_ABORT", "1"}}, kWholeRun},
                      BuilderCase{"removes_the_work_file",
                                  {{"PARTEST_REMOVE_WORK", "1"}},
                                  {kNotesFound, kProcessed, kCreatingNotes, kBuilderEnded,
                                   kDeleting, kNothingToDelete}}),
    [](const auto& info) { return std::string(info.param.name); });

// Ways for the builder not to be started: each is reported in the builder's place, nothing of
// what stands under its name runs, and the work file is removed as after any builder.
struct UnstartableCase {
  const char* name;
  // Puts what stands under the builder's name, on the program search path (`bin`) or in the
  // run's folder (`run`).
  void (*plant)(const fs::path& bin, const fs::path& run);
  bool builderOnPath;   // false: the test builder is taken off the program search path
  bool asOrdinaryUser;  // root may run and read what the row forbids
  const char* notOnWindows = nullptr;  // why the Windows build cannot meet it

  friend void PrintTo(const UnstartableCase& c, std::ostream* os) { *os << c.name; }
};

class UnstartableBuilders : public EndToEnd,
                            public ::testing::WithParamInterface<UnstartableCase> {};

TEST_P(UnstartableBuilders, AreReportedAndTheWorkFileRemoved) {
  const UnstartableCase& c = GetParam();
  if (OnWindows() && c.notOnWindows != nullptr) GTEST_SKIP() << c.notOnWindows;
  if (c.asOrdinaryUser) RunAsOrdinaryUser();
  if (!c.builderOnPath) HideBuilder();
  WriteInput("notes.txt", kNotesText);
  c.plant(BinDir(), RunDir());
  LimitTime();
  const testing::ProgramRun run = Run({"-notes.txt"});
  ASSERT_NE(run.exitStatus, 124) << "the run hung";
  EXPECT_EQ(MessageLines(run.output), (Lines{kNotesFound, kProcessed, kCreatingNotes,
                                             kBuilderNotStarted, kDeleting, kDeleted}));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(BuilderRan());
  EXPECT_FALSE(fs::exists(InRun("script-ran")));
  EXPECT_FALSE(fs::exists(InRun("WrkFile.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnstartableBuilders,
    ::testing::Values(
        UnstartableCase{"not_found", [](const fs::path&, const fs::path&) {}, false, false},
        // Neither to be run nor, by anyone but its owner, to be read: Windows, which has no
        // execute permission bit, cannot start a program that it may not read.
        UnstartableCase{"may_not_be_run",
                        [](const fs::path& bin, const fs::path&) {
                          fs::permissions(bin / "par.exe",
                                          fs::perms::owner_read | fs::perms::owner_write);
                        },
                        true, true},
        // No shell comes between parprep and the builder: a script must name its interpreter.
        UnstartableCase{"script_without_interpreter_line",
                        [](const fs::path& bin, const fs::path&) {
                          WriteBytes(bin / "par.exe", "touch script-ran\n");
                          fs::permissions(bin / "par.exe", fs::perms::owner_all);
                        },
                        true, false, "Windows starts no scripts as programs"},
        // Only a program is started under the builder's name: a folder of that name must not be
        // opened in a window and waited for.
        UnstartableCase{
            "folder_named_like_it",
            [](const fs::path&, const fs::path& run) { fs::create_directory(run / "par.exe"); },
            false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, AnEmptyEntryInPathStandsForTheCurrentFolder) {
  if (OnWindows()) GTEST_SKIP() << "Windows searches the current folder anyway";
  WriteInput("notes.txt", kNotesText);
  fs::copy_file(TheTarget().builder, InRun("par.exe"));
  HideBuilder();
  const testing::ProgramRun run = RunThroughShell("PATH=\"$PATH:\" exec \"$0\" -notes.txt");
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(BuilderArguments(), kNotesArgs);
}

}  // namespace
}  // namespace parprep
