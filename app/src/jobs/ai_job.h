// The local-model job: one piece of model work at a time (runtime start, model download or
// copy, an explanation), its progress, its last failure and the explanations made so far,
// and the model runtime of the data home.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/guarded.h"
#include "quorlith/runtime.h"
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

// The job slot's state.
struct AiSlot {
  std::optional<std::string> busy;   // what the running job does; none while idle
  std::optional<std::string> error;  // the whole chain of the last failed job
  uint64_t done = 0;                 // counts of the running download's latest progress line
  uint64_t total = 0;
  std::map<std::string, quorlith::util::Json> explained;  // path text → explanation record
  bool started_runtime = false;                           // the runtime that runs now was started by this program
};

class AiJob {
 public:
  explicit AiJob(std::filesystem::path home);

  // Shared because a model download's progress callback holds it.
  const std::shared_ptr<Guarded<AiSlot>> slot = std::make_shared<Guarded<AiSlot>>();

  // Claims the slot for `task` and returns it as it was, or fails with "the local model is
  // busy: {}".
  quorlith::Result<AiSlot> begin(std::string_view task);
  // Releases the slot, keeping the failure's whole chain as the error.
  void end(const std::optional<quorlith::Error>& failure);

  // A handle on the data home's runtime on the default port (QUORLITH_PORT, else 47334).
  quorlith::runtime::Runtime runtime() const;
  // A handle on a running model runtime, started (and marked as ours) when none runs.
  quorlith::Result<quorlith::runtime::Runtime> ensure_runtime();
  // The installed model that explains: the pick when installed, else the first permissive
  // installed catalogue model that is not too big.
  std::optional<std::string> explain_model() const;
  // The MODELS screen: hardware, budgets, pick, judged catalogue, runtime, stores and the job.
  quorlith::util::Json models();
  // Stops the model server when this program started it (also one whose start timed out);
  // a failure is ignored.
  void stop_our_runtime();

 private:
  const std::filesystem::path home_;
};

}  // namespace quorlith_app::jobs
