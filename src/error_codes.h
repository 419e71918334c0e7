// Every code that a run can report a failed file operation with, named once.
//
// The codes are those of Windows' system errors wherever Windows has an error of that meaning, so
// that a failure reads the same on every system; on Windows any system error code comes through as
// it is. Three codes are the failure report's own instead: it reads them as texts of its own, and
// the system's disk-full errors are reported as one of them. A POSIX error that has no Windows
// counterpart keeps its number behind kUnmatchedSystemErrorBit.
#pragma once

#include <cstdint>

namespace parprep {

using ErrorCode = std::uint32_t;

inline constexpr ErrorCode kNoError = 0;

// Windows' system error codes.
inline constexpr ErrorCode kFileNotFound = 2;
inline constexpr ErrorCode kPathNotFound = 3;
inline constexpr ErrorCode kTooManyOpenFiles = 4;
inline constexpr ErrorCode kAccessDenied = 5;
inline constexpr ErrorCode kInvalidHandle = 6;
inline constexpr ErrorCode kNotEnoughMemory = 8;
inline constexpr ErrorCode kSharingViolation = 32;
inline constexpr ErrorCode kNotSupported = 50;
inline constexpr ErrorCode kFileExists = 80;
inline constexpr ErrorCode kInvalidParameter = 87;
inline constexpr ErrorCode kBusy = 170;
inline constexpr ErrorCode kFileTooLarge = 223;
inline constexpr ErrorCode kIoDeviceError = 1117;

// The failure report's own codes.
inline constexpr ErrorCode kReadBeyondEndOfFile = 100;
inline constexpr ErrorCode kDiskFull = 101;  // Windows' own disk-full errors (112, 39) become this
inline constexpr ErrorCode kInvalidNumericInput = 106;

// The bit that Windows leaves to applications' own codes: no code that the report reads as a text
// of its own can come out of a POSIX error number behind it.
inline constexpr ErrorCode kUnmatchedSystemErrorBit = 0x20000000;

}  // namespace parprep
