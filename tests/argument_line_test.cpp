#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder.h"
#include "command_line.h"

namespace parprep {
namespace {

using Words = std::vector<std::string>;

TEST(BuildArgumentLine, PlainNameGivesTheClassicLine) {
  EXPECT_EQ(BuildArgumentLine("notes"), "c -a \"stream\" notes.pdb notes sQST appl WrkFile.tmp");
}

struct LineCase {
  const char* baseName;
  const char* argumentLine;
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << '[' << c.baseName << ']'; }
};

class QuotedArgumentLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(QuotedArgumentLine, QuotesTheNameWhereNeededAndSplitsBackExactly) {
  const std::string baseName = GetParam().baseName;
  const std::string line = BuildArgumentLine(baseName);
  EXPECT_EQ(line, GetParam().argumentLine);
  EXPECT_EQ(SplitArguments(line), (Words{"c", "-a", "stream", baseName + ".pdb", baseName, "sQST",
                                         "appl", "WrkFile.tmp"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedArgumentLine,
    ::testing::Values(
        LineCase{"notes", "c -a \"stream\" notes.pdb notes sQST appl WrkFile.tmp"},
        LineCase{"my notes", "c -a \"stream\" \"my notes.pdb\" \"my notes\" sQST appl WrkFile.tmp"},
        LineCase{"", "c -a \"stream\" .pdb \"\" sQST appl WrkFile.tmp"},
        LineCase{"a\tb", "c -a \"stream\" \"a\tb.pdb\" \"a\tb\" sQST appl WrkFile.tmp"},
        LineCase{"say \"hi\"",
                 "c -a \"stream\" \"say \\\"hi\\\".pdb\" \"say \\\"hi\\\"\" sQST appl WrkFile.tmp"},
        LineCase{"dir\\", "c -a \"stream\" dir\\.pdb dir\\ sQST appl WrkFile.tmp"},
        LineCase{"a b\\", "c -a \"stream\" \"a b\\.pdb\" \"a b\\\\\" sQST appl WrkFile.tmp"},
        LineCase{"\\\\\" -x",
                 "c -a \"stream\" \"\\\\\\\\\\\" -x.pdb\" \"\\\\\\\\\\\" -x\" sQST appl "
                 "WrkFile.tmp"}));

struct SplitCase {
  const char* line;
  Words words;
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << '[' << c.line << ']'; }
};

class WindowsArgumentRules : public ::testing::TestWithParam<SplitCase> {};

TEST_P(WindowsArgumentRules, Split) {
  EXPECT_EQ(SplitArguments(GetParam().line), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsArgumentRules,
    ::testing::Values(SplitCase{"", {}}, SplitCase{"  \t ", {}},
                      SplitCase{"a  b\tc", {"a", "b", "c"}}, SplitCase{"\"a b\" c", {"a b", "c"}},
                      SplitCase{"x\"a b\"y", {"xa by"}}, SplitCase{"\"\"", {""}},
                      SplitCase{"a\\\\b", {"a\\\\b"}}, SplitCase{"a\\\"b", {"a\"b"}},
                      SplitCase{"a\\\\\"b c\"", {"a\\b c"}}, SplitCase{"\"a\"\"b\"", {"a\"b"}},
                      SplitCase{"\"a\"\"b c\"", {"a\"b c"}},
                      SplitCase{"\"unclosed arg", {"unclosed arg"}},
                      SplitCase{"trailing\\", {"trailing\\"}}));

TEST(QuoteArgument, RoundTripsAwkwardTexts) {
  for (const std::string text :
       {"", " ", "\"", "\\", "\\\"", "a\\\\", "a \\\\", "\"\"", "x\\\"y z", "\t\\\t\"\\"}) {
    EXPECT_EQ(SplitArguments(QuoteArgument(text)), Words{text}) << "text: " << text;
  }
}

}  // namespace
}  // namespace parprep
