// Hash-list line readers (both ClamAV layouts and the plain lists), then a lookup.
#include <cstdint>
#include <string_view>

#include "quorlith/signatures/hashdb.h"
#include "quorlith/signatures/hashes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quorlith::hashdb::HashSet3 set;
  set.load_clamav_text(text, "fuzz.hdb", 0);
  set.load_clamav_text(text, "fuzz.mdb", 1);
  set.load_plain_lines(text, "fuzz.txt", "HashList.Match");
  (void)set.lookup(quorlith::hashes::FileDigests::of(text));
  return 0;
}
