// The line-break conversion written the plain way, line buffer and all, to check the streaming
// converter against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace parprep::testing {

inline std::string ReferenceConversion(std::string_view input) {
  std::string output;
  std::string pendingText;
  bool afterLineBreak = false;
  std::size_t next = 0;
  const auto atEnd = [&] { return next == input.size() || input[next] == '\x1a'; };
  while (!atEnd()) {
    if (input[next] == '\r') {
      ++next;
      output += pendingText;
      pendingText.clear();
      afterLineBreak = true;
    } else {
      pendingText += input[next++];
      if (afterLineBreak) {
        pendingText += '\r';
        afterLineBreak = false;
      }
    }
  }
  // An unfinished last line is kept; the break of a finished one is the closing LF CR.
  if (!pendingText.empty() && pendingText != "\n\r") output += pendingText;
  output += "\n\r";
  return output;
}

}  // namespace parprep::testing
