// The streaming line-break conversion against the plain line-buffered model, fed in pieces whose
// size the input chooses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "convert.h"
#include "convert_in_pieces.h"
#include "reference_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pieceSize = data[0] % parprep::kFileBufferSize + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string output = parprep::testing::ConvertInPieces(input, pieceSize);
  if (output != parprep::testing::ReferenceConversion(input)) std::abort();
  return 0;
}
