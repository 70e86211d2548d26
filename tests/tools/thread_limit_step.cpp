// A folder scan near the per-user limit of threads, through the command handler, for the
// dispatch tests:
//   thread_limit_step HOME FOLDER GO   opens the application on HOME, loads its signatures,
//                                      prints "ready" and waits for the file GO (the test sets
//                                      this process's `--nproc` limit meanwhile); then starts a
//                                      scan of FOLDER and asks for its status until it ends;
//                                      prints "NAME ok JSON" or "NAME error TEXT" per call.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "commands/dispatch.h"
#include "jobs/app.h"

namespace {

using quorlith::util::Json;
using quorlith_app::Answer;

Answer call(const std::shared_ptr<quorlith_app::jobs::App>& app, const std::string& name, Json args) {
  std::promise<Answer> answer;
  quorlith_app::CommandCall c{std::move(args), [&](Answer a) { answer.set_value(std::move(a)); }, {}};
  if (!quorlith_app::dispatch_command(name, std::move(c), app)) return std::unexpected("unhandled");
  return answer.get_future().get();
}

void print(const std::string& name, const Answer& got) {
  if (got)
    std::printf("%s ok %s\n", name.c_str(), got->dump().c_str());
  else
    std::printf("%s error %s\n", name.c_str(), got.error().c_str());
  std::fflush(stdout);
}

// Waits (bounded) until `ready` says yes.
template <class Ready>
bool wait_until(Ready ready) {
  for (int i = 0; i < 6000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto app = quorlith_app::jobs::App::open(argv[1]);
  app->load_now();
  std::printf("ready\n");
  std::fflush(stdout);
  if (!wait_until([&] { return std::filesystem::exists(argv[3]); })) return 3;
  print("scan_start", call(app, "scan_start",
                           Json{{"kind", "folder"}, {"folder", argv[2]}, {"quarantine", false}, {"official", false}}));
  Answer status;
  wait_until([&] {
    status = call(app, "scan_status", Json::object());
    return !status || !(*status)["running"].get<bool>();
  });
  print("scan_status", status);
  std::fflush(nullptr);
  ::_exit(0);
}
