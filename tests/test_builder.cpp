// A par.exe for the end-to-end tests. It records what it was given in the current directory
// (par-args.bin: each argument and a NUL; par-line.txt: its command line after its own name;
// par-line-utf8.txt: the same in UTF-8 from the system's Unicode command line; par-work.bin: a
// copy of the work file) and, as its environment says, prints a line (PARTEST_PRINT), removes the
// work file (PARTEST_REMOVE_WORK), makes it read-only (PARTEST_READ_ONLY_WORK), runs a shell
// command (PARTEST_RUN), aborts (PARTEST_ABORT) or ends with a status (PARTEST_EXIT). With
// PARTEST_WAIT_FOR it first creates par-waiting, holding its own process id, and waits until the
// file that it names exists, and only then records. With PARTEST_IGNORE_INTERRUPTS it lets
// neither an interrupt, a quit nor a request to terminate end it; with PARTEST_INTERRUPTED_STATUS
// an interrupt ends it at once with that status. With PARTEST_RECORD_SIGNAL (POSIX) an interrupt,
// quit, terminate or hang-up that it does not ignore ends it at once with status 0, after it has
// written the signal's number into the file named. Its own exit statuses are named in
// helper_status.h.
#ifndef _WIN32
#include <fcntl.h>
#endif
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "helper_status.h"
#include "platform/console.h"
#include "unicode_command_line.h"

namespace {

const char* Setting(const char* name) { return std::getenv(name); }

// The status that an interrupt ends this program with, as Windows' own default handling of
// Ctrl-C ends a program with STATUS_CONTROL_C_EXIT (Wine's ends it with 0).
int interruptedStatus = 0;
extern "C" void EndAsInterrupted(int) { std::_Exit(interruptedStatus); }

#ifndef _WIN32
// The file that RecordSignalAndEnd writes the signal's number into. The handler calls only what a
// signal handler may call.
const char* signalRecord = nullptr;

extern "C" void RecordSignalAndEnd(int signal) {
  char text[2];  // signal numbers have two digits at most
  std::size_t length = 0;
  if (signal >= 10) text[length++] = static_cast<char>('0' + signal / 10);
  text[length++] = static_cast<char>('0' + signal % 10);
  const int fd = open(signalRecord, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool recorded = fd >= 0 && write(fd, text, length) == static_cast<ssize_t>(length);
  if (fd >= 0) close(fd);
  _exit(recorded ? 0 : parprep::testing::builder_status::kSignalNotRecorded);
}

void RecordInterruptions(const char* file) {
  signalRecord = file;
  struct sigaction record {};
  record.sa_handler = RecordSignalAndEnd;
  sigfillset(&record.sa_mask);
  for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaction(signal, &record, nullptr);
}
#endif

void Record(int argc, char** argv) {
  std::ofstream args("par-args.bin", std::ios::binary);
  for (int i = 1; i < argc; ++i) args << argv[i] << '\0';
  std::ofstream unicodeLine("par-line-utf8.txt", std::ios::binary);
  unicodeLine << parprep::testing::UnicodeArgumentText({argc, argv});
  std::ofstream line("par-line.txt", std::ios::binary);
  line << parprep::platform::ArgumentText({argc, argv});
  // Removed first, so that no copy of an earlier run's stands there when there is no work file.
  // Copied through streams: std::filesystem::copy_file fails where the file system keeps no
  // permission bits, as on FAT, since it gives the copy the original's.
  std::error_code ignored;
  std::filesystem::remove("par-work.bin", ignored);
  if (!std::filesystem::is_regular_file("WrkFile.tmp", ignored)) return;
  std::ifstream work("WrkFile.tmp", std::ios::binary);
  if (!work) return;
  std::ofstream copy("par-work.bin", std::ios::binary);
  if (work.peek() != std::ifstream::traits_type::eof()) copy << work.rdbuf();
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  if (const char* file = Setting("PARTEST_RECORD_SIGNAL")) RecordInterruptions(file);
#endif
  if (Setting("PARTEST_IGNORE_INTERRUPTS") != nullptr) {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
#ifdef SIGQUIT
    std::signal(SIGQUIT, SIG_IGN);
#endif
  }
  if (const char* status = Setting("PARTEST_INTERRUPTED_STATUS")) {
    interruptedStatus = std::atoi(status);
    std::signal(SIGINT, EndAsInterrupted);
  }
  if (const char* file = Setting("PARTEST_WAIT_FOR")) {
    // Whole before it appears under its name: a waiting test reads it at once.
    std::ofstream("par-waiting.part") << getpid();
    std::filesystem::rename("par-waiting.part", "par-waiting");
    while (!std::filesystem::exists(file)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Record(argc, argv);
  if (const char* text = Setting("PARTEST_PRINT")) {
    std::printf("%s\n", text);
    std::fflush(stdout);
  }
  if (Setting("PARTEST_REMOVE_WORK") != nullptr) std::filesystem::remove("WrkFile.tmp");
  if (Setting("PARTEST_READ_ONLY_WORK") != nullptr) {
    using std::filesystem::perms;
    std::filesystem::permissions("WrkFile.tmp",
                                 perms::owner_write | perms::group_write | perms::others_write,
                                 std::filesystem::perm_options::remove);
  }
  if (const char* command = Setting("PARTEST_RUN")) {
    if (std::system(command) != 0) return parprep::testing::builder_status::kCommandFailed;
  }
  if (Setting("PARTEST_ABORT") != nullptr) std::abort();
  if (const char* status = Setting("PARTEST_EXIT")) return std::atoi(status);
  return 0;
}
