// Copies a text file into the work file with every CR LF line break turned into LF CR, up to the
// first Ctrl-Z.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform.h"

namespace parprep {

// Every read and write of the two files moves at most this many bytes.
inline constexpr std::size_t kFileBufferSize = 128;

// Which file operation failed; the failure report shows it as its code address.
enum class FailureSite : std::uint32_t {
  kOpenInput = 1,
  kCreateWorkFile = 2,
  kReadInput = 3,
  kWriteWorkFile = 4,
  kCloseWorkFile = 5,
  kCloseInput = 6,
};

// A failed operation on the input file or the work file. It ends the run.
struct InOutError {
  platform::ErrorCode code;
  FailureSite site;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Put(const char* bytes, std::size_t size) = 0;
};

// The line-break conversion as a stream: bytes go out as soon as their place is known, so memory
// does not grow with line length. The work file gets exactly what the line-buffered form gives:
// the bytes since the last CR are written when the next CR comes, and at the end unless they are
// no more than the LF of a final CR LF, which the closing LF CR stands for.
class LineBreakConverter {
 public:
  explicit LineBreakConverter(ByteSink& out) : out_(out) {}
  // Takes bytes before the first Ctrl-Z; the caller stops at it.
  void Feed(const char* bytes, std::size_t size);
  // Ends the text with LF CR.
  void Finish();

 private:
  void ReleaseHeldLineBreak();

  ByteSink& out_;
  bool afterLineBreak_ = false;    // a CR was consumed and nothing since
  bool holdingLineBreak_ = false;  // CR LF was consumed and nothing since: LF CR waits here
};

// Opens the input, creates the work file, converts, closes both. Throws InOutError on the first
// failed file operation, leaving the work file with what had reached it.
void ConvertToWorkFile(const std::string& inputName, const std::string& workFileName,
                       platform::FileSystem& files);

}  // namespace parprep
