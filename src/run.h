// The run sequence: from the command line to the removed work file.
#pragma once

#include <string>
#include <string_view>

#include "convert.h"
#include "platform.h"

namespace parprep {

inline constexpr const char* kWorkFileName = "WrkFile.tmp";

// The base name: the text after each space-hyphen up to the next full stop, all of it joined.
std::string ExtractBaseName(std::string_view commandLine);

// The error text that the failure report gives for an error code.
std::string ErrorText(platform::ErrorCode code);

// The failure report, without its line break.
std::string FailureReport(const InOutError& error, std::string_view programFileName);

// The whole run; gives the exit status.
int Run(const platform::StartupArguments& startup, platform::FileSystem& files);

}  // namespace parprep
