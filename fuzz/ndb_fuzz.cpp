// Body-signature lines and matching: the input's first line is read as signature lines
// (separated by ';', at most 16 of them), the rest is the buffer they are matched against.
// scripts/fuzz gives this target a short time limit per input: no line may make compiling or
// matching costly.
#include <cstdint>
#include <string>
#include <string_view>

#include "quorlith/signatures/ndb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string lines(input.substr(0, nl));
  size_t count = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != ';') continue;
    if (++count == 16) {
      lines.resize(i);
      break;
    }
    lines[i] = '\n';
  }
  std::string_view buffer = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  quorlith::ndb::BodySigsBuilder builder;
  builder.load_text(lines, {}, "fuzz.ndb");
  (void)std::move(builder).finish().scan(buffer);
  return 0;
}
