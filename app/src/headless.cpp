#include "headless.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "quorlith/layout.h"
#include "quorlith/model/runtime.h"
#include "quorlith/scan/loader.h"
#include "quorlith/scan/scan.h"
#include "quorlith/signatures/clamav.h"
#include "quorlith/util/json.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/utf8.h"
#include "quorlith/util/version.h"

namespace quorlith_app {

namespace {

using quorlith::util::Json;

constexpr int kFailed = 2;

// Set once a line is on its way out: a second one would break the one-line answer.
std::atomic<bool> line_started{false};

// The line whole on standard output; false when it could not be written in full (a closed or
// full output), for then the caller never got the answer.
bool print_line(const Json& value) {
  std::string line = quorlith::util::to_compact(value);
  line.push_back('\n');
  line_started.store(true);
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  return std::fflush(stdout) == 0 && written;
}

// The failure line for an end in std::terminate, made before anything else allocates.
char last_words[256];
size_t last_words_size = 0;

[[noreturn]] void end_with_last_words() {
  if (!line_started.load() && last_words_size > 0) {
    for (size_t done = 0; done < last_words_size;) {
      const ssize_t n = ::write(1, last_words + done, last_words_size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ::_exit(kFailed);
}

// Under an address-space limit (`ulimit -v`) a thread that cannot be made fails inside the pool,
// where no caller can catch it, and the program aborts, before its line or after it; the room
// left for a thread is known only when the pool wants one. So there the scan runs on this thread
// alone, and malloc keeps one heap for all threads (else it takes 64 MB of the limit for each):
// running out of room is then an allocation that fails, which ends in the error line. Called
// before any thread exists.
void fit_an_address_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  ::mallopt(M_ARENA_MAX, 1);
  // Never destroyed: when it goes, the pool starts the threads it held back, at exit too.
  static const auto* one = new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1);
  (void)one;
}

int failure(const std::string& message) {
  Json out = Json::object();
  out["ok"] = false;
  out["quorlith"] = std::string(quorlith::kVersion);
  out["error"] = quorlith::util::text(message);
  (void)print_line(out);
  return kFailed;
}

// The standard descriptors: a closed input or error output is taken by /dev/null, so no file
// the scan opens can get their number and receive stray bytes. False when the output is closed.
bool standard_descriptors_open() {
  for (int fd : {0, 2}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);  // takes the lowest free number: this one
    if (null >= 0 && null != fd) ::close(null);
  }
  return ::fcntl(1, F_GETFD) != -1 || errno != EBADF;
}

// A load that found no signature: a scan then would check nothing and report clean, so it is
// refused. Where signatures go is said on standard error, for someone who fills the folders.
int no_signatures(const std::filesystem::path& home) {
  using namespace quorlith;
  std::fprintf(stderr, "warning: put ClamAV databases in %s, YARA rules in %s or hash lists in %s\n",
               util::path_text(layout::clamav_dir(home)).c_str(), util::path_text(layout::yara_dir(home)).c_str(),
               util::path_text(layout::hashes_dir(home)).c_str());
  return failure("no signatures on this computer yet: open Quorlith once so it can get them");
}

int scan(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return failure("give a file or folder to scan");
  for (const auto& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return failure(quorlith::util::path_text(path) + " does not exist");
  }

  const std::filesystem::path home = quorlith::runtime::home();
  quorlith::scan::ScanOptions options;
  options.skip = quorlith::scan::default_skips(home);
  options.max_bytes = quorlith::scan::kMaxFileBytes;
  // The folders are walked while the signatures load: both mostly wait on the file system.
  quorlith::scan::ScanControl control;
  auto walk = [&] { return quorlith::scan::walk(paths, options.skip, control); };
  std::future<quorlith::scan::Walk> listing;
  try {
    listing = std::async(std::launch::async, walk);
  } catch (const std::system_error&) {
    // No thread to spare: the walk comes after the load.
  }
  auto loaded = quorlith::loader::load(home, {});
  // An answer that is an error needs no list: the walk stops at once, and the future waits for
  // that as it goes out of scope.
  if (!loaded || loaded->engines.empty()) control.cancel.store(true);
  if (!loaded) return failure("the signatures did not load: " + loaded.error().chain());
  // What did not load is said on standard error, so the output line stays the one answer.
  for (const auto& warning : loaded->warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
  const auto& engines = loaded->engines;
  if (engines.empty()) return no_signatures(home);
  quorlith::scan::Walk listed = listing.valid() ? listing.get() : walk();

  quorlith::scan::ScanReport report = quorlith::scan::scan_walked(engines, std::move(listed), options, control);

  Json out = Json::object();
  out["ok"] = true;
  out["quorlith"] = std::string(quorlith::kVersion);
  out["signatures"] = quorlith::clamav::to_json(engines.containers());
  out["report"] = quorlith::scan::to_json(report);
  if (!print_line(out)) return kFailed;
  return report.infected > 0 ? 1 : 0;
}

}  // namespace

void guard_scan_json_line() {
  const int n = std::snprintf(last_words, sizeof last_words,
                              "{\"ok\":false,\"quorlith\":\"%.*s\",\"error\":\"the scan failed: the program "
                              "could not go on (no memory left, or an internal fault)\"}\n",
                              static_cast<int>(quorlith::kVersion.size()), quorlith::kVersion.data());
  last_words_size = n > 0 && static_cast<size_t>(n) < sizeof last_words ? static_cast<size_t>(n) : 0;
  std::set_terminate(end_with_last_words);
}

int scan_json(std::span<char* const> paths) {
  if (!standard_descriptors_open()) return kFailed;
  // A reader that went away gives a write error and status 2, not a silent death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Under a tight address-space limit even the first allocations can fail: they too end in the
  // failure line.
  try {
    fit_an_address_limit();
    return scan(std::vector<std::filesystem::path>(paths.begin(), paths.end()));
  } catch (const std::exception& e) {
    return failure(fmt::format("the scan failed: {}", e.what()));
  }
}

}  // namespace quorlith_app
