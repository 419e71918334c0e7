// Runs a command with its standard output thrown away and prints the processor time that it and
// the children it waited for used, in microseconds: "USER SYSTEM". /usr/bin/time shows the same
// figures only to the hundredth of a second, too coarse for a target of a few milliseconds.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

long long Microseconds(const timeval& t) { return t.tv_sec * 1000000LL + t.tv_usec; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cpu_time COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    const int nothing = open("/dev/null", O_WRONLY);
    if (nothing >= 0) dup2(nothing, STDOUT_FILENO);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cpu_time: %s did not end normally\n", argv[1]);
    return 1;
  }
  std::printf("%lld %lld\n", Microseconds(usage.ru_utime), Microseconds(usage.ru_stime));
  return 0;
}
