// Copies a text file into the work file with every CR LF line break turned into LF CR, up to the
// first Ctrl-Z.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "failure_report.h"
#include "platform/files.h"

namespace parprep {

// Every read and write of the two files moves at most this many bytes.
inline constexpr std::size_t kFileBufferSize = 128;

// The bytes that the conversion acts on.
inline constexpr char kCr = '\r';
inline constexpr char kLf = '\n';
inline constexpr char kCtrlZ = '\x1a';

// The run was interrupted while the conversion worked: it stopped between two pieces, with both
// files closed and the work file holding the text converted so far.
struct ConversionInterrupted {};

// The line-break conversion, one piece of input at a time. Bytes go out as soon as their place is
// known, so memory does not grow with line length. The work file gets exactly what the
// line-buffered form gives: the bytes since the last CR are written when the next CR comes, and at
// the end unless they are no more than the LF of a final CR LF, which the closing LF CR stands for.
//
// Most of the conversion keeps the number of bytes: CR LF becomes LF CR and a lone CR changes
// places with the byte after it. So a piece is converted where it was read, and its output is
// that same stretch of the buffer. Only a run of CRs, a line break cut by the end of a piece and
// the end of the text change the length; they are handled apart.
class LineBreakConverter {
 public:
  // Where the next piece of input is to be read to.
  std::span<char, kFileBufferSize> NextPiece() {
    return std::span<char, kFileBufferSize>(Piece(), kFileBufferSize);
  }
  // Converts the first `size` bytes of NextPiece(), which are bytes before the first Ctrl-Z (the
  // caller stops at it), and returns what goes out for them. The bytes returned live in the
  // converter's buffer until the next call.
  std::string_view Convert(std::size_t size);
  // What ends the text: LF CR.
  std::string_view Finish();

 private:
  // A piece's output may start up to two bytes before the piece: the LF CR held back at the end of
  // the previous piece. The room is larger so that the piece starts where the buffer does, on a
  // 32-byte boundary, where the C library's byte search reads it fastest.
  static constexpr std::size_t kRoomBefore = 32;

  // What the previous piece left of a line break that it ended inside.
  enum class Pending : std::uint8_t {
    kNothing,
    kCr,    // a CR or a run of them: the next byte other than CR takes one CR behind it
    kLfCr,  // CR LF: its LF CR goes out once more text follows; Finish drops it
  };

  char* Piece() { return buffer_.data() + kRoomBefore; }
  static char* SwapLineBreaks(char* at, char* end);
  char* TakePendingLineBreak(char* piece, char*& next, char* end);
  char* ConvertWithShifts(char* cr, char* end);

  alignas(kRoomBefore) std::array<char, kRoomBefore + kFileBufferSize> buffer_{};
  Pending pending_ = Pending::kNothing;
};

// The common path of the conversion is defined here, inline: so marked, the compiler builds it
// into the loop that reads the input (in convert.cpp), where it would otherwise be a call for
// every piece, which costs a 4 MiB conversion about 7 % more instructions (bench/run.sh).

// The common case of the conversion, from `at` on: a single CR whose next byte is not the last
// before `end` (a piece that ends in CR LF holds its LF CR back). The CR and that byte change
// places and nothing else moves: CR LF becomes LF CR, a lone CR goes behind the next byte. Returns
// the first CR where the common case does not hold, or `end` when there is none.
//
// The C library's memchr finds each CR; it compares many bytes at a time, which costs less per
// line than a byte-by-byte or word-by-word scan written here.
inline char* LineBreakConverter::SwapLineBreaks(char* at, char* end) {
  while (true) {
    char* const cr = static_cast<char*>(std::memchr(at, kCr, static_cast<std::size_t>(end - at)));
    if (cr == nullptr) return end;
    // `end - cr` rather than `cr + 2 >= end`: no pointer may point further than `end`.
    if (end - cr <= 2 || cr[1] == kCr) return cr;
    cr[0] = cr[1];
    cr[1] = kCr;
    at = cr + 2;
  }
}

inline std::string_view LineBreakConverter::Convert(std::size_t size) {
  char* const piece = Piece();
  char* const end = piece + size;
  char* start = piece;  // where the output begins
  char* next = piece;   // where the conversion of the rest begins
  if (pending_ != Pending::kNothing) {
    if (size == 0) return {};  // what is pending waits for a byte that follows
    start = TakePendingLineBreak(piece, next, end);
  }
  char* const stop = SwapLineBreaks(next, end);
  char* const converted = stop == end ? end : ConvertWithShifts(stop, end);
  return {start, static_cast<std::size_t>(converted - start)};
}

// Opens the input, creates the work file, converts, closes both. Throws InOutError on the first
// failed file operation, leaving the work file with what had reached it, and
// ConversionInterrupted when the run is interrupted meanwhile.
void ConvertToWorkFile(const std::string& inputName, const std::string& workFileName,
                       platform::FileSystem& files);

}  // namespace parprep
