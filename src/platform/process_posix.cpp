// The builder's process on POSIX systems: signal dispositions, posix_spawnp and waitid.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "platform/failed_writes_posix.h"
#include "platform/folder_guard.h"
#include "platform/interruptions.h"
#include "platform/interruptions_posix.h"
#include "platform/process.h"

// POSIX has the program declare environ; glibc declares it too, but only under _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace parprep::platform {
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

enum class Start : std::uint8_t { kStarted, kNotStarted, kInterruptedBeforeStart };

// Starts the builder with the requests to end the run held back until its process id is known,
// so that none comes in between and misses it; one that came before is acted on by not starting
// it at all. `child` is set once it has started.
Start StartBuilder(const std::string& program, std::vector<char*>& argv, const FolderGuard& guard,
                   pid_t& child) {
  const sigset_t interruptions = InterruptionSignals();
  sigset_t callersMask;
  sigprocmask(SIG_BLOCK, &interruptions, &callersMask);
  Start start = Start::kInterruptedBeforeStart;
  if (!InterruptionRequested()) {
    const SpawnAttributes attributes(callersMask);
    const GuardHandedOn handedOn(guard);
    const bool started =
        posix_spawnp(&child, program.c_str(), nullptr, attributes.get(), argv.data(), environ) == 0;
    if (started) PassEndRequestsTo(child);
    start = started ? Start::kStarted : Start::kNotStarted;
  }
  sigprocmask(SIG_SETMASK, &callersMask, nullptr);
  return start;
}

// Waits until the builder has ended. It is reaped only once nothing will be sent to it any more:
// until then its process id cannot pass to another process.
void AwaitBuilder(pid_t child) {
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  PassEndRequestsTo(0);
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
  switch (StartBuilder(program, argv, guard, child)) {
    case Start::kNotStarted:
      return ProgramOutcome::kNotStarted;
    case Start::kInterruptedBeforeStart:
      return ProgramOutcome::kInterruptedBeforeStart;
    case Start::kStarted:
      break;
  }
  AwaitBuilder(child);
  return ProgramOutcome::kEnded;
}

}  // namespace parprep::platform
