// Feeds a text to the line-break converter in pieces of one size, as the reader does: a piece
// that holds a Ctrl-Z is converted up to it, and nothing after it is fed. Whatever the buffer
// holds past a piece is CR, so that a converter that looked beyond the piece would show it in its
// output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "convert.h"

namespace parprep::testing {

inline std::string ConvertInPieces(std::string_view input, std::size_t pieceSize) {
  LineBreakConverter converter;
  std::string output;
  for (std::size_t at = 0; at < input.size(); at += pieceSize) {
    const std::span<char, kFileBufferSize> buffer = converter.NextPiece();
    std::ranges::fill(buffer, kCr);
    const std::string_view piece = input.substr(at, pieceSize);
    piece.copy(buffer.data(), piece.size());
    const std::size_t ctrlZ = piece.find(kCtrlZ);
    output += converter.Convert(std::min(ctrlZ, piece.size()));
    if (ctrlZ != std::string_view::npos) break;
  }
  output += converter.Finish();
  return output;
}

}  // namespace parprep::testing
