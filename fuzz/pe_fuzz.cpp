// PE section reader over arbitrary bytes.
#include <cstdint>
#include <string_view>

#include "quorlith/pe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buffer(reinterpret_cast<const char*>(data), size);
  if (auto sections = quorlith::pe::sections(buffer)) {
    for (const auto& s : *sections) {
      // Every section must lie inside the buffer.
      if (s.data.data() < buffer.data() || s.data.data() + s.data.size() > buffer.data() + buffer.size())
        __builtin_trap();
    }
  }
  return 0;
}
