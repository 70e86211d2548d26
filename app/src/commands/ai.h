// The local-model commands of the page: start and stop the runtime, get a model, explain the
// detections of one file of the last scan, and the job's and the MODELS screen's state.
#pragma once

#include <memory>
#include <string>

#include "commands/answer.h"
#include "jobs/app.h"

namespace quorlith_app {

// Claims the slot and starts the runtime on a job thread; null.
Answer ai_start(const std::shared_ptr<jobs::App>& app);
// Stops the runtime; a failure answers its whole chain.
Answer ai_stop(jobs::App& app);
// Downloads (or, with `copy`, copies from the user's own store) a catalogue model on a job
// thread; null.
Answer ai_get_model(const std::shared_ptr<jobs::App>& app, const std::string& model, bool copy);
// Explains the detections of `path` in the last report on a job thread; null. Refusals answer
// their whole chain.
Answer ai_explain(const std::shared_ptr<jobs::App>& app, const std::string& path);
// {"busy", "done", "total", "error", "explained", "model", "runtime_found"}; never fails.
quorlith::util::Json ai_status(jobs::App& app);
// The MODELS screen's object (AiJob::models); never fails. Blocks: run it off the command workers.
quorlith::util::Json models(jobs::App& app);

}  // namespace quorlith_app
