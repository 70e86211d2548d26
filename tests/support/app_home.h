// Fixtures of the application's tests: a home folder of our own, data homes with a hash list,
// and the application opened on them as the start-up does.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "jobs/app.h"
#include "jobs/scan_job.h"
#include "quorlith/util/json.h"
#include "support.h"

namespace quorlith::test {

// A temporary folder whose "user" folder is the home folder (HOME) while the value lives; data
// homes go beside it.
struct UserHome {
  TempDir dir;
  ScopedEnv home_env{"HOME", (dir.path() / "user").string()};
};

// Adds "list.txt" to the data home's hash lists: `bytes` by their SHA-256, named `name`.
void flag_by_hash(const std::filesystem::path& home, std::string_view bytes, std::string_view name);

// Flags `bytes` as "Evil.Listed", opens the application on `home` and loads its signatures.
std::shared_ptr<quorlith_app::jobs::App> loaded_app(const std::filesystem::path& home, std::string_view bytes);

// Polls the scan status until no scan runs (a generous bound, never a timing assertion) and
// answers it; a scan that does not end is a test failure.
util::Json wait_for_scan_end(quorlith_app::jobs::App& app);

// A scan of `request` held on its thread once its files are scanned (the files-scanned
// checkpoint), so a test sees a scan that runs for as long as it needs; release() or the end of
// the value lets it go on and waits for its end. It takes the App's checkpoint: nothing else may
// set it while the scan is held.
class HeldScan {
 public:
  HeldScan(const std::shared_ptr<quorlith_app::jobs::App>& app, quorlith_app::jobs::ScanRequest request);
  ~HeldScan();
  HeldScan(const HeldScan&) = delete;
  HeldScan& operator=(const HeldScan&) = delete;

  // Lets the scan go on and waits for its end; answers the scan status then.
  util::Json release();

 private:
  struct Gate;
  std::shared_ptr<quorlith_app::jobs::App> app_;
  std::shared_ptr<Gate> gate_;
  bool released_ = false;
};

}  // namespace quorlith::test
