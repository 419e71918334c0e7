// The console on Windows: the process's own command line and module name, and the standard
// handles, which a console gets as characters and anything else as bytes.
#include <windows.h>

#include <string>
#include <string_view>

#include "command_line.h"
#include "platform/code_page_win32.h"
#include "platform/console.h"
#include "platform/interruptions_win32.h"
#include "platform/standard_streams.h"

namespace parprep::platform {
namespace {

// The longest path Windows has, 32767 UTF-16 units, at up to three bytes each in UTF-8.
constexpr std::size_t kLongestPath = 32768 * 3;

// A character of the command line that the process's code page lacks becomes "?" instead of the
// look-alike of Windows' best-fit mapping, which may name another file that exists. Under the
// manifest's UTF-8 code page every character comes through as it is.
std::string CommandLineInProcessCodePage() {
  const wchar_t* wide = GetCommandLineW();
  const UINT codePage = GetACP();
  // UTF-8 takes no best-fit flag: the conversion would fail.
  const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int size = WideCharToMultiByte(codePage, flags, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return GetCommandLineA();
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(codePage, flags, wide, -1, text.data(), size, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(size) - 1);
  return text;
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

// A console shows characters, not bytes: the line reaches it in UTF-16, read from the process's
// code page, so that a name shows as it was typed whatever code page the console has.
bool WriteToConsole(HANDLE console, std::string_view line) {
  // The line is never empty: it ends in CR LF.
  const std::wstring text = Widened(line);
  if (text.empty()) return false;
  // Older consoles refuse a single large write; a piece never ends inside a surrogate pair.
  constexpr std::size_t kPiece = 4096;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t left = text.size() - start;
    std::size_t count = left < kPiece ? left : kPiece;
    if (start + count < text.size() && IS_HIGH_SURROGATE(text[start + count - 1])) --count;
    DWORD written = 0;
    if (!WriteConsoleW(console, text.data() + start, static_cast<DWORD>(count), &written,
                       nullptr) ||
        written == 0) {
      return false;
    }
    start += written;
  }
  return true;
}

// A pipe whose reader has closed its end fails the first write with ERROR_BROKEN_PIPE and later
// ones with ERROR_NO_DATA; one whose other end is not connected (as Wine reports a closed Unix
// pipe) with ERROR_PIPE_NOT_CONNECTED. A write that takes less than the line has met a full disk.
// A write that an interruption cancelled (a pipe that nobody reads) fails with
// ERROR_OPERATION_ABORTED: the line is given up.
Delivery WriteBytes(HANDLE output, std::string_view line) {
  DWORD written = 0;
  BeginOutputWrite();
  const BOOL done =
      WriteFile(output, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  const DWORD error = GetLastError();
  EndOutputWrite();
  if (done) return written == line.size() ? Delivery::kWritten : Delivery::kLost;
  return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED
             ? Delivery::kNobodyReads
             : Delivery::kLost;
}

}  // namespace

std::string ArgumentText(const StartupArguments&) {
  return std::string(SkipProgramName(CommandLineInProcessCodePage()));
}

std::string ProgramFileName(const StartupArguments&) {
  // A path that fills the buffer may have been cut short: ask again with a larger one.
  std::string path(MAX_PATH, '\0');
  while (true) {
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size() || path.size() >= kLongestPath) {
      path.resize(length < path.size() ? length : path.size());
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(path.find_last_of("\\/") + 1);
}

// A closed standard handle is no number that a file opened later could take.
void GiveClosedStandardStreamsStandIns() {}

const std::string_view kSystemLineBreak = "\r\n";

// Straight to the handle: no buffer of ours holds the line back, whatever the output is. A file
// or a pipe gets the bytes unchanged. Standard error gets them on a console too: its lines are the
// program's own ASCII text, which a console shows alike from bytes or characters.
Delivery WriteToStandardStream(StandardStream stream, std::string_view bytes) {
  const HANDLE output =
      GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return Delivery::kNobodyReads;
  if (stream == StandardStream::kOutput && IsConsole(output)) {
    return WriteToConsole(output, bytes) ? Delivery::kWritten : Delivery::kLost;
  }
  return WriteBytes(output, bytes);
}

}  // namespace parprep::platform
