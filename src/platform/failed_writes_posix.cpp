// What a failed write does on POSIX systems: SIGPIPE and SIGXFSZ are ignored, so that the write
// fails with EPIPE or EFBIG instead.
#include "platform/failed_writes.h"

#include <csignal>
#include <initializer_list>

#include "platform/failed_writes_posix.h"

namespace parprep::platform {
namespace {

sigset_t& ResetForTheBuilder() {
  static sigset_t signals = [] {
    sigset_t empty;
    sigemptyset(&empty);
    return empty;
  }();
  return signals;
}

}  // namespace

const sigset_t& SignalsResetForTheBuilder() { return ResetForTheBuilder(); }

void MakeFailedWritesReturnErrors() {
  for (const int signal : {SIGPIPE, SIGXFSZ}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    // A signal that the caller had ignored already stays ignored for the builder too (nohup).
    if (sigaction(signal, &ignore, &previous) == 0 && previous.sa_handler == SIG_DFL) {
      sigaddset(&ResetForTheBuilder(), signal);
    }
  }
}

}  // namespace parprep::platform
