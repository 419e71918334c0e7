// The streaming line-break conversion against the plain line-buffered model: the whole file-level
// conversion, its read loop and buffered writer included, on files in memory whose reads give
// pieces of a size that the input chooses. Every read must ask for 128 bytes, and every write move
// 128 (the last one fewer).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "convert.h"
#include "memory_files.h"
#include "reference_conversion.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

void CheckFileLevelConversion(std::string_view input, std::size_t pieceSize,
                              const std::string& expected) {
  parprep::testing::MemoryFiles files(input, pieceSize);
  parprep::ConvertToWorkFile("in", "work", files);
  Check(files.work() == expected);
  const auto& reads = files.readSizes();
  Check(std::all_of(reads.begin(), reads.end(), [](std::size_t size) { return size == 128; }));
  const auto& writes = files.writeSizes();
  Check(!writes.empty() && writes.back() > 0 && writes.back() <= 128);
  Check(
      std::all_of(writes.begin(), writes.end() - 1, [](std::size_t size) { return size == 128; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pieceSize = data[0] % parprep::kFileBufferSize + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string expected = parprep::testing::ReferenceConversion(input);
  CheckFileLevelConversion(input, pieceSize, expected);
  return 0;
}
