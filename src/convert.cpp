#include "convert.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace parprep {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kCtrlZ = '\x1a';
constexpr char kLfCr[] = {kLf, kCr};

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
class BufferedWriter final : public ByteSink {
 public:
  BufferedWriter(platform::FileSystem& files, platform::FileHandle file)
      : files_(files), file_(file) {}

  void Put(const char* bytes, std::size_t size) override {
    while (size > 0) {
      const std::size_t taken = std::min(size, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, bytes, taken);
      used_ += taken;
      bytes += taken;
      size -= taken;
      if (used_ == buffer_.size()) Flush();
    }
  }

  void Flush() {
    if (used_ == 0) return;
    const platform::ErrorCode error =
        files_.Write(file_, reinterpret_cast<const std::byte*>(buffer_.data()), used_);
    if (error != platform::kNoError) throw InOutError{error, FailureSite::kWriteWorkFile};
    used_ = 0;
  }

 private:
  platform::FileSystem& files_;
  platform::FileHandle file_;
  std::array<char, kFileBufferSize> buffer_{};
  std::size_t used_ = 0;
};

// Feeds the converter from the input until its end or its first Ctrl-Z.
void PumpInput(platform::FileSystem& files, platform::FileHandle input,
               LineBreakConverter& converter) {
  std::array<char, kFileBufferSize> buffer{};
  while (true) {
    const platform::TransferResult got =
        files.Read(input, reinterpret_cast<std::byte*>(buffer.data()), buffer.size());
    if (got.error != platform::kNoError) throw InOutError{got.error, FailureSite::kReadInput};
    if (got.bytes == 0) return;
    const void* ctrlZ = std::memchr(buffer.data(), kCtrlZ, got.bytes);
    if (ctrlZ != nullptr) {
      converter.Feed(buffer.data(), static_cast<const char*>(ctrlZ) - buffer.data());
      return;
    }
    converter.Feed(buffer.data(), got.bytes);
  }
}

}  // namespace

void LineBreakConverter::ReleaseHeldLineBreak() {
  if (!holdingLineBreak_) return;
  holdingLineBreak_ = false;
  out_.Put(kLfCr, sizeof kLfCr);
}

void LineBreakConverter::Feed(const char* bytes, std::size_t size) {
  const char* const end = bytes + size;
  while (bytes != end) {
    if (*bytes == kCr) {
      // The bytes since the previous CR are complete: the held LF CR goes out with them.
      ReleaseHeldLineBreak();
      afterLineBreak_ = true;
      ++bytes;
      continue;
    }
    if (afterLineBreak_) {
      // The first byte of a line takes the CR behind it; LF CR is held until more follows.
      afterLineBreak_ = false;
      if (*bytes == kLf) {
        holdingLineBreak_ = true;
      } else {
        const char pair[] = {*bytes, kCr};
        out_.Put(pair, sizeof pair);
      }
      ++bytes;
      continue;
    }
    ReleaseHeldLineBreak();
    const void* nextCr = std::memchr(bytes, kCr, static_cast<std::size_t>(end - bytes));
    const char* runEnd = nextCr != nullptr ? static_cast<const char*>(nextCr) : end;
    out_.Put(bytes, static_cast<std::size_t>(runEnd - bytes));
    bytes = runEnd;
  }
}

void LineBreakConverter::Finish() {
  // A held LF CR is the break of the last line, which the closing LF CR stands for.
  holdingLineBreak_ = false;
  afterLineBreak_ = false;
  out_.Put(kLfCr, sizeof kLfCr);
}

void ConvertToWorkFile(const std::string& inputName, const std::string& workFileName,
                       platform::FileSystem& files) {
  OpenFile input(files, files.OpenForReading(inputName), FailureSite::kOpenInput);
  OpenFile work(files, files.CreateForWriting(workFileName), FailureSite::kCreateWorkFile);
  BufferedWriter writer(files, work.handle());
  LineBreakConverter converter(writer);
  PumpInput(files, input.handle(), converter);
  converter.Finish();
  writer.Flush();
  work.Close(FailureSite::kCloseWorkFile);
  input.Close(FailureSite::kCloseInput);
}

}  // namespace parprep
