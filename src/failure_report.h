// The failure report: how a failed operation on the input or the work file ends a run, and the
// text that tells of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_codes.h"

namespace parprep {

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
  ErrorCode code;
  FailureSite site;
};

// The error text that the failure report gives for an error code.
std::string ErrorText(ErrorCode code);

// The failure report, without its line break.
std::string FailureReport(const InOutError& error, std::string_view programFileName);

}  // namespace parprep
