// The rule-package licence filter and its compile loop over arbitrary text.
#include <cstdint>
#include <string_view>

#include "quorlith/peers/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto filtered = quorlith::rules::filter(text, {});
  // What the filter keeps is a part of what it was given.
  if (filtered.text.size() > text.size()) __builtin_trap();
  // The loop leaves rules out until the rest compiles; whatever it returns must hold together.
  if (auto compiled = quorlith::rules::compile_filtered(text)) {
    const auto& [f, not_compiling] = *compiled;
    if (f.text.size() > text.size()) __builtin_trap();
    if (f.kept.size() + f.dropped_no_license + f.dropped_other_license + not_compiling > f.rules_in_package)
      __builtin_trap();
  }
  return 0;
}
