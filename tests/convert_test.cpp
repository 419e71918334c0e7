// The conversion into the work file. Every case runs through the real read loop
// (ConvertToWorkFile), on files in memory whose reads give pieces of a chosen size
// (memory_files.h), and on the system's own files.
#include "convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory_files.h"
#include "reference_conversion.h"
#include "temp_dir.h"

namespace parprep {
namespace {

using testing::ConvertInMemory;
using testing::ReferenceConversion;

struct ConversionCase {
  const char* name;
  std::string input;
  std::string expected;

  friend void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }
};

const ConversionCase kConversionCases[] = {
    {"crlf_lines", "AB\r\nCD\r\n", "AB\n\rCD\n\r"},
    {"empty_input", "", "\n\r"},
    {"starts_with_ctrl_z",
     "\x1a"
     "AB\r\n",
     "\n\r"},
    {"empty_line_kept", "AB\r\n\r\nCD\r\n", "AB\n\r\n\rCD\n\r"},
    {"only_a_break", "\r\n", "\n\r"},
    {"stops_at_ctrl_z", "AB\r\n\x1aXYZ\r\n", "AB\n\r"},
    {"cr_cr_lf", "AB\r\r\nCD\r\n", "AB\n\rCD\n\r"},
    {"lone_cr_moves_behind_next_byte", "AB\rCD\r\n", "ABC\rD\n\r"},
    {"final_lone_cr", "AB\r\nCD\r", "AB\n\rCD\n\r"},
    {"tab_passes", "A\tB\r\n", "A\tB\n\r"},
    {"high_bytes_pass", "\xe9\xff\r\n", "\xe9\xff\n\r"},
    {"lone_lf_passes", "A\nB\r\n", "A\nB\n\r"},
    // An unfinished last line is kept rather than lost.
    {"unterminated_last_line", "AB\r\nCD", "AB\n\rCD\n\r"},
    {"no_cr_at_all", "ABC", "ABC\n\r"},
    {"lf_line_ends", "one\ntwo\n", "one\ntwo\n\n\r"},
    {"ctrl_z_cuts_a_line",
     "AB\r\nCD\x1a"
     "EF",
     "AB\n\rCD\n\r"},
    {"cr_then_ctrl_z", "AB\r\x1a", "AB\n\r"},
    {"crlf_then_ctrl_z_mid_line", "A\r\nB\x1a", "A\n\rB\n\r"},
    // Reading stops at a Ctrl-Z that a later read meets.
    {"ctrl_z_beyond_the_first_buffer", std::string(300, 'h') + "\r\n\x1a" + std::string(300, 't'),
     std::string(300, 'h') + "\n\r"},
    // A read that starts with the Ctrl-Z right after a line break: the break was cut by the end of
    // the read before, so the conversion stops with part of it still pending.
    {"ctrl_z_starts_a_buffer_after_cr_lf",
     std::string(kFileBufferSize - 2, 'h') + "\r\n\x1a" + "after\r\n",
     std::string(kFileBufferSize - 2, 'h') + "\n\r"},
    {"ctrl_z_starts_a_buffer_after_cr",
     std::string(kFileBufferSize - 1, 'h') + "\r\x1a" + "after\r\n",
     std::string(kFileBufferSize - 1, 'h') + "\n\r"},
    {"ctrl_z_starts_a_buffer_after_cr_cr_lf",
     std::string(kFileBufferSize - 3, 'h') + "\r\r\n\x1a" + "after\r\n",
     std::string(kFileBufferSize - 3, 'h') + "\n\r"},
};

class ConversionTable : public ::testing::TestWithParam<ConversionCase> {
 protected:
  testing::TempDir dir_;
};

// Files in memory whose reads give pieces of a chosen size.
TEST_P(ConversionTable, GivesTheExpectedWorkFileInEveryPieceSize) {
  const ConversionCase& c = GetParam();
  ASSERT_EQ(ReferenceConversion(c.input), c.expected) << "the reference model disagrees";
  for (const std::size_t pieceSize :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{128}}) {
    EXPECT_EQ(ConvertInMemory(c.input, pieceSize), c.expected) << "pieces of " << pieceSize;
  }
}

TEST_P(ConversionTable, GivesTheSameWorkFileThroughTheSystemsFiles) {
  const ConversionCase& c = GetParam();
  const std::filesystem::path input = dir_.path() / "in.txt";
  const std::filesystem::path work = dir_.path() / "work.tmp";
  std::ofstream(input, std::ios::binary) << c.input;
  ConvertToWorkFile(input.string(), work.string(), platform::SystemFiles());
  std::ifstream written(work, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConversionTable, ::testing::ValuesIn(kConversionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineBreakConverter, AgreesWithTheReferenceOnEveryShortMixOfSpecialBytes) {
  const char alphabet[] = {'\r', '\n', 'x', '\x1a'};
  for (int length = 0; length <= 6; ++length) {
    int combinations = 1;
    for (int i = 0; i < length; ++i) combinations *= 4;
    for (int n = 0; n < combinations; ++n) {
      std::string input;
      for (int i = 0, k = n; i < length; ++i, k /= 4) input += alphabet[k % 4];
      ASSERT_EQ(ConvertInMemory(input, 1), ReferenceConversion(input))
          << ::testing::PrintToString(input);
      ASSERT_EQ(ConvertInMemory(input, 4), ReferenceConversion(input))
          << ::testing::PrintToString(input);
    }
  }
}

TEST(LineBreakConverter, StreamsALongLineWithoutHoldingIt) {
  LineBreakConverter converter;
  std::size_t given = 0;
  for (int i = 0; i < 8192; ++i) {
    std::ranges::fill(converter.NextPiece(), 'a');
    given += converter.Convert(kFileBufferSize).size();
  }
  EXPECT_EQ(given, 8192 * kFileBufferSize) << "bytes were held back before the end";
  EXPECT_EQ(converter.Finish(), "\n\r");
}

// Every way for a line break to meet the end of a piece, with the Ctrl-Z or the end of the text
// just behind it: the rare cases that the in-place conversion handles apart.
TEST(LineBreakConverter, AgreesWithTheReferenceWhereverAPieceEnds) {
  const char* const tails[] = {"\r\n",     "\r",       "\r\r\n", "\r\r", "\rx",       "\r\x1a",
                               "\r\n\x1a", "\r\r\x1a", "\r\nx",  "\n\r", "\r\r\r\ny", "\x1a"};
  for (std::size_t headSize = 0; headSize <= 2 * kFileBufferSize + 2; ++headSize) {
    for (const char* tail : tails) {
      for (const char* after : {"", "z", "\r\nz\r\n"}) {
        const std::string input = std::string(headSize, 'h') + tail + after;
        for (const std::size_t pieceSize : {kFileBufferSize, kFileBufferSize - 1, std::size_t{7}}) {
          ASSERT_EQ(ConvertInMemory(input, pieceSize), ReferenceConversion(input))
              << ::testing::PrintToString(input) << " in pieces of " << pieceSize;
        }
      }
    }
  }
}

// A piece whose output fills the write buffer or more, arriving when the buffer already holds
// some bytes: a run of CRs up to the end of the first piece leaves exactly that many of its
// bytes waiting, and the second piece gives 129 bytes at once.
TEST(FileLevelConversion, KeepsTheOrderOfBufferedBytesAndAWholePieceThatFollows) {
  for (const std::size_t waiting : {std::size_t{0}, std::size_t{1}, std::size_t{127}}) {
    const std::string input = std::string(waiting, 'a') + std::string(128 - waiting, '\r') +
                              std::string(128, 'b') + "\r\n";
    for (const std::size_t longestRead : {std::size_t{128}, std::size_t{64}}) {
      testing::MemoryFiles files(input, longestRead);
      ConvertToWorkFile("in.txt", "work.tmp", files);
      EXPECT_EQ(files.work(), ReferenceConversion(input))
          << waiting << " bytes waiting, reads of " << longestRead;
    }
  }
}

// Every read asks for 128 bytes, and every write but the last moves 128: the file is read and
// written in whole buffers, however the line breaks fall.
TEST(FileLevelConversion, ReadsAndWritesInWholeBuffersOf128Bytes) {
  std::string input;
  for (int i = 0; i < 40; ++i) input += "line " + std::to_string(i) + (i % 3 ? "\r\n" : "\r\r\r");
  const std::string output = ReferenceConversion(input);
  ASSERT_GT(output.size() % 128, 0u) << "the last write must be a short one";
  testing::MemoryFiles files(input, 128);
  ConvertToWorkFile("in.txt", "work.tmp", files);
  ASSERT_EQ(files.work(), output);
  // The last read finds the end of the file.
  EXPECT_EQ(files.readSizes(), std::vector<std::size_t>((input.size() + 127) / 128 + 1, 128));
  std::vector<std::size_t> writes(output.size() / 128, 128);
  writes.push_back(output.size() % 128);
  EXPECT_EQ(files.writeSizes(), writes);
}

// The file-level conversion, through the system's own files.
class ConvertToWorkFileTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return (dir_.path() / name).string(); }

  void WriteFile(const char* name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }

  std::string ReadFile(const char* name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testing::TempDir dir_;
};

TEST_F(ConvertToWorkFileTest, ConvertsAnInputOfManyBuffersAndLeavesItUnchanged) {
  std::string input;
  for (int i = 0; i < 500; ++i) input += "line " + std::to_string(i) + (i % 7 ? "\r\n" : "\r");
  input += "tail";
  WriteFile("in.txt", input);
  ConvertToWorkFile(Path("in.txt"), Path("work.tmp"), platform::SystemFiles());
  EXPECT_EQ(ReadFile("work.tmp"), ReferenceConversion(input));
  EXPECT_EQ(ReadFile("in.txt"), input);
}

// The last read of a file gives whatever is left of it: one byte, a whole buffer, or nothing.
TEST_F(ConvertToWorkFileTest, ConvertsEveryByteWhateverTheLastReadGives) {
  for (const std::size_t size : {1, 2, 127, 128, 129, 255, 256, 257}) {
    const std::string input = std::string(size - 1, 'x') + "y";
    WriteFile("in.txt", input);
    ConvertToWorkFile(Path("in.txt"), Path("work.tmp"), platform::SystemFiles());
    EXPECT_EQ(ReadFile("work.tmp"), input + "\n\r") << size << " bytes";
  }
}

TEST_F(ConvertToWorkFileTest, EmptiesAnExistingWorkFileFirst) {
  WriteFile("in.txt", "A\r\n");
  WriteFile("work.tmp", std::string(1000, 'z'));
  ConvertToWorkFile(Path("in.txt"), Path("work.tmp"), platform::SystemFiles());
  EXPECT_EQ(ReadFile("work.tmp"), "A\n\r");
}

TEST_F(ConvertToWorkFileTest, MissingInputFailsAtOpeningWithFileNotFound) {
  try {
    ConvertToWorkFile(Path("absent.txt"), Path("work.tmp"), platform::SystemFiles());
    FAIL() << "no failure reported";
  } catch (const InOutError& error) {
    EXPECT_EQ(error.code, kFileNotFound);
    EXPECT_EQ(error.site, FailureSite::kOpenInput);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("work.tmp")));
}

}  // namespace
}  // namespace parprep
