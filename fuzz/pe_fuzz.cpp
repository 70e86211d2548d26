// PE section reader over arbitrary bytes, and the section lookup a scan makes with it: every
// section of the whole file is read and digested.
#include <cstdint>
#include <string_view>
#include <utility>

#include "quorlith/signatures/clamav.h"
#include "quorlith/signatures/pe.h"

namespace {

// A section store with one entry of each digest kind, so the lookup hashes every section.
const quorlith::clamav::ClamDb& section_db() {
  static const quorlith::clamav::ClamDb db = [] {
    quorlith::clamav::ClamDbBuilder d;
    d.load_member("fuzz.mdb", "4:00000000000000000000000000000000:Md5.Sig\n", false);
    d.load_member("fuzz.mdb", "4:0000000000000000000000000000000000000000:Sha1.Sig\n", false);
    d.load_member("fuzz.msb", "4:0000000000000000000000000000000000000000000000000000000000000000:Sha256.Sig\n", false);
    return std::move(d).finish();
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buffer(reinterpret_cast<const char*>(data), size);
  if (auto sections = quorlith::pe::sections(buffer)) {
    for (const auto& s : *sections) {
      // Every section must lie inside the buffer.
      if (s.data.data() < buffer.data() || s.data.data() + s.data.size() > buffer.data() + buffer.size())
        __builtin_trap();
      if (s.size != s.data.size()) __builtin_trap();
    }
  }
  (void)section_db().scan_sections(buffer);
  return 0;
}
