// What the signals of failed writes leave for the builder's start on POSIX systems, for the
// platform files of this system only.
#pragma once

#include <csignal>

namespace parprep::platform {

// The signals that MakeFailedWritesReturnErrors made this process ignore and that the builder
// gets back at their defaults: those that the caller had not ignored already.
const sigset_t& SignalsResetForTheBuilder();

}  // namespace parprep::platform
