// Text in the process's code page, as the Win32 A functions take it, and the UTF-16 of the W
// functions, for the platform files of this system only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace parprep::platform {

// The UTF-16 form of text in the process's code page; empty when it cannot be converted.
inline std::wstring Widened(std::string_view text) {
  const int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

}  // namespace parprep::platform
