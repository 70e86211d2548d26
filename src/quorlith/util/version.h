#pragma once

#include <string_view>

namespace quorlith {

// The version text: reports, the headless output, the index fingerprint, the User-Agent.
inline constexpr std::string_view kVersion = "0.1.7";

}  // namespace quorlith
