// Entry point: "--scan-json PATH…" runs a headless scan; anything else starts the desktop app.
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "headless.h"
#include "shell/desktop.h"

int main(int argc, char** argv) {
  // Before any thread exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    // Only the first argument chooses, byte for byte; the paths are taken as raw bytes.
    if (argc >= 2 && std::string_view(argv[1]) == "--scan-json")
      return quorlith_app::scan_json(std::vector<std::filesystem::path>(argv + 2, argv + argc));
    return quorlith_app::shell::run_desktop({.files = &quorlith_app::page::ui_files()});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorlith: %s\n", e.what());
    return 101;
  }
}
