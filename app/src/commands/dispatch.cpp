#include "commands/dispatch.h"

#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "commands/ai.h"
#include "commands/overview.h"
#include "commands/scan.h"
#include "commands/schedule.h"
#include "commands/test_files.h"
#include "commands/update.h"
#include "commands/vault.h"
#include "commands/watch.h"
#include "commands/workers.h"
#include "jobs/schedule_job.h"
#include "jobs/watch_job.h"
#include "quorlith/util/utf8.h"
#include "quorlith/watch/schedule.h"

namespace quorlith_app {
namespace {

using quorlith::util::Json;

// The first refusal of a task (unregistered state or a bad argument) ends it with this text.
struct Refusal {
  std::string text;
};

// What a command sees of its call: `App` and the arguments, read one key at a time, in the
// order the row asks for them, so the first bad key is the one refused and later keys are
// never looked at.
class Task {
 public:
  Task(std::string_view name, const CommandCall& call, std::shared_ptr<jobs::App> app)
      : name_(name), call_(call), app_(std::move(app)) {}

  jobs::App& app() { return *app_; }
  const std::shared_ptr<jobs::App>& shared_app() { return app_; }
  const CommandCall& call() const { return call_; }

  void require_app() const {
    if (!app_) throw Refusal{fmt::format("state not managed for field `app` on command `{}`", name_)};
  }

  std::string text(std::string_view key) const {
    const Json& value = present(key);
    if (!value.is_string()) refuse(key, expected(value, "a string"));
    return value.get<std::string>();
  }
  std::optional<std::string> opt_text(std::string_view key) const {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) refuse(key, expected(*value, "a string"));
    return value->get<std::string>();
  }
  bool flag(std::string_view key) const {
    const Json& value = present(key);
    if (!value.is_boolean()) refuse(key, expected(value, "a boolean"));
    return value.get<bool>();
  }
  quorlith::schedule::Schedule schedule(std::string_view key) const {
    auto read = quorlith::schedule::schedule_from_json(present(key));
    if (!read) refuse(key, read.error().chain());
    return std::move(*read);
  }

 private:
  const Json* find(std::string_view key) const {
    if (!call_.args.is_object()) return nullptr;
    auto it = call_.args.find(key);
    return it == call_.args.end() ? nullptr : &*it;
  }
  const Json& present(std::string_view key) const {
    const Json* value = find(key);
    if (!value) refuse(key, fmt::format("command {} missing required key {}", name_, key));
    return *value;
  }
  static std::string expected(const Json& value, std::string_view what) {
    return fmt::format("invalid type: {}, expected {}", quorlith::util::describe_value(value), what);
  }
  [[noreturn]] void refuse(std::string_view key, std::string_view reason) const {
    throw Refusal{fmt::format("invalid args `{}` for command `{}`: {}", key, name_, reason)};
  }

  std::string_view name_;
  const CommandCall& call_;
  std::shared_ptr<jobs::App> app_;
};

Answer pick_folder(const Task& task) {
  std::optional<std::string> chosen;
  if (task.call().pick_folder) chosen = task.call().pick_folder();
  return chosen ? quorlith::util::text(*chosen) : Json(nullptr);
}

struct Command {
  std::string_view name;
  bool takes_app;
  Answer (*run)(Task&);
};

// Every command the page may call. Arguments are read into locals first, in the order listed,
// before the host operation runs.
const Command kCommands[] = {
    {"overview", true, [](Task& t) -> Answer { return overview(t.app()); }},
    {"scan_plan", true,
     [](Task& t) -> Answer {
       auto kind = t.text("kind");
       auto folder = t.opt_text("folder");
       return scan_plan(t.app(), kind, folder);
     }},
    {"pick_folder", false, [](Task& t) { return pick_folder(t); }},
    {"scan_start", true,
     [](Task& t) -> Answer {
       auto kind = t.text("kind");
       auto folder = t.opt_text("folder");
       auto quarantine = t.flag("quarantine");
       auto official = t.flag("official");
       return scan_start(t.shared_app(), kind, folder, quarantine, official);
     }},
    {"scan_status", true, [](Task& t) -> Answer { return scan_status(t.app()); }},
    {"scan_cancel", true, [](Task& t) -> Answer { return scan_cancel(t.app()); }},
    {"watch_set", true,
     [](Task& t) {
       auto on = t.flag("on");
       auto quarantine = t.flag("quarantine");
       return watch_set(t.shared_app(), on, quarantine);
     }},
    {"watch_add_folder", true,
     [](Task& t) {
       auto folder = t.text("folder");
       return watch_add_folder(t.shared_app(), folder);
     }},
    {"watch_remove_folder", true,
     [](Task& t) {
       auto folder = t.text("folder");
       return watch_remove_folder(t.shared_app(), folder);
     }},
    {"watch_status", true, [](Task& t) -> Answer { return t.app().watch->status(); }},
    {"vault_list", true, [](Task& t) { return vault_list(t.app()); }},
    {"vault_restore", true,
     [](Task& t) {
       auto id = t.text("id");
       return vault_restore(t.app(), id);
     }},
    {"vault_delete", true,
     [](Task& t) {
       auto id = t.text("id");
       return vault_delete(t.app(), id);
     }},
    {"quarantine_file", true,
     [](Task& t) {
       auto path = t.text("path");
       return quarantine_file(t.app(), path);
     }},
    {"update_start", true, [](Task& t) { return update_start(t.shared_app()); }},
    {"update_status", true, [](Task& t) -> Answer { return update_status(t.app()); }},
    {"update_mirror_set", true,
     [](Task& t) {
       auto mirror = t.text("mirror");
       return update_mirror_set(t.app(), std::move(mirror));
     }},
    // The blocking work of `models` (hardware, the runtime, the stores) holds only its own
    // worker; the other workers go on answering.
    {"models", true, [](Task& t) -> Answer { return models(t.app()); }},
    {"eicar_folder", true, [](Task&) { return eicar_folder(); }},
    {"ai_start", true, [](Task& t) { return ai_start(t.shared_app()); }},
    {"ai_stop", true, [](Task& t) { return ai_stop(t.app()); }},
    {"ai_get_model", true,
     [](Task& t) {
       auto model = t.text("model");
       auto copy = t.flag("copy");
       return ai_get_model(t.shared_app(), model, copy);
     }},
    {"ai_explain", true,
     [](Task& t) {
       auto path = t.text("path");
       return ai_explain(t.shared_app(), path);
     }},
    {"ai_status", true, [](Task& t) -> Answer { return ai_status(t.app()); }},
    {"schedule_status", true, [](Task& t) -> Answer { return t.app().schedule->status(); }},
    {"schedule_set", true,
     [](Task& t) {
       auto schedule = t.schedule("schedule");
       return schedule_set(t.app(), std::move(schedule));
     }},
};

// Exact match only: the length first, then the bytes.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands)
    if (command.name.size() == name.size() && command.name == name) return &command;
  return nullptr;
}

void run_task(const Command& command, const CommandCall& call, std::shared_ptr<jobs::App> app) {
  Answer answer;
  try {
    // A data home that failed its check runs nothing: every command answers why.
    if (app && app->refusal) throw Refusal{*app->refusal};
    Task task(command.name, call, app);
    if (command.takes_app) task.require_app();
    answer = command.run(task);
    // The page sees the data home as the user knows it, never the descriptor path we use.
    if (app)
      answer = answer ? Answer(app->shown_json(std::move(*answer))) : std::unexpected(app->shown_text(answer.error()));
  } catch (const Refusal& refusal) {
    answer = std::unexpected(refusal.text);
  } catch (const std::exception& e) {
    // A broken invariant ends this task only; the page still gets an answer.
    answer = std::unexpected(fmt::format("command {} failed: {}", command.name, e.what()));
  }
  try {
    call.respond(std::move(answer));
  } catch (...) {
    // The shell's responder failing must not end the worker.
  }
}

Workers& workers() {
  static Workers& pool = *new Workers(kCommandWorkers);  // never destroyed: detached workers use it until exit
  return pool;
}

}  // namespace

bool dispatch_command(std::string_view name, CommandCall call, std::shared_ptr<jobs::App> app) {
  const Command* command = find_command(name);
  if (!command) return false;
  // The call is shared so that it can still be answered here when no worker can take it.
  auto shared = std::make_shared<CommandCall>(std::move(call));
  auto posted = workers().post(
      [command, shared, app = std::move(app)]() mutable { run_task(*command, *shared, std::move(app)); });
  if (!posted) {
    try {
      shared->respond(std::unexpected(err(posted.error())));
    } catch (...) {
    }
  }
  return true;
}

}  // namespace quorlith_app
