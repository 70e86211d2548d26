// What a command hands back to the page: one JSON value, or one error text.
#pragma once

#include <expected>
#include <string>

#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith_app {

using Answer = std::expected<quorlith::util::Json, std::string>;

// The text a command answers for an error: its outermost message, without its causes.
inline std::string err(const quorlith::Error& error) { return error.message(); }

}  // namespace quorlith_app
