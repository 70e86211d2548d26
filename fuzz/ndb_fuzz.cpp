// Body-signature lines and matching: the input's first line is read as signature lines
// (separated by ';'), the rest is the buffer they are matched against.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorlith/ndb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string lines(input.substr(0, nl));
  std::replace(lines.begin(), lines.end(), ';', '\n');
  std::string_view buffer = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  quorlith::ndb::BodySigs sigs;
  sigs.load_text(lines, {}, "fuzz.ndb");
  sigs.finish();
  (void)sigs.scan(buffer);
  return 0;
}
