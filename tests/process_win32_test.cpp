// The console's control events as the run takes them on Windows
// (src/platform/interruptions_win32.cpp) and the builder's start that they keep from happening.
// Wine cannot send Ctrl-Break to a console, so the handler is called here as the console would
// call it, each case in a process of its own: an interruption, once noted, stays for the process.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/console_control_win32.h"
#include "platform/folder_guard.h"
#include "platform/interruptions.h"
#include "platform/process.h"

namespace parprep {
namespace {

constexpr int kInterruptedStatus = static_cast<int>(STATUS_CONTROL_C_EXIT);
constexpr int kWrongAnswer = 3;

struct ControlEventCase {
  const char* name;
  DWORD event;
  bool interrupts;  // taken by the run (the handler says TRUE) and ending it as interrupted
  friend void PrintTo(const ControlEventCase& c, std::ostream* os) { *os << c.name; }
};

class ConsoleControlEvents : public ::testing::TestWithParam<ControlEventCase> {};

TEST_P(ConsoleControlEvents, InterruptTheRunOrAreLeftToTheNextHandler) {
  const ControlEventCase& c = GetParam();
  EXPECT_EXIT(
      {
        const BOOL handled = platform::NoteInterruption(c.event);
        if ((handled != FALSE) != c.interrupts) std::_Exit(kWrongAnswer);
        if (platform::InterruptionRequested() != c.interrupts) std::_Exit(kWrongAnswer);
        platform::EndIfInterrupted();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(c.interrupts ? kInterruptedStatus : 0), "");
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleControlEvents,
                         ::testing::Values(ControlEventCase{"ctrl_c", CTRL_C_EVENT, true},
                                           ControlEventCase{"ctrl_break", CTRL_BREAK_EVENT, true},
                                           ControlEventCase{"close", CTRL_CLOSE_EVENT, false},
                                           ControlEventCase{"logoff", CTRL_LOGOFF_EVENT, false},
                                           ControlEventCase{"shutdown", CTRL_SHUTDOWN_EVENT,
                                                            false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Ctrl-C or Ctrl-Break that comes once the conversion is done keeps the builder from starting.
TEST(BuilderStart, IsNotMadeAfterAnInterruption) {
  for (const DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
    EXPECT_EXIT(
        {
          platform::NoteInterruption(event);
          const platform::FolderGuard unclaimed;
          const platform::ProgramOutcome outcome =
              platform::RunProgramToEnd("parprep-test-no-such-program.exe", "", unclaimed);
          std::_Exit(outcome == platform::ProgramOutcome::kInterruptedBeforeStart ? 0
                                                                                  : kWrongAnswer);
        },
        ::testing::ExitedWithCode(0), "")
        << "event " << event;
  }
}

}  // namespace
}  // namespace parprep
