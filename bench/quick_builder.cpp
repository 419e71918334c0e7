// The par.exe that the benchmark puts on the program search path. It ends at once, so that a
// timed run measures parprep and not a builder; PARBENCH_SLEEP_MS makes it sleep first, to show
// what parprep spends while it waits. Only the C library is used and it is linked statically, so
// that its own start-up time and memory stay far below parprep's.
#include <cstdlib>
#include <ctime>

int main() {
  const char* sleepMs = std::getenv("PARBENCH_SLEEP_MS");
  if (sleepMs == nullptr) return 0;
  const long ms = std::strtol(sleepMs, nullptr, 10);
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
  return 0;
}
