// The base-name scan against a second formulation of it: every space-hyphen that is not already
// inside a collected stretch opens one, which runs to the next full stop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "name_scan.h"

namespace {

std::string ModelBaseName(std::string_view line) {
  std::string name;
  std::size_t from = 1;
  while (from < line.size()) {
    const std::size_t opener = line.find(" -", from - 1);
    if (opener == std::string_view::npos) break;
    const std::size_t start = opener + 2;
    const std::size_t stop = std::min(line.find('.', start), line.size());
    name += line.substr(start, stop - start);
    from = stop + 1;
  }
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string name = parprep::ExtractBaseName(line);
  if (name.find('.') != std::string::npos) std::abort();
  if (name != ModelBaseName(line)) std::abort();
  return 0;
}
