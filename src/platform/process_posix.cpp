// The builder's process on POSIX systems: signal dispositions, posix_spawnp and waitid.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "command_line.h"
#include "platform/folder_guard.h"
#include "platform/interruptions_posix.h"
#include "platform/process.h"

// POSIX has the program declare environ; glibc declares it too, but only under _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace parprep::platform {

// ---- Signals of failed writes

namespace {

// The signals that this process ignores and that the builder gets back at their defaults.
sigset_t& SignalsResetForTheBuilder() {
  static sigset_t signals = [] {
    sigset_t empty;
    sigemptyset(&empty);
    return empty;
  }();
  return signals;
}

}  // namespace

void MakeFailedWritesReturnErrors() {
  for (const int signal : {SIGPIPE, SIGXFSZ}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    // A signal that the caller had ignored already stays ignored for the builder too (nohup).
    if (sigaction(signal, &ignore, &previous) == 0 && previous.sa_handler == SIG_DFL) {
      sigaddset(&SignalsResetForTheBuilder(), signal);
    }
  }
}

// ---- Interruptions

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

// ---- The builder's start and end

namespace {

// The builder starts with the signal dispositions and the signal mask that parprep itself was
// started with.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(const sigset_t& mask) {
    posix_spawnattr_init(&attributes_);
    posix_spawnattr_setsigdefault(&attributes_, &SignalsResetForTheBuilder());
    posix_spawnattr_setsigmask(&attributes_, &mask);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// The folder's guard goes to the builder, and nothing else that is open here: it is the one
// descriptor left open across the start, and only while the builder is being started.
class GuardHandedOn {
 public:
  explicit GuardHandedOn(const FolderGuard& guard) : fd_(static_cast<int>(guard.Held())) {
    if (fd_ >= 0) fcntl(fd_, F_SETFD, 0);
  }
  GuardHandedOn(const GuardHandedOn&) = delete;
  GuardHandedOn& operator=(const GuardHandedOn&) = delete;
  ~GuardHandedOn() {
    if (fd_ >= 0) fcntl(fd_, F_SETFD, FD_CLOEXEC);
  }

 private:
  int fd_;
};

// Starts the builder with the requests to end the run held back until its process id is known,
// so that none comes in between and misses it; one that came before is acted on by not starting
// it at all.
ProgramOutcome StartBuilder(const std::string& program, std::vector<char*>& argv,
                            const FolderGuard& guard, pid_t& child) {
  const sigset_t interruptions = InterruptionSignals();
  sigset_t callersMask;
  sigprocmask(SIG_BLOCK, &interruptions, &callersMask);
  ProgramOutcome outcome = ProgramOutcome::kInterruptedBeforeStart;
  if (interruptionRequest == 0) {
    const SpawnAttributes attributes(callersMask);
    const GuardHandedOn handedOn(guard);
    const bool started =
        posix_spawnp(&child, program.c_str(), nullptr, attributes.get(), argv.data(), environ) == 0;
    if (started) builderProcessId = child;
    outcome = started ? ProgramOutcome::kEnded : ProgramOutcome::kNotStarted;
  }
  sigprocmask(SIG_SETMASK, &callersMask, nullptr);
  return outcome;
}

// Waits until the builder has ended. It is reaped only once nothing will be sent to it any more:
// until then its process id cannot pass to another process.
void AwaitBuilder(pid_t child) {
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  builderProcessId = 0;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ProgramOutcome RunProgramToEnd(const std::string& program, const std::string& argumentLine,
                               const FolderGuard& guard) {
  std::vector<std::string> arguments = SplitArguments(argumentLine);
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t child = 0;
  const ProgramOutcome outcome = StartBuilder(program, argv, guard, child);
  if (outcome == ProgramOutcome::kEnded) AwaitBuilder(child);
  return outcome;
}

}  // namespace parprep::platform
