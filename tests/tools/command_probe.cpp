// The application's start-up and command handler without a window, for tests that need them in
// a process of their own (a private mount namespace, a data home with FIFOs in it):
//   command_probe HOME NAME ARGS [NAME ARGS]…
// starts as the desktop does, then calls each command in turn (ARGS: a JSON object) and prints
// one line per answer, "{name} ok {json}" or "{name} error {text}", as soon as it arrives, or
// "{name} no answer" when none came within five seconds.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "commands/dispatch.h"
#include "jobs/app.h"
#include "jobs/schedule_job.h"
#include "jobs/update_job.h"
#include "jobs/watch_job.h"

int main(int argc, char** argv) {
  using quorlith::util::Json;
  if (argc < 2 || argc % 2 != 0) {
    std::fputs("usage: command_probe HOME [NAME ARGS]...\n", stderr);
    return 2;
  }
  auto app = quorlith_app::jobs::App::open(argv[1]);
  app->load_in_background();
  app->watch->resume();
  app->update->start_automatic();
  app->schedule->run();
  std::printf("started\n");
  std::fflush(stdout);
  for (int i = 2; i + 1 < argc; i += 2) {
    auto promise = std::make_shared<std::promise<quorlith_app::Answer>>();
    auto answer = promise->get_future();
    Json args = quorlith::util::parse_json(argv[i + 1]).value_or(Json::object());
    quorlith_app::CommandCall call{
        std::move(args), [promise](quorlith_app::Answer a) { promise->set_value(std::move(a)); }, {}};
    if (!quorlith_app::dispatch_command(argv[i], std::move(call), app)) {
      std::printf("%s error not handled\n", argv[i]);
      continue;
    }
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      std::printf("%s no answer\n", argv[i]);
      std::fflush(stdout);
      continue;
    }
    auto got = answer.get();
    if (got)
      std::printf("%s ok %s\n", argv[i], quorlith::util::to_compact(*got).c_str());
    else
      std::printf("%s error %s\n", argv[i], got.error().c_str());
    std::fflush(stdout);
  }
  // The job threads end with the process, as the desktop's do.
  std::fflush(nullptr);
  std::_Exit(0);
}
