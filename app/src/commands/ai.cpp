#include "commands/ai.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "jobs/ai_job.h"
#include "jobs/last_report.h"
#include "quorlith/explain.h"
#include "quorlith/models.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/thread.h"

namespace quorlith_app {

using jobs::AiSlot;
using jobs::App;
using quorlith::Error;
using quorlith::runtime::Runtime;
using quorlith::util::Json;

namespace {

// Runs `work` on a detached job thread that ends the claimed job with its outcome. When no
// thread can be made, the slot is put back as it was before the claim (`before`).
template <class Work>
Answer run_job(const std::shared_ptr<App>& app, jobs::AiSlot before, Work work) {
  auto launched = quorlith::util::start_thread(
      [app, work = std::move(work)]() mutable {
        auto done = work(*app);
        app->ai->end(done ? std::nullopt : std::optional<Error>(std::move(done.error())));
      },
      [app](std::string_view what) { app->ai->end(Error(std::string(what))); });
  if (!launched) {
    // No thread: the slot is as it was before the claim, and the next start runs.
    app->ai->slot->with([&](jobs::AiSlot& job) { job = std::move(before); });
    return std::unexpected(err(launched.error().context("starting the model job")));
  }
  return Json(nullptr);
}

}  // namespace

Answer ai_start(const std::shared_ptr<App>& app) {
  auto claimed = app->ai->begin(jobs::kAiStarting);
  if (!claimed) return std::unexpected(err(claimed.error()));
  return run_job(app, std::move(*claimed), [](App& a) -> quorlith::Result<void> {
    auto runtime = a.ai->ensure_runtime();
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    return {};
  });
}

Answer ai_stop(App& app) {
  auto stopped = app.ai->runtime().stop();
  if (!stopped) return std::unexpected(stopped.error().chain());
  app.ai->slot->with([](AiSlot& job) { job.started_runtime = false; });
  return Json(nullptr);
}

Answer ai_get_model(const std::shared_ptr<App>& app, const std::string& model, bool copy) {
  const auto catalog = quorlith::models::catalog();
  const bool listed = std::any_of(catalog.models.begin(), catalog.models.end(),
                                  [&](const quorlith::models::Model& m) { return m.name == model; });
  if (!listed) return std::unexpected(fmt::format("{} is not in our list", model));
  auto claimed = app->ai->begin(copy ? jobs::kAiCopying : jobs::kAiDownloading);
  if (!claimed) return std::unexpected(err(claimed.error()));
  return run_job(app, std::move(*claimed), [model, copy](App& a) -> quorlith::Result<void> {
    if (copy) {
      auto copied = a.ai->runtime().adopt(model);
      if (!copied) return std::unexpected(std::move(copied.error()));
      return {};
    }
    // A runtime that will not start is left for the download itself to report.
    auto started = a.ai->ensure_runtime();
    Runtime runtime = started ? std::move(*started) : a.ai->runtime();
    auto slot = a.ai->slot;
    return runtime.pull_with_progress(model, [slot](uint64_t completed, uint64_t total) {
      slot->with([&](AiSlot& job) {
        job.done = completed;
        job.total = total;
      });
    });
  });
}

Answer ai_explain(const std::shared_ptr<App>& app, const std::string& path) {
  using Found = std::expected<quorlith::scan::FileResult, std::string>;
  Found entry = app->last_report->with([&](const std::optional<quorlith::scan::ScanReport>& report) -> Found {
    if (!report) return std::unexpected(std::string("no scan report"));
    for (const auto& r : report->results)
      if (!r.detections.empty() && quorlith::util::same_path(r.path.native(), path)) return r;
    return std::unexpected(fmt::format("{} has no detection in the last scan", path));
  });
  if (!entry) return std::unexpected(entry.error());
  auto model = app->ai->explain_model();
  if (!model) return std::unexpected(std::string("no local model yet: get one on the MODELS screen"));
  auto claimed = app->ai->begin(jobs::kAiExplaining);
  if (!claimed) return std::unexpected(claimed.error().chain());
  return run_job(app, std::move(*claimed),
                 [entry = std::move(*entry), model = std::move(*model)](App& a) -> quorlith::Result<void> {
                   const std::string key = quorlith::util::path_text(entry.path);
                   auto runtime = a.ai->ensure_runtime();
                   if (!runtime) return std::unexpected(std::move(runtime.error()));
                   quorlith::scan::ScanReport one;
                   one.tool.clear();
                   one.version.clear();
                   one.results = {entry};
                   one.files_scanned = 1;
                   one.infected = 1;
                   const auto began = std::chrono::steady_clock::now();
                   const std::string prompt = quorlith::explain::build_prompt(one, 1);
                   auto answer = runtime->chat(model, jobs::kExplainSystem, prompt);
                   if (!answer) return std::unexpected(std::move(answer.error()));
                   auto guarded = quorlith::explain::guard(*answer, one);
                   a.ai->slot->with([&](AiSlot& job) {
                     Json record = Json::object();
                     record["text"] = std::move(guarded.text);
                     record["model"] = model;
                     record["seconds"] =
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                     record["banner"] = jobs::kAdviceBanner;
                     job.explained[key] = std::move(record);
                   });
                   return {};
                 });
}

Json ai_status(App& app) {
  // Only the copy happens under the job lock: the model choice reads the disk (and, the first
  // time, probes the hardware), and the job threads must not wait for that.
  Json out = app.ai->slot->with([&](const AiSlot& job) {
    Json explained = Json::object();
    for (const auto& [key, record] : job.explained) explained[key] = record;
    Json copy = Json::object();
    copy["busy"] = job.busy ? Json(*job.busy) : Json(nullptr);
    copy["done"] = job.done;
    copy["total"] = job.total;
    copy["error"] = job.error ? Json(*job.error) : Json(nullptr);
    copy["explained"] = std::move(explained);
    return copy;
  });
  auto model = app.ai->explain_model();
  out["model"] = model ? Json(*model) : Json(nullptr);
  out["runtime_found"] = Runtime::find_binary().path.has_value();
  return out;
}

Json models(App& app) { return app.ai->models(); }

}  // namespace quorlith_app
