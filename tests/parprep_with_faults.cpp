// parprep as shipped, but with its file operations behind a wrapper that fails one of them on
// purpose, for the fault-injection tests. PARPREP_FAULT=N:CODE fails the Nth file operation
// (1 = the input's existence test) with error code CODE; an existence test that fails finds
// nothing, and a failed removal removes nothing. The wrapper notes in fault-log.txt what it did:
// "failed KIND after WRITTEN bytes" or "completed N operations", then "operations:" and the kinds
// of all of them in the order they were made, the release of the folder's guard among them, which
// cannot fail and is not counted.
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/console.h"
#include "platform/files.h"
#include "run.h"

namespace {

using parprep::ErrorCode;
using parprep::platform::FileHandle;
using parprep::platform::FolderGuard;
using parprep::platform::OpenResult;
using parprep::platform::Removal;
using parprep::platform::TransferResult;

class FaultyFiles final : public parprep::platform::FileSystem {
 public:
  FaultyFiles(FileSystem& real, long failAt, ErrorCode code)
      : real_(real), failAt_(failAt), code_(code) {}

  ~FaultyFiles() override {
    if (!failed_) Log("completed " + std::to_string(operations_) + " operations");
    Log("operations:" + kinds_);
  }

  bool IsExistingFile(const std::string& name) override {
    if (Fails("exists")) return false;
    return real_.IsExistingFile(name);
  }
  ErrorCode ClaimFolder(FolderGuard& guard) override {
    if (Fails("claim")) return code_;
    return real_.ClaimFolder(guard);
  }
  void ReleaseFolder(FolderGuard& guard) override {
    kinds_ += " release";
    real_.ReleaseFolder(guard);
  }
  OpenResult OpenForReading(const std::string& name) override {
    if (Fails("open-input")) return {0, code_};
    return real_.OpenForReading(name);
  }
  OpenResult CreateForWriting(const std::string& name, FileHandle input) override {
    if (Fails("create-work")) return {0, code_};
    return real_.CreateForWriting(name, input);
  }
  TransferResult Read(FileHandle file, std::byte* buffer, std::size_t size) override {
    if (Fails("read")) return {0, code_};
    return real_.Read(file, buffer, size);
  }
  ErrorCode Write(FileHandle file, const std::byte* data, std::size_t size) override {
    if (Fails("write")) return code_;
    const ErrorCode error = real_.Write(file, data, size);
    if (error == parprep::kNoError) written_ += size;
    return error;
  }
  ErrorCode Close(FileHandle file) override {
    // The file is closed all the same, as a failed close leaves it on every system.
    const ErrorCode error = real_.Close(file);
    if (Fails("close")) return code_;
    return error;
  }
  bool EntryExists(const std::string& name) override {
    if (Fails("entry")) return false;
    return real_.EntryExists(name);
  }
  Removal RemoveFile(const std::string& name) override {
    if (Fails("remove")) return Removal::kNotRemoved;
    return real_.RemoveFile(name);
  }

 private:
  bool Fails(const char* kind) {
    kinds_ += std::string(" ") + kind;
    if (++operations_ != failAt_) return false;
    failed_ = true;
    Log(std::string("failed ") + kind + " after " + std::to_string(written_) + " bytes");
    return true;
  }

  static void Log(const std::string& line) {
    std::ofstream("fault-log.txt", std::ios::app) << line << '\n';
  }

  FileSystem& real_;
  long failAt_;
  ErrorCode code_;
  long operations_ = 0;
  unsigned long written_ = 0;
  bool failed_ = false;
  std::string kinds_;
};

}  // namespace

int main(int argc, char** argv) {
  long failAt = 0;
  unsigned long code = 0;
  if (const char* fault = std::getenv("PARPREP_FAULT")) {
    char* rest = nullptr;
    failAt = std::strtol(fault, &rest, 10);
    if (*rest == ':') code = std::strtoul(rest + 1, nullptr, 10);
  }
  int status = 0;
  {
    FaultyFiles files(parprep::platform::SystemFiles(), failAt, static_cast<ErrorCode>(code));
    status = parprep::Run(parprep::platform::StartupArguments{argc, argv}, files);
  }
  return parprep::EndRun(status);
}
