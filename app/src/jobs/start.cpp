/*
 * Brings the program up in a fixed order: the App is opened and the instance lock taken before
 * leftover servers are stopped and background work begins, so a desktop that fails to get the lock
 * returns without touching them.
 */
#include "jobs/start.h"

#include "jobs/schedule_job.h"
#include "jobs/update_job.h"
#include "jobs/watch_job.h"

namespace quorlith_app::jobs {

std::expected<Started, NotStarted> start_up(const std::filesystem::path& home,
                                            std::function<void(uint64_t)> attention) {
  auto app = App::open(home);
  if (app->refusal) return Started{std::move(app), std::nullopt};
  auto lock = InstanceLock::take(*app);
  if (!lock) {
    const bool raised = InstanceLock::raise_holder(*app);
    return std::unexpected(
        NotStarted{lock.error().chain() + (raised ? "; its window was brought forward" : ""), raised});
  }
  // Servers an earlier run left behind when it was killed are ours to stop.
  app->stop_left_servers();
  // The watch and the automatic update wait for this load on threads of their own.
  app->load_in_background();
  app->watch->resume();
  app->update->start_automatic();
  if (attention) app->schedule->on_attention(std::move(attention));
  app->schedule->run();
  return Started{std::move(app), std::move(*lock)};
}

}  // namespace quorlith_app::jobs
