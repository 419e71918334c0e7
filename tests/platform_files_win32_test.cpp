// The platform file layer on Windows (src/platform/files_win32.cpp): what only Windows' layer does.
// The work file is kept from other writers while the run writes it; a hidden or system left-over
// is refused as creating it anew would be; a write cut short is a full disk; and what a file's
// numbers say of its identity.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "error_codes.h"
#include "platform/file_identity_win32.h"
#include "platform/files.h"
#include "temp_dir.h"

namespace parprep {
namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Win32WorkFile : public ::testing::Test {
 protected:
  std::string WorkFile() const { return (dir_.path() / "WrkFile.tmp").string(); }
  // Windows keeps the input out of the work file by the input's share mode, not by its handle:
  // none is needed here.
  platform::OpenResult CreateWorkFile() const {
    return platform::SystemFiles().CreateForWriting(WorkFile(), platform::FileHandle{0});
  }
  void LeaveWorkFile(const std::string& bytes) const {
    std::ofstream(WorkFile(), std::ios::binary) << bytes;
  }

  testing::TempDir dir_;
};

// Whether left over or new, while the run holds the work file others may read it, never write it.
TEST_F(Win32WorkFile, KeepsOtherWritersOutWhileItIsOpen) {
  for (const bool leftOver : {false, true}) {
    if (leftOver) LeaveWorkFile("left over");
    const platform::OpenResult opened = CreateWorkFile();
    ASSERT_EQ(opened.error, kNoError) << (leftOver ? "left over" : "new");
    const HANDLE writer =
        CreateFileA(WorkFile().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << (leftOver ? "left over" : "new");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    const HANDLE reader =
        CreateFileA(WorkFile().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "others may read it";
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    EXPECT_EQ(platform::SystemFiles().Close(opened.file), kNoError);
    std::filesystem::remove(WorkFile());
  }
}

// Creating a file anew over a hidden or system file with plain attributes fails on Windows: such a
// left-over is refused, and keeps what it held.
TEST_F(Win32WorkFile, HiddenOrSystemLeftOversAreRefusedAndKept) {
  for (const DWORD attribute : {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_SYSTEM}}) {
    LeaveWorkFile("left over");
    ASSERT_TRUE(SetFileAttributesA(WorkFile().c_str(), attribute));
    if ((GetFileAttributesA(WorkFile().c_str()) & attribute) == 0) {
      GTEST_SKIP() << "this file system keeps no attribute " << attribute;
    }
    const platform::OpenResult opened = CreateWorkFile();
    if (opened.error == kNoError) platform::SystemFiles().Close(opened.file);
    EXPECT_EQ(opened.error, kAccessDenied) << "attribute " << attribute;
    EXPECT_EQ(ReadAll(WorkFile()), "left over") << "attribute " << attribute;
    SetFileAttributesA(WorkFile().c_str(), FILE_ATTRIBUTE_NORMAL);
    std::filesystem::remove(WorkFile());
  }
}

// A write that takes fewer bytes than it was given has met the end of the room: a pipe that does
// not wait, whose buffer is full, takes what fits and says so.
TEST(Win32Write, CutShortIsADiskFull) {
  const std::string name =
      "\\\\.\\pipe\\parprep-test-short-write-" + std::to_string(GetCurrentProcessId());
  const HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND,
                                         PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 64, 64, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const HANDLE client = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  const std::string bytes(64 * 1024, 'x');
  const ErrorCode error =
      platform::SystemFiles().Write(reinterpret_cast<platform::FileHandle>(server),
                                    reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
  CloseHandle(client);
  CloseHandle(server);
  EXPECT_EQ(error, kDiskFull);
}

struct IdentityCase {
  const char* name;
  platform::FileIdentity numbers;  // as the system gives them
  bool underWine;
  bool isIdentity;
  std::uint64_t serial;  // kept in the identity
  friend void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }
};

class FileNumbers : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(FileNumbers, StandForAnIdentityThatStaysThroughEveryPath) {
  const IdentityCase& c = GetParam();
  platform::FileIdentity identity;
  ASSERT_EQ(platform::IdentityFromNumbers(c.numbers, c.underWine, identity), c.isIdentity);
  if (!c.isIdentity) return;
  EXPECT_EQ(identity.serial, c.serial);
  EXPECT_EQ(identity.high, c.numbers.high);
  EXPECT_EQ(identity.low, c.numbers.low);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileNumbers,
    ::testing::Values(
        IdentityCase{"serial_and_id", {0x1234ABCD, 0, 0x51291C}, false, true, 0x1234ABCD},
        IdentityCase{"high_half_of_the_id_alone", {0x1234ABCD, 7, 0}, false, true, 0x1234ABCD},
        // No number of a file: every such folder would have the same guard.
        IdentityCase{"id_0", {0x1234ABCD, 0, 0}, false, false, 0},
        IdentityCase{"id_0_under_wine", {0x5A000000, 0, 0}, true, false, 0},
        IdentityCase{"serial_0", {0, 0, 1}, false, true, 0},
        // Wine's serial number follows the drive letter that the file is seen under.
        IdentityCase{"under_wine", {0x5A000000, 0, 0xA724D0}, true, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parprep
