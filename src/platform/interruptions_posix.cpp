// Interruptions on POSIX systems: the signals that ask a program to end, caught and noted.
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "platform/interruptions.h"
#include "platform/interruptions_posix.h"

namespace parprep::platform {
namespace {

// The first request to end the run, as its signal number (0: none came), and the builder's
// process id while it may still be told of one (0: none). Written by the signal handler.
volatile std::sig_atomic_t interruptionRequest = 0;
volatile std::sig_atomic_t builderProcessId = 0;

// Interrupt and quit reach the builder from the terminal as they reach us, since it is in our
// process group; terminate and hang-up are sent to us alone, and are passed on.
extern "C" void NoteInterruption(int signal) {
  const int savedErrno = errno;
  if (interruptionRequest == 0) interruptionRequest = signal;
  DivertBlockingOutputs();
  if ((signal == SIGTERM || signal == SIGHUP) && builderProcessId != 0) {
    kill(builderProcessId, signal);
  }
  errno = savedErrno;
}

constexpr std::array<int, 4> kInterruptions = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

}  // namespace

// While the run works, a request to end it does not end it at once: it stops at the next piece of
// the conversion, or waits for the builder as system(3) does, and ends by the request afterwards
// (EndIfInterrupted). A signal that the caller had ignored stays ignored, by us and by the
// builder; the others are caught, and so come back to their defaults in the builder.
void DeferInterruptions() {
  struct sigaction note {};
  note.sa_handler = NoteInterruption;
  note.sa_flags = SA_RESTART;
  sigfillset(&note.sa_mask);
  for (const int signal : kInterruptions) {
    struct sigaction previous {};
    if (sigaction(signal, &note, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      sigaction(signal, &previous, nullptr);
    }
  }
}

sigset_t InterruptionSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : kInterruptions) sigaddset(&signals, signal);
  return signals;
}

void PassEndRequestsTo(pid_t builder) { builderProcessId = builder; }

bool InterruptionRequested() { return interruptionRequest != 0; }

void EndIfInterrupted() {
  const int signal = interruptionRequest;
  if (signal == 0) return;
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(signal, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}

}  // namespace parprep::platform
