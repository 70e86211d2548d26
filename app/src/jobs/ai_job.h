// The local-model job: one piece of model work at a time (runtime start, model download or
// copy, an explanation), its progress, its last failure and the explanations made so far,
// and the model runtime of the data home.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/app.h"
#include "jobs/guarded.h"
#include "quorlith/model/runtime.h"
#include "quorlith/scan/report.h"
#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith_app::jobs {

inline constexpr std::string_view kAiStarting = "starting the runtime";
inline constexpr std::string_view kAiDownloading = "downloading the model";
inline constexpr std::string_view kAiCopying = "copying the model";
inline constexpr std::string_view kAiExplaining = "explaining";

inline constexpr std::string_view kAdviceBanner =
    "AI ADVICE \u2014 written by a local model from the detection names above. It is not a verdict and nothing "
    "acts on it.";

// The system message of every explanation request.
extern const std::string_view kExplainSystem;

class AiJob {
 public:
  explicit AiJob(App& app);

  // The model work, each on a job thread of its own after claiming the job (refused with "the
  // local model is busy: {}" while another runs); its failure becomes the job's error. When no
  // thread can be made the job is left as it was before the claim.
  // Starts the runtime (marked as ours) unless one runs.
  quorlith::Result<void> start_runtime();
  // Downloads a catalogue model through the runtime (started when none runs), or with `copy`
  // copies it from the user's own store. `model` must be in the catalogue.
  quorlith::Result<void> get_model(const std::string& model, bool copy);
  // Explains the detections of `entry` (an entry of the last report) with the installed model
  // that explains; refused with "no local model yet: get one on the MODELS screen" before the
  // busy test. The explanation is kept by the entry's path.
  quorlith::Result<void> explain(quorlith::scan::FileResult entry);
  // Stops the runtime; it is no longer ours.
  quorlith::Result<void> stop_runtime();

  // Claims the job for `task`, or fails with "the local model is busy: {}"; clears the last error
  // and the counts.
  quorlith::Result<void> begin(std::string_view task);
  // Releases the job, keeping the failure's whole chain as the error.
  void end(const std::optional<quorlith::Error>& failure);
  // The running download's latest progress line's counts.
  void progress(uint64_t done, uint64_t total);

  // {"busy", "done", "total", "error", "explained", "model", "runtime_found"}; never fails.
  quorlith::util::Json status();
  // The MODELS screen: hardware, budgets, pick, judged catalogue, runtime, stores and the job.
  quorlith::util::Json models();
  // Whether the runtime that runs now was started by this program.
  bool started_runtime();

  // A handle on the data home's runtime on the default port (QUORLITH_PORT, else 47334).
  quorlith::runtime::Runtime runtime() const;
  // The installed model that explains: the pick when installed, else the first permissive
  // installed catalogue model that is not too big.
  std::optional<std::string> explain_model() const;
  // Stops the model server when this program started it (also one whose start timed out);
  // a failure is ignored.
  void stop_our_runtime();

 private:
  // The job's state.
  struct Slot {
    std::optional<std::string> busy;   // what the running job does; none while idle
    std::optional<std::string> error;  // the whole chain of the last failed job
    uint64_t done = 0;                 // counts of the running download's latest progress line
    uint64_t total = 0;
    std::map<std::string, quorlith::util::Json> explained;  // path text → explanation record
    bool started_runtime = false;                           // the runtime that runs now was started by this program
  };

  // Claims the job for `task` and answers it as it was before the claim.
  quorlith::Result<Slot> claim(std::string_view task);
  // Claims the job for `task` and runs `work` on a job thread that ends the job with its outcome.
  quorlith::Result<void> run(std::string_view task, std::function<quorlith::Result<void>()> work);
  // A handle on a running model runtime, started (and marked as ours) when none runs.
  quorlith::Result<quorlith::runtime::Runtime> ensure_runtime();
  quorlith::Result<void> explain_now(const quorlith::scan::FileResult& entry, const std::string& model);

  App& app_;
  Guarded<Slot> slot_;
};

}  // namespace quorlith_app::jobs
