// The streaming line-break conversion against the plain line-buffered model, fed in pieces whose
// sizes the input chooses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "convert.h"
#include "reference_conversion.h"

namespace {

class StringSink final : public parprep::ByteSink {
 public:
  void Put(const char* bytes, std::size_t size) override { text.append(bytes, size); }
  std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pieceSize = data[0] % 130 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  StringSink sink;
  parprep::LineBreakConverter converter(sink);
  const std::string_view beforeCtrlZ = input.substr(0, input.find('\x1a'));
  for (std::size_t at = 0; at < beforeCtrlZ.size(); at += pieceSize) {
    const std::string_view piece = beforeCtrlZ.substr(at, pieceSize);
    converter.Feed(piece.data(), piece.size());
  }
  converter.Finish();
  if (sink.text != parprep::testing::ReferenceConversion(input)) std::abort();
  return 0;
}
