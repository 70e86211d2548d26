// The local-model job slot: one piece of model work at a time (runtime start, model download
// or copy, an explanation), its progress, its last failure and the explanations made so far.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quorlith/util/json.h"

namespace quorlith_app::jobs {

inline constexpr std::string_view kAiStarting = "starting the runtime";
inline constexpr std::string_view kAiDownloading = "downloading the model";
inline constexpr std::string_view kAiCopying = "copying the model";
inline constexpr std::string_view kAiExplaining = "explaining";

inline constexpr std::string_view kAdviceBanner =
    "AI ADVICE \u2014 written by a local model from the detection names above. It is not a verdict and nothing "
    "acts on it.";

// The system message of every explanation request.
extern const std::string_view kExplainSystem;

struct AiJob {
  std::optional<std::string> busy;   // what the running job does; none while idle
  std::optional<std::string> error;  // the whole chain of the last failed job
  uint64_t done = 0;                 // counts of the running download's latest progress line
  uint64_t total = 0;
  std::map<std::string, quorlith::util::Json> explained;  // path text → explanation record
  bool started_runtime = false;  // the runtime that runs now was started by this program
};

}  // namespace quorlith_app::jobs
