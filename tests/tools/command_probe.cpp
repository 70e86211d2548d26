// The application's start-up and command handler without a window, for tests that need them in
// a process of their own (a private mount namespace, a data home with FIFOs in it):
//   command_probe HOME NAME ARGS [NAME ARGS]…
// starts as the desktop does (exit status 1 when it does not start), then calls each command in turn (ARGS: a JSON
// object) and prints one line per answer, "{name} ok {json}" or "{name} error {text}", as soon as it arrives, or
// "{name} no answer" when none came within five seconds.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "commands/dispatch.h"
#include "jobs/start.h"
#include "quorlith/util/run_folder.h"

int main(int argc, char** argv) {
  using quorlith::util::Json;
  if (argc < 2 || argc % 2 != 0) {
    std::fputs("usage: command_probe HOME [NAME ARGS]...\n", stderr);
    return 2;
  }
  auto started = quorlith_app::jobs::start_up(argv[1]);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  const auto app = started->app;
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
  // What the commands started ends before the process does (bounded: a job that hangs is the
  // caller's finding, not a wait forever).
  for (int i = 0; i < 1200 && (app->updating() || app->scanning()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The job threads end with the process, as the desktop's do.
  quorlith::util::remove_run_folder();
  std::fflush(nullptr);
  std::_Exit(0);
}
