// Entry point: "--scan-json PATH…" runs a headless scan; anything else starts the desktop app.
// Built twice: as quorlith-desktop with the window shell, and as quorlith without it, which
// hands the desktop over to quorlith-desktop in its own folder.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <span>
#include <string_view>

#include <unistd.h>

#include "headless.h"
#ifdef QUORLITH_WITH_SHELL
#include <curl/curl.h>

#include "shell/desktop.h"
#endif

namespace {

#ifndef QUORLITH_WITH_SHELL
// Replaces this process with the desktop program beside this one, with the same arguments;
// returns only when that fails.
int run_desktop_program(char** argv) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "quorlith: cannot find the desktop program: %s\n", ec.message().c_str());
    return 101;
  }
  const auto desktop = self.parent_path() / "quorlith-desktop";
  ::execv(desktop.c_str(), argv);
  std::fprintf(stderr, "quorlith: cannot start %s: %s\n", desktop.c_str(), std::strerror(errno));
  return 101;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  try {
    // Only the first argument chooses, byte for byte; the paths are taken as raw bytes.
    if (argc >= 2 && std::string_view(argv[1]) == "--scan-json") {
      quorlith_app::guard_scan_json_line();
      // A headless scan makes no request, so quorlith links no HTTP library (loading libcurl and
      // the libraries it needs took 10 ms of every start).
      return quorlith_app::scan_json(std::span<char* const>(argv + 2, argv + argc));
    }
#ifdef QUORLITH_WITH_SHELL
    // Before any thread exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return quorlith_app::shell::run_desktop({.files = &quorlith_app::page::ui_files()});
#else
    return run_desktop_program(argv);
#endif
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorlith: %s\n", e.what());
    return 101;
  }
}
