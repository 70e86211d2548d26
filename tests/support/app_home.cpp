#include "app_home.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/scan.h"
#include "quorlith/layout.h"
#include "quorlith/util/digest.h"

namespace quorlith::test {

void flag_by_hash(const std::filesystem::path& home, std::string_view bytes, std::string_view name) {
  write(layout::hashes_dir(home) / "list.txt", util::sha256_hex(bytes) + " " + std::string(name) + "\n");
}

std::shared_ptr<quorlith_app::jobs::App> loaded_app(const std::filesystem::path& home, std::string_view bytes) {
  flag_by_hash(home, bytes, "Evil.Listed");
  auto app = quorlith_app::jobs::App::open(home);
  app->load_now();
  return app;
}

util::Json wait_for_scan_end(quorlith_app::jobs::App& app) {
  for (int i = 0; i < 1200; ++i) {
    util::Json status = quorlith_app::scan_status(app);
    if (!status["running"].get<bool>()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the scan did not end";
  return quorlith_app::scan_status(app);
}

}  // namespace quorlith::test
