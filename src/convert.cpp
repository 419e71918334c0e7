#include "convert.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace parprep {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kCtrlZ = '\x1a';
constexpr std::string_view kLfCr = "\n\r";

// An open file that is closed without a report when a failure unwinds past it.
class OpenFile {
 public:
  OpenFile(platform::FileSystem& files, platform::OpenResult opened, FailureSite openSite)
      : files_(files), handle_(opened.file) {
    if (opened.error != platform::kNoError) throw InOutError{opened.error, openSite};
    open_ = true;
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (open_) files_.Close(handle_);
  }

  platform::FileHandle handle() const { return handle_; }

  void Close(FailureSite site) {
    open_ = false;
    const platform::ErrorCode error = files_.Close(handle_);
    if (error != platform::kNoError) throw InOutError{error, site};
  }

 private:
  platform::FileSystem& files_;
  platform::FileHandle handle_;
  bool open_ = false;
};

// Collects output into whole buffers before each write.
class BufferedWriter {
 public:
  BufferedWriter(platform::FileSystem& files, platform::FileHandle file)
      : files_(files), file_(file) {}

  void Put(std::string_view bytes) {
    while (!bytes.empty()) {
      if (used_ == 0 && bytes.size() >= buffer_.size()) {
        // A whole buffer's worth that finds the buffer empty goes out from where it is.
        WriteOut(bytes.substr(0, buffer_.size()));
        bytes.remove_prefix(buffer_.size());
        continue;
      }
      const std::size_t taken = std::min(bytes.size(), buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, bytes.data(), taken);
      used_ += taken;
      bytes.remove_prefix(taken);
      if (used_ == buffer_.size()) Flush();
    }
  }

  void Flush() {
    if (used_ == 0) return;
    WriteOut({buffer_.data(), used_});
    used_ = 0;
  }

 private:
  void WriteOut(std::string_view bytes) {
    const platform::ErrorCode error =
        files_.Write(file_, reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
    if (error != platform::kNoError) throw InOutError{error, FailureSite::kWriteWorkFile};
  }

  platform::FileSystem& files_;
  platform::FileHandle file_;
  std::array<char, kFileBufferSize> buffer_{};
  std::size_t used_ = 0;
};

// Converts the input from its start to its end or its first Ctrl-Z, piece by piece.
void PumpInput(platform::FileSystem& files, platform::FileHandle input,
               LineBreakConverter& converter, BufferedWriter& writer) {
  while (true) {
    const std::span<char, kFileBufferSize> piece = converter.NextPiece();
    const platform::TransferResult got =
        files.Read(input, reinterpret_cast<std::byte*>(piece.data()), piece.size());
    if (got.error != platform::kNoError) throw InOutError{got.error, FailureSite::kReadInput};
    if (got.bytes == 0) return;
    const void* ctrlZ = std::memchr(piece.data(), kCtrlZ, got.bytes);
    if (ctrlZ != nullptr) {
      writer.Put(converter.Convert(
          static_cast<std::size_t>(static_cast<const char*>(ctrlZ) - piece.data())));
      return;
    }
    writer.Put(converter.Convert(got.bytes));
  }
}

// The common case of the conversion, from `at` on: a single CR whose next byte is not the last
// before `end`. The CR and that byte change places and nothing else moves: CR LF becomes LF CR, a
// lone CR goes behind the next byte. Returns the first CR where the common case does not hold, or
// `end` when there is none.
char* SwapLineBreaks(char* at, char* end) {
  while (true) {
    char* const cr = static_cast<char*>(std::memchr(at, kCr, static_cast<std::size_t>(end - at)));
    if (cr == nullptr) return end;
    if (end - cr <= 2 || cr[1] == kCr) return cr;
    cr[0] = cr[1];
    cr[1] = kCr;
    at = cr + 2;
  }
}

// Where the first CR at or after `from` is, or `size` when there is none.
std::size_t FindCr(const char* bytes, std::size_t from, std::size_t size) {
  const void* found = std::memchr(bytes + from, kCr, size - from);
  return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes)
                          : size;
}

}  // namespace

std::string_view LineBreakConverter::Convert(std::size_t size) {
  if (pending_ != Pending::kNothing) return ConvertAfterLineBreak(size);
  return {Piece(), ConvertInPlace(Piece(), size)};
}

// The rare case of a piece that starts inside a line break that the previous piece ended in.
std::string_view LineBreakConverter::ConvertAfterLineBreak(std::size_t size) {
  if (size == 0) return {};  // what is pending waits for a byte that follows
  char* const piece = Piece();
  char* start = piece;   // where the output begins
  std::size_t next = 0;  // the first byte that ConvertInPlace takes
  if (pending_ == Pending::kLfCr) {
    // More text follows the CR LF: its LF CR goes out first.
    pending_ = Pending::kNothing;
    start -= kLfCr.size();
    kLfCr.copy(start, kLfCr.size());
  } else {
    start = TakeFirstByteOfLine(piece, next, size);
  }
  const std::size_t converted = ConvertInPlace(piece + next, size - next);
  return {start, static_cast<std::size_t>(piece + next + converted - start)};
}

// After a CR that ended the previous piece, the first byte here other than CR takes that CR
// behind it. The pair takes the place of that byte and the one before it, which is a CR of the
// same run or the room before the piece; `next` moves past the pair. Returns where the output
// begins.
char* LineBreakConverter::TakeFirstByteOfLine(char* piece, std::size_t& next, std::size_t size) {
  std::size_t first = 0;
  while (first < size && piece[first] == kCr) ++first;
  next = first;
  if (first == size) return piece + size;  // nothing but further CRs, which add nothing
  pending_ = Pending::kNothing;
  next = first + 1;
  if (piece[first] == kLf && next == size) {
    // The piece is the LF of CR LF and nothing more: LF CR waits to see what follows.
    pending_ = Pending::kLfCr;
    return piece + size;
  }
  piece[first - 1] = piece[first];
  piece[first] = kCr;
  return piece + first - 1;
}

// Converts, in place, bytes that no CR precedes, and returns how many converted bytes now start at
// `bytes`.
std::size_t LineBreakConverter::ConvertInPlace(char* bytes, std::size_t size) {
  char* const end = bytes + size;
  char* const stop = SwapLineBreaks(bytes, end);
  if (stop == end) return size;
  return ConvertWithShifts(bytes, static_cast<std::size_t>(stop - bytes), size);
}

// The general form of the conversion, for the rest of a piece from the CR at `cr` on, where the
// common case does not hold. A run of CRs counts as one CR, so the text behind it moves up; a
// piece that ends inside a line break leaves the rest of it to the next piece.
std::size_t LineBreakConverter::ConvertWithShifts(char* bytes, std::size_t cr, std::size_t size) {
  std::size_t written = cr;
  std::size_t read = cr;
  while (true) {
    std::size_t first = read + 1;  // the first byte of the line, after every CR of the run
    while (first < size && bytes[first] == kCr) ++first;
    if (first == size) {
      // The byte that takes the CR comes with the next piece.
      pending_ = Pending::kCr;
      return written;
    }
    if (bytes[first] == kLf && first + 1 == size) {
      // The piece ends in CR LF: LF CR waits to see whether more text follows (see Finish).
      pending_ = Pending::kLfCr;
      return written;
    }
    bytes[written] = bytes[first];
    bytes[written + 1] = kCr;
    written += 2;
    read = first + 1;
    const std::size_t next = FindCr(bytes, read, size);
    std::memmove(bytes + written, bytes + read, next - read);
    written += next - read;
    if (next == size) return written;
    read = next;
  }
}

std::string_view LineBreakConverter::Finish() {
  // A held LF CR is the break of the last line, which the closing LF CR stands for.
  pending_ = Pending::kNothing;
  return kLfCr;
}

void ConvertToWorkFile(const std::string& inputName, const std::string& workFileName,
                       platform::FileSystem& files) {
  OpenFile input(files, files.OpenForReading(inputName), FailureSite::kOpenInput);
  OpenFile work(files, files.CreateForWriting(workFileName), FailureSite::kCreateWorkFile);
  BufferedWriter writer(files, work.handle());
  LineBreakConverter converter;
  PumpInput(files, input.handle(), converter, writer);
  writer.Put(converter.Finish());
  writer.Flush();
  work.Close(FailureSite::kCloseWorkFile);
  input.Close(FailureSite::kCloseInput);
}

}  // namespace parprep
