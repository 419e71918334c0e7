// Writes a text of exactly SIZE bytes to standard output: printable lines of varying length, each
// ended by CR LF ("crlf") or by LF alone ("lf"). A fixed pseudo-random sequence drives it, so that
// every run of the benchmark converts the same bytes. No Ctrl-Z is ever written, since parprep
// would stop there.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class Sequence {
 public:
  std::uint32_t Next(std::uint32_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33) % bound;
  }

 private:
  std::uint64_t state_ = 20240601;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "crlf") != 0 && std::strcmp(argv[2], "lf") != 0)) {
    std::fprintf(stderr, "usage: make_text SIZE crlf|lf\n");
    return 2;
  }
  const unsigned long long size = std::strtoull(argv[1], nullptr, 10);
  const std::string lineBreak = std::strcmp(argv[2], "crlf") == 0 ? "\r\n" : "\n";
  Sequence sequence;
  std::string chunk;
  unsigned long long made = 0;
  while (made < size) {
    const unsigned long long left = size - made;
    unsigned long long length = sequence.Next(120);
    // When no further line would fit, this one takes what is left, so the text ends in a break.
    if (length + 2 * lineBreak.size() > left) {
      length = left > lineBreak.size() ? left - lineBreak.size() : 0;
    }
    for (unsigned long long i = 0; i < length; ++i) {
      chunk += static_cast<char>(' ' + sequence.Next(95));
    }
    chunk += lineBreak;
    made += length + lineBreak.size();
    if (made > size) {
      chunk.resize(chunk.size() - (made - size));
      made = size;
    }
    if (chunk.size() >= 65536 || made == size) {
      if (std::fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size()) return 1;
      chunk.clear();
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
