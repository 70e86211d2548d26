// The rule-package licence filter over arbitrary text.
#include <cstdint>
#include <string_view>

#include "quorlith/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto filtered = quorlith::rules::filter(text, {});
  // What the filter keeps is a part of what it was given.
  if (filtered.text.size() > text.size()) __builtin_trap();
  return 0;
}
