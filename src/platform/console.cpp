// What the console does alike on every system: the message and error lines, and the note of a lost
// message line, over each system's own writes to the standard streams (standard_streams.h).
#include <string>

#include "platform/console.h"
#include "platform/standard_streams.h"

namespace parprep::platform {
namespace {

// Set when a message line was lost for another reason than a reader that has gone away.
bool messageLineLost = false;

}  // namespace

// A failing standard output must not stop the run: the line is dropped, and the run says so at
// its end, unless nobody reads the output any more (the reader of a pipe has gone, as `| head`
// does), which is no fault of the run. A failed write comes back here as an error rather than as
// a signal (MakeFailedWritesReturnErrors).
void WriteMessageLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  if (WriteToStandardStream(StandardStream::kOutput, line) == Delivery::kLost) {
    messageLineLost = true;
  }
}

bool EveryMessageLineWritten() { return !messageLineLost; }

void WriteErrorLine(std::string_view text) {
  std::string line(text);
  line += kSystemLineBreak;
  WriteToStandardStream(StandardStream::kError, line);
}

}  // namespace parprep::platform
