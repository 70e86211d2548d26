#pragma once

namespace quorlith_app {

// Scans the given paths without a window, prints one line of JSON, returns the exit status.
int headless_scan(int count, char** paths);

}  // namespace quorlith_app
