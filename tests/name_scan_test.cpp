#include <gtest/gtest.h>

#include <string>

#include "command_line.h"
#include "run.h"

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
                      ScanCase{" -\"q\\d\"\t.txt", "\"q\\d\"\t"}, ScanCase{" -a.b -c", "ac"}));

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

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramNameSkip,
    ::testing::Values(ProgramNameCase{"prog.exe -z.txt", " -z.txt"},
                      ProgramNameCase{"\"C:\\x -y\\prog.exe\" -z.txt", " -z.txt"},
                      ProgramNameCase{"\"C:\\x -y\\prog.exe\"-z.txt", "-z.txt"},
                      ProgramNameCase{"prog.exe\t-z.txt", "\t-z.txt"},
                      ProgramNameCase{"prog.exe", ""}, ProgramNameCase{"", ""},
                      ProgramNameCase{"\"C:\\x -y\\prog.exe -z.txt", ""}));

TEST(ProgramNameSkip, KeepsAFolderWithSpaceHyphenOutOfTheBaseName) {
  // Scanned whole, this line would give y\progz.
  EXPECT_EQ(ExtractBaseName(SkipProgramName("\"C:\\x -y\\prog.exe\" -z.txt")), "z");
}

}  // namespace
}  // namespace parprep
