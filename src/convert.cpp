#include "convert.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "platform/interruptions.h"

namespace parprep {
namespace {

constexpr std::string_view kLfCr = "\n\r";

// An open file that is closed without a report when a failure unwinds past it.
class OpenedFile {
 public:
  OpenedFile(platform::FileSystem& files, platform::OpenResult opened, FailureSite openSite)
      : files_(files), handle_(opened.file) {
    if (opened.error != kNoError) throw InOutError{opened.error, openSite};
    open_ = true;
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile() {
    if (open_) files_.Close(handle_);
  }

  platform::FileHandle handle() const { return handle_; }

  void Close(FailureSite site) {
    open_ = false;
    const ErrorCode error = files_.Close(handle_);
    if (error != kNoError) throw InOutError{error, site};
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
    const ErrorCode error =
        files_.Write(file_, reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
    if (error != kNoError) throw InOutError{error, FailureSite::kWriteWorkFile};
  }

  platform::FileSystem& files_;
  platform::FileHandle file_;
  std::array<char, kFileBufferSize> buffer_{};
  std::size_t used_ = 0;
};

// Converts the input from its start to its end or its first Ctrl-Z, piece by piece. An
// interruption stops it before the next piece, however large the input.
void PumpInput(platform::FileSystem& files, platform::FileHandle input,
               LineBreakConverter& converter, BufferedWriter& writer) {
  while (true) {
    if (platform::InterruptionRequested()) throw ConversionInterrupted{};
    const std::span<char, kFileBufferSize> piece = converter.NextPiece();
    const platform::TransferResult got =
        files.Read(input, reinterpret_cast<std::byte*>(piece.data()), piece.size());
    if (got.error != kNoError) throw InOutError{got.error, FailureSite::kReadInput};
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

// Where the first CR at or after `at` is, or `end` when there is none.
char* FindCr(char* at, char* end) {
  void* const found = std::memchr(at, kCr, static_cast<std::size_t>(end - at));
  return found != nullptr ? static_cast<char*>(found) : end;
}

}  // namespace

// The rare case of a piece that starts inside a line break that the previous piece ended in.
// Sets `next` past the bytes taken here and returns where the output begins: in the room before
// the piece, in the place of a CR here, or at `end` when nothing goes out yet.
char* LineBreakConverter::TakePendingLineBreak(char* piece, char*& next, char* end) {
  if (pending_ == Pending::kLfCr) {
    // More text follows the CR LF: its LF CR goes out first.
    pending_ = Pending::kNothing;
    char* const lfCr = piece - kLfCr.size();
    kLfCr.copy(lfCr, kLfCr.size());
    return lfCr;
  }
  // The first byte here other than CR takes the pending CR behind it.
  char* first = piece;
  while (first != end && *first == kCr) ++first;
  next = first;
  if (first == end) return end;  // nothing but further CRs, which add nothing
  pending_ = Pending::kNothing;
  next = first + 1;
  if (*first == kLf && next == end) {
    // The piece is the LF of CR LF and nothing more: LF CR waits to see what follows.
    pending_ = Pending::kLfCr;
    return end;
  }
  char* const pair = first - 1;  // the last CR of the run here, or the room before the piece
  pair[0] = *first;
  pair[1] = kCr;
  return pair;
}

// The general form of the conversion, for the rest of a piece from the CR at `cr` on, where the
// common case does not hold. A run of CRs counts as one CR, so the text behind it moves up; a
// piece that ends inside a line break leaves the rest of it to the next piece. Returns where the
// converted bytes end.
char* LineBreakConverter::ConvertWithShifts(char* cr, char* end) {
  char* written = cr;
  char* read = cr;
  while (true) {
    char* first = read + 1;  // the first byte of the line, after every CR of the run
    while (first != end && *first == kCr) ++first;
    if (first == end) {
      // The byte that takes the CR comes with the next piece.
      pending_ = Pending::kCr;
      return written;
    }
    if (*first == kLf && first + 1 == end) {
      // The piece ends in CR LF: LF CR waits to see whether more text follows (see Finish).
      pending_ = Pending::kLfCr;
      return written;
    }
    written[0] = *first;
    written[1] = kCr;
    written += 2;
    read = first + 1;
    char* const nextCr = FindCr(read, end);
    std::memmove(written, read, static_cast<std::size_t>(nextCr - read));
    written += nextCr - read;
    if (nextCr == end) return written;
    read = nextCr;
  }
}

std::string_view LineBreakConverter::Finish() {
  // A held LF CR is the break of the last line, which the closing LF CR stands for.
  pending_ = Pending::kNothing;
  return kLfCr;
}

void ConvertToWorkFile(const std::string& inputName, const std::string& workFileName,
                       platform::FileSystem& files) {
  // The order decides which address a fault is reported at. The input is opened first: a text
  // that cannot be read is reported at 00000001 and leaves a work file that is there untouched.
  // The work file is closed first: its close is the one that can still lose written text (a
  // full disk may show only there), so its failure is the one reported, at 00000005, even when
  // the input's close would fail too.
  OpenedFile input(files, files.OpenForReading(inputName), FailureSite::kOpenInput);
  OpenedFile work(files, files.CreateForWriting(workFileName, input.handle()),
                  FailureSite::kCreateWorkFile);
  BufferedWriter writer(files, work.handle());
  LineBreakConverter converter;
  PumpInput(files, input.handle(), converter, writer);
  writer.Put(converter.Finish());
  writer.Flush();
  work.Close(FailureSite::kCloseWorkFile);
  input.Close(FailureSite::kCloseInput);
}

}  // namespace parprep
