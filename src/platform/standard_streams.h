// How the console's lines (console.cpp) reach the standard streams: the bytes of a line written by
// each system's own means, for the platform files only.
#pragma once

#include <string_view>

namespace parprep::platform {

enum class StandardStream { kOutput, kError };

// What became of the bytes of a line.
enum class Delivery {
  // All of them written.
  kWritten,
  // Not all written, since nobody reads them: the reader of a pipe has gone away, or there is no
  // stream at all.
  kNobodyReads,
  // Not all written, for another reason: a full disk, a file-size limit, an interruption that
  // came while the output had no room.
  kLost,
};

// Writes all of the bytes to the stream at once, with no buffer of ours holding them back.
Delivery WriteToStandardStream(StandardStream stream, std::string_view bytes);

// The system's own line break, which ends a line on standard error.
extern const std::string_view kSystemLineBreak;

}  // namespace parprep::platform
