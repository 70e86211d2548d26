// The vault record reader over arbitrary text. A record it accepts must write back and read
// the same; the content scrambler must undo itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "quorlith/quarantine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace q = quorlith::quarantine;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto item = q::read_record(text)) {
    // The path is handed to the system as a C string: a NUL would make it name another file.
    if (item->original_path.native().find('\0') != std::string::npos) __builtin_trap();
    if (auto bytes = q::write_record(*item)) {
      auto again = q::read_record(*bytes);
      if (!again || !(*again == *item)) __builtin_trap();
    }
    (void)q::valid_id(item->id);
  }
  std::string scrambled(text);
  std::string_view id = text.substr(0, std::min<size_t>(text.size(), 24));
  q::keystream(id, scrambled);
  q::keystream(id, scrambled);
  if (scrambled != text) __builtin_trap();
  return 0;
}
