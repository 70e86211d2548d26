// Command calls when the system has no thread left to give, for the dispatch tests:
//   commands_step HOME FOLDER   opens the application on HOME, answers one call, then takes
//                               every thread the process may still have (run it under a low
//                               `prlimit --nproc`) and makes calls that need a new thread of
//                               their own and calls that do not; prints one line per call:
//                               "NAME ok JSON" or "NAME error TEXT"
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

#include "commands/dispatch.h"
#include "jobs/app.h"
#include "quorlith/util/thread.h"

namespace {

using quorlith::util::Json;
using quorlith_app::Answer;

void call(const std::shared_ptr<quorlith_app::jobs::App>& app, const std::string& name, Json args) {
  std::promise<Answer> answer;
  quorlith_app::CommandCall c{std::move(args), [&](Answer a) { answer.set_value(std::move(a)); }, {}};
  if (!quorlith_app::dispatch_command(name, std::move(c), app)) {
    std::printf("%s unhandled\n", name.c_str());
    return;
  }
  Answer got = answer.get_future().get();
  if (got)
    std::printf("%s ok %s\n", name.c_str(), got->dump().c_str());
  else
    std::printf("%s error %s\n", name.c_str(), got.error().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto app = quorlith_app::jobs::App::open(argv[1]);
  call(app, "scan_status", Json::object());
  // Every thread left goes to sleepers, so the calls below find none.
  int taken = 0;
  while (quorlith::util::start_thread([] { ::pause(); })) ++taken;
  std::printf("threads taken %d\n", taken);
  call(app, "update_start", Json::object());
  call(app, "update_status", Json::object());
  call(app, "scan_start", Json{{"kind", "folder"}, {"folder", argv[2]}, {"quarantine", false}, {"official", true}});
  call(app, "scan_status", Json::object());
  call(app, "ai_start", Json::object());
  call(app, "ai_status", Json::object());
  call(app, "overview", Json::object());
  std::fflush(nullptr);
  ::_exit(0);  // the sleepers never end
}
