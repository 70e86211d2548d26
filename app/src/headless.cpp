#include "headless.h"

#include <cstdio>
#include <string>

#include <sys/stat.h>

#include "quorlith/clamav.h"
#include "quorlith/loader.h"
#include "quorlith/runtime.h"
#include "quorlith/scan.h"
#include "quorlith/update.h"
#include "quorlith/util/json.h"
#include "quorlith/util/utf8.h"
#include "quorlith/util/version.h"

namespace quorlith_app {

namespace {

using quorlith::util::Json;

void print_line(const Json& value) {
  std::string line = quorlith::util::to_compact(value);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int failure(const std::string& message) {
  Json out = Json::object();
  out["ok"] = false;
  out["quorlith"] = std::string(quorlith::kVersion);
  out["error"] = quorlith::util::text(message);
  print_line(out);
  return 2;
}

}  // namespace

int scan_json(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return failure("give a file or folder to scan");
  for (const auto& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
      return failure(quorlith::util::lossy_utf8(path.native()) + " does not exist");
  }

  const std::filesystem::path home = quorlith::runtime::home();
  auto loaded = quorlith::loader::load(home, {});
  if (!loaded) return failure("the signatures did not load: " + loaded.error().chain());
  const auto& engines = loaded->engines;
  if (engines.empty()) return failure("no signatures on this computer yet: open Quorlith once so it can get them");

  quorlith::scan::ScanOptions options;
  options.skip = quorlith::scan::default_skips(home, paths);
  options.max_bytes = quorlith::scan::kMaxFileBytes;
  quorlith::scan::ScanReport report = quorlith::scan::scan_paths(engines, paths, options);

  Json signatures = Json::array();
  for (const auto& header : quorlith::update::installed(home / "db" / "clamav"))
    signatures.push_back(quorlith::clamav::to_json(header));

  Json out = Json::object();
  out["ok"] = true;
  out["quorlith"] = std::string(quorlith::kVersion);
  out["signatures"] = std::move(signatures);
  out["report"] = quorlith::scan::to_json(report);
  print_line(out);
  return report.infected > 0 ? 1 : 0;
}

}  // namespace quorlith_app
