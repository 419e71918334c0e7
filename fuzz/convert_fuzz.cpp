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
#include "reference_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pieceSize = data[0] % parprep::kFileBufferSize + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Pieces as the reader makes them: one that holds a Ctrl-Z is converted up to it and ends the
  // text. What the buffer holds past a piece is CR, which a look beyond the piece would give away.
  parprep::LineBreakConverter converter;
  std::string output;
  for (std::size_t at = 0; at < input.size(); at += pieceSize) {
    const std::span<char, parprep::kFileBufferSize> buffer = converter.NextPiece();
    std::ranges::fill(buffer, '\r');
    const std::string_view piece = input.substr(at, pieceSize);
    piece.copy(buffer.data(), piece.size());
    const std::size_t ctrlZ = piece.find('\x1a');
    output += converter.Convert(std::min(ctrlZ, piece.size()));
    if (ctrlZ != std::string_view::npos) break;
  }
  output += converter.Finish();
  if (output != parprep::testing::ReferenceConversion(input)) std::abort();
  return 0;
}
