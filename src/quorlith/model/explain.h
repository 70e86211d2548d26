// The question put to the local model about a scan's detections, and the guard that keeps the
// model from clearing a detected file. An explanation is advice: it never changes a verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorlith/scan/report.h"

namespace quorlith::explain {

// Claims that a file is safe (case-insensitive, verbose syntax).
extern const std::string_view SAFE_CLAIM;
// Advice that says "safe" or "false alarm" without claiming anything about the file.
extern const std::string_view SAFE_ADVICE;

// EICAR, ClamAV's test files and our own test file: names a model may call harmless.
bool is_test_signature(std::string_view name);

// The user message: up to `limit` files with detections (path, size, sha256, each detection's
// engine and name) as indented JSON inside the fixed request text.
std::string build_prompt(const scan::ScanReport& report, size_t limit);

struct Guarded {
  std::string text;
  uint64_t removed = 0;  // sentences dropped
};

// Drops every sentence of `answer` that calls the file safe and appends a notice; the answer
// comes back unchanged when nothing is dropped or every detection is a test signature.
Guarded guard(std::string_view answer, const scan::ScanReport& report);

}  // namespace quorlith::explain
