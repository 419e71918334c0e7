// The exit statuses of the tests' helper programs, named once for the helpers that end with them
// and the tests that read them.
#pragma once

namespace parprep::testing {

// start_and_stop (Windows): starts a program, stops it from outside and says what became of it.
namespace stopper_status {
inline constexpr int kAsExpected = 0;
inline constexpr int kWrongUse = 2;
inline constexpr int kProgramNotStarted = 3;
inline constexpr int kSignalFileNeverAppeared = 4;
// Stopped with TerminateProcess: the process whose id the signal file holds outlived the program.
inline constexpr int kOtherProcessOutlivedIt = 5;
inline constexpr int kProgramNotStopped = 6;
// Stopped with Ctrl-C: the program did not end with STATUS_CONTROL_C_EXIT.
inline constexpr int kEndedWithAnotherStatus = 7;

// What a status says, for a failed test's message.
inline const char* Meaning(int status) {
  switch (status) {
    case kAsExpected:
      return "stopped as expected";
    case kWrongUse:
      return "start_and_stop was used wrongly";
    case kProgramNotStarted:
      return "the program did not start";
    case kSignalFileNeverAppeared:
      return "the file that was to trigger the stop never appeared";
    case kOtherProcessOutlivedIt:
      return "the process that the program started outlived it";
    case kProgramNotStopped:
      return "the program could not be stopped";
    case kEndedWithAnotherStatus:
      return "the program did not end as one stopped by Ctrl-C";
    default:
      return "an exit status that start_and_stop does not give";
  }
}
}  // namespace stopper_status

// test_builder, the recording par.exe.
namespace builder_status {
// With PARTEST_RECORD_SIGNAL: a signal came, and its number could not be written down.
inline constexpr int kSignalNotRecorded = 98;
// The shell command of PARTEST_RUN failed.
inline constexpr int kCommandFailed = 99;
}  // namespace builder_status

}  // namespace parprep::testing
