// Entry point: "--scan-json PATH…" runs a headless scan; anything else starts the desktop app.
#include <cstdio>
#include <exception>
#include <string_view>

#include <curl/curl.h>

#include "headless.h"

int main(int argc, char** argv) {
  // Before any thread exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    if (argc >= 2 && std::string_view(argv[1]) == "--scan-json") return quorlith_app::headless_scan(argc - 2, argv + 2);
    std::fputs("quorlith: this build has no desktop window yet; use --scan-json PATH...\n", stderr);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorlith: %s\n", e.what());
    return 101;
  }
}
