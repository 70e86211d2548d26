/*
 * Prepares an application on a data home that lists one known hash, and lets a test stop its scan
 * at a fixed point. The hash list is written first, then the App is opened and loads it. HeldScan
 * installs a checkpoint that parks the scan's thread on a shared gate; release() opens the gate,
 * then polls the status until no scan runs.
 */
#include "app_home.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/scan.h"
#include "jobs/scan_job.h"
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
  // 1200 polls 50 ms apart give the scan at least 60 seconds before a failure is recorded.
  for (int i = 0; i < 1200; ++i) {
    util::Json status = quorlith_app::scan_status(app);
    if (!status["running"].get<bool>()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the scan did not end";
  return quorlith_app::scan_status(app);
}

struct HeldScan::Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool open = false;
};

HeldScan::HeldScan(const std::shared_ptr<quorlith_app::jobs::App>& app, quorlith_app::jobs::ScanRequest request)
    : app_(app), gate_(std::make_shared<Gate>()) {
  // The callback holds the gate by its own shared pointer, as it stays on the App after the
  // HeldScan is gone; the open flag is never reset, so a later scan passes straight through.
  app_->checkpoint = [gate = gate_](std::string_view point) {
    if (point != quorlith_app::jobs::kPointFilesScanned) return;
    std::unique_lock lock(gate->mutex);
    gate->held = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
  };
  if (auto started = app_->scan->start(request); !started) {
    // A constructor that throws gets no destructor call, so the gate is opened here.
    gate_->open = true;
    throw std::runtime_error("the held scan did not start: " + started.error().chain());
  }
  std::unique_lock lock(gate_->mutex);
  if (!gate_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate_->held; }))
    ADD_FAILURE() << "the held scan did not reach the end of its file scan";
}

util::Json HeldScan::release() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->open = true;
  }
  gate_->changed.notify_all();
  released_ = true;
  return wait_for_scan_end(*app_);
}

HeldScan::~HeldScan() {
  if (!released_) release();
}

}  // namespace quorlith::test
