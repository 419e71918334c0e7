#include <gtest/gtest.h>

#include <string>

#include "command_line.h"
#include "name_scan.h"

namespace parprep {
namespace {

struct ScanCase {
  const char* commandLine;  // what follows the program's own name
  const char* baseName;
  friend void PrintTo(const ScanCase& c, std::ostream* os) { *os << '[' << c.commandLine << ']'; }
};

class BaseNameScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(BaseNameScan, GivesTheBaseName) {
  EXPECT_EQ(ExtractBaseName(GetParam().commandLine), GetParam().baseName)
      << "command line: " << GetParam().commandLine;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseNameScan,
    ::testing::Values(ScanCase{" -notes.txt", "notes"}, ScanCase{" -notes", "notes"},
                      ScanCase{" -my notes.txt", "my notes"}, ScanCase{" -a.txt -b.txt", "ab"},
                      ScanCase{" -a -b.txt", "a -b"}, ScanCase{" --x.txt", "-x"},
                      ScanCase{" -.txt", ""}, ScanCase{" notes.txt", ""}, ScanCase{"", ""},
                      ScanCase{"-notes.txt", ""}, ScanCase{" x-notes.txt", ""},
                      ScanCase{" -\"q\\d\"\t.txt", "\"q\\d\"\t"}, ScanCase{" -a.b -c", "ac"},
                      // A quoted name, as cmd passes it on: the quotes are no help.
                      ScanCase{" \"-my notes.txt\"", ""},
                      ScanCase{" -\"my notes.txt\"", "\"my notes"}));

struct ProgramNameCase {
  const char* rawCommandLine;
  const char* rest;
  friend void PrintTo(const ProgramNameCase& c, std::ostream* os) {
    *os << '[' << c.rawCommandLine << ']';
  }
};

class ProgramNameSkip : public ::testing::TestWithParam<ProgramNameCase> {};

TEST_P(ProgramNameSkip, LeavesWhatFollowsTheProgramName) {
  EXPECT_EQ(SkipProgramName(GetParam().rawCommandLine), GetParam().rest);
}

// The program name as a batch file or another program may pass it: quoted whole, partly or not
// at all, its quotes never escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramNameSkip,
    ::testing::Values(ProgramNameCase{"prog.exe -z.txt", " -z.txt"},
                      ProgramNameCase{"\"C:\\x -y\\prog.exe\" -z.txt", " -z.txt"},
                      // A closing quote does not end the name: it goes on to the next blank.
                      ProgramNameCase{"\"C:\\x -y\\prog.exe\"-z.txt", ""},
                      ProgramNameCase{"\"C:\\x -y\\prog.exe\"-z.txt -w.txt", " -w.txt"},
                      ProgramNameCase{"Z:\\runs\\\"x -y.z\"\\parprep.exe -notes.txt",
                                      " -notes.txt"},
                      ProgramNameCase{"C:\\\"a -b\"\\\"c -d\"\\prog.exe -z.txt", " -z.txt"},
                      ProgramNameCase{"\"\"prog.exe -z.txt", " -z.txt"},
                      // A backslash in front of a quote escapes nothing in the program name.
                      ProgramNameCase{"\"C:\\dir\\\" -z.txt", " -z.txt"},
                      ProgramNameCase{"\"C:\\x -y\\prog.exe -z.txt", ""},
                      ProgramNameCase{"C:\\x\"y -z.txt", ""},
                      ProgramNameCase{"prog.exe\t-z.txt", "\t-z.txt"},
                      ProgramNameCase{"\"C:\\x y\\prog.exe\"\t-z.txt", "\t-z.txt"},
                      ProgramNameCase{" -z.txt", " -z.txt"}, ProgramNameCase{"prog.exe", ""},
                      ProgramNameCase{"prog.exe ", " "}, ProgramNameCase{"", ""}));

TEST(ProgramNameSkip, KeepsAPartlyQuotedFolderOutOfTheBaseName) {
  // With the name ended at its first blank, quoted or not, this line would give ynotes.
  EXPECT_EQ(ExtractBaseName(SkipProgramName("Z:\\runs\\\"x -y.z\"\\parprep.exe -notes.txt")),
            "notes");
}

TEST(ProgramNameSkip, KeepsAFolderWithSpaceHyphenOutOfTheBaseName) {
  // Scanned whole, this line would give y\progz.
  EXPECT_EQ(ExtractBaseName(SkipProgramName("\"C:\\x -y\\prog.exe\" -z.txt")), "z");
}

}  // namespace
}  // namespace parprep
