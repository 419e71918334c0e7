// The platform file layer (src/platform/files.h), part 2 of 3: POSIX only, on real files. What
// every system's layer does alike is in platform_files_test.cpp; system calls made to fail on
// purpose, on Linux, in platform_files_linux_failing_calls_test.cpp.
//
// Here: the opening of the input, as the conversion meets it when something other than a file was
// put under the input's name after the existence test had found a file there.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "error_codes.h"
#include "platform/files.h"
#include "temp_dir.h"

namespace parprep {
namespace {

namespace fs = std::filesystem;

struct SwappedInCase {
  const char* name;
  void (*plant)(const fs::path& input);
  friend void PrintTo(const SwappedInCase& c, std::ostream* os) { *os << c.name; }
};

class InputsSwappedIn : public ::testing::TestWithParam<SwappedInCase> {};

TEST_P(InputsSwappedIn, AreRefusedAtOnceWithoutBeingRead) {
  const testing::TempDir dir;
  const fs::path input = dir.path() / "notes.txt";
  GetParam().plant(input);
  // A FIFO without a writer would hold open() or read() for good: the test ends then.
  alarm(120);
  const platform::OpenResult opened = platform::SystemFiles().OpenForReading(input.string());
  alarm(0);
  EXPECT_EQ(opened.error, kAccessDenied);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputsSwappedIn,
    ::testing::Values(
        SwappedInCase{"fifo",
                      [](const fs::path& input) { ASSERT_EQ(mkfifo(input.c_str(), 0666), 0); }},
        SwappedInCase{"link_to_an_endless_device",
                      [](const fs::path& input) { fs::create_symlink("/dev/zero", input); }},
        SwappedInCase{"directory", [](const fs::path& input) { fs::create_directory(input); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parprep
