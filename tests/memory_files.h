// Files in memory for the file-level conversion: one input, handed out in reads of at most a chosen
// size, and one work file that keeps every write and is there from its creation to its removal.
// Each read and write is noted with its size, so that a test sees how the conversion moves its
// bytes, not only what comes out. A read fills the rest of the buffer, past the bytes it gives,
// with CR: a conversion that looked beyond what it was given would show it in its output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "convert.h"
#include "error_codes.h"
#include "platform/files.h"

namespace parprep::testing {

class MemoryFiles final : public platform::FileSystem {
 public:
  // `longestRead` stands for a system that gives fewer bytes than asked for.
  MemoryFiles(std::string_view input, std::size_t longestRead)
      : input_(input), longestRead_(longestRead) {}

  bool IsExistingFile(const std::string&) override { return true; }
  ErrorCode ClaimFolder(platform::FolderGuard&) override { return kNoError; }
  void ReleaseFolder(platform::FolderGuard&) override {}

  platform::OpenResult OpenForReading(const std::string&) override { return {kInput, kNoError}; }
  platform::OpenResult CreateForWriting(const std::string&, platform::FileHandle input) override {
    if (input != kInput) return {0, kWrongFile};
    work_.clear();
    workExists_ = true;
    return {kWork, kNoError};
  }

  platform::TransferResult Read(platform::FileHandle file, std::byte* buffer,
                                std::size_t size) override {
    if (file != kInput) return {0, kWrongFile};
    readSizes_.push_back(size);
    const std::size_t given = std::min({size, longestRead_, input_.size() - readAt_});
    input_.copy(reinterpret_cast<char*>(buffer), given, readAt_);
    std::fill(buffer + given, buffer + size, std::byte{'\r'});
    readAt_ += given;
    return {given, kNoError};
  }

  ErrorCode Write(platform::FileHandle file, const std::byte* data, std::size_t size) override {
    if (file != kWork) return kWrongFile;
    writeSizes_.push_back(size);
    work_.append(reinterpret_cast<const char*>(data), size);
    return kNoError;
  }

  ErrorCode Close(platform::FileHandle) override { return kNoError; }

  bool EntryExists(const std::string&) override { return workExists_; }
  platform::Removal RemoveFile(const std::string&) override {
    if (!workExists_) return platform::Removal::kNotRemoved;
    workExists_ = false;
    return platform::Removal::kRemoved;
  }

  const std::string& work() const { return work_; }
  // The sizes asked for by each read, and the sizes of each write, in order.
  const std::vector<std::size_t>& readSizes() const { return readSizes_; }
  const std::vector<std::size_t>& writeSizes() const { return writeSizes_; }

 private:
  static constexpr platform::FileHandle kInput = 1;
  static constexpr platform::FileHandle kWork = 2;
  static constexpr ErrorCode kWrongFile = kInvalidHandle;

  std::string input_;
  std::size_t longestRead_;
  std::size_t readAt_ = 0;
  std::string work_;
  bool workExists_ = false;
  std::vector<std::size_t> readSizes_;
  std::vector<std::size_t> writeSizes_;
};

// The work file that the conversion makes of `input` when every read gives at most `longestRead`
// bytes.
inline std::string ConvertInMemory(std::string_view input, std::size_t longestRead) {
  MemoryFiles files(input, longestRead);
  ConvertToWorkFile("in.txt", "work.tmp", files);
  return files.work();
}

}  // namespace parprep::testing
