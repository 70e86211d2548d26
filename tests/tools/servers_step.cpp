// Servers left running by a program that is killed, for the start-up tests:
//   servers_step HOME DATABASE PORT READY   starts the resident ClamAV daemon on DATABASE in
//                                           HOME's work folder and the model server on PORT, as
//                                           the application does, writes READY ("clamd PID\n
//                                           model PID\n") and waits to be killed
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "quorlith/layout.h"
#include "quorlith/model/runtime.h"
#include "quorlith/peers/engine.h"
#include "quorlith/util/fs.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::filesystem::path home = argv[1];
  quorlith::engine::Resident daemon{.dir = quorlith::layout::work_dir(home)};
  // Private whatever the umask: the program refuses a work folder others may write to.
  std::filesystem::create_directories(daemon.dir);
  for (const auto& folder : {home, daemon.dir}) std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  auto clamd = daemon.start(argv[2], std::chrono::seconds(120));
  if (!clamd) {
    std::fprintf(stderr, "clamd: %s\n", clamd.error().chain().c_str());
    return 1;
  }
  quorlith::runtime::Runtime runtime(home, static_cast<uint16_t>(std::stoi(argv[3])));
  auto model = runtime.start();
  if (!model) {
    std::fprintf(stderr, "model server: %s\n", model.error().chain().c_str());
    return 1;
  }
  if (!quorlith::util::write_file_atomic(argv[4], fmt::format("clamd {}\nmodel {}\n", *clamd, *model))) return 1;
  for (;;) ::pause();
}
