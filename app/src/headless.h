#pragma once

#include <span>

namespace quorlith_app {

// The headless scan behind "--scan-json": loads the signatures of the data home, scans the
// paths, prints one line of compact JSON on standard output and returns the exit status:
// 0 nothing found, 1 at least one file with a detection, 2 failure (an internal one included,
// with its failure line) or a line that could not be written in full. Writes no file of the
// application (only the signature index may be built).
// `paths` are the arguments after "--scan-json", taken as raw bytes.
int scan_json(std::span<char* const> paths);

// Makes sure the headless scan ends with its line even where the C++ runtime gives up (no memory
// left even to throw, an exception that nothing catches): then the failure line is written
// without allocating and the status is 2. Called first, before anything allocates.
void guard_scan_json_line();

}  // namespace quorlith_app
