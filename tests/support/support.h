// Helpers shared by the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/util/fs.h"
#include "quorlith/util/json.h"
#include "quorlith/util/process.h"
#include "temp_dir.h"

namespace quorlith::test {

// Makes `path` and the folders above it that are missing, each 0700 whatever the umask (the
// program refuses a data home others may write to), and returns it.
std::filesystem::path make_dirs(const std::filesystem::path& path);

// Writes a file (creating its folders like make_dirs) and returns its path.
std::filesystem::path write(const std::filesystem::path& path, std::string_view bytes);

// Same, with mode 0755 (stand-in programs and scripts).
std::filesystem::path write_executable(const std::filesystem::path& path, std::string_view bytes);

// The fixtures folder of the source tree.
std::filesystem::path fixture(std::string_view name);

// The program under test.
std::filesystem::path binary();

// Sets (or, with none, unsets) an environment variable for the life of the value, then
// restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};
// Runs the program with arguments and extra environment ("KEY=VALUE").
RunResult run_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// Whether peak memory measures our own: under AddressSanitizer freed memory is held back and
// every allocation carries shadow and guard bytes, so memory bounds are checked in the plain build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryIsOurs = false;
#else
inline constexpr bool kMemoryIsOurs = true;
#endif

// A run of the program measured: its exit, output, peak memory and processor time (from wait4)
// and wall time. Processor time is what a cost comparison reads: a busy machine stretches wall time.
struct Measured {
  util::ExitStatus status;
  std::string out, err;
  uint64_t max_rss_bytes = 0;
  double seconds = 0;
  double cpu_seconds = 0;
};
// Runs the program with QUORLITH_HOME set to `home`; its output goes through files in `logs`.
Measured run_measured(const std::vector<std::string>& args, const std::filesystem::path& home,
                      const std::filesystem::path& logs);

// A display of our own: Xvfb picks a free number. No name when there is no Xvfb.
struct Display {
  std::optional<util::Child> server;
  std::string name;
};
Display start_xvfb();

// Sets the environment of a desktop start on `display` that keeps to `dir`: a HOME and XDG
// folders of its own there, the data home `home`, and no way to the network (a stand-in
// updater, a release API where nothing answers).
void set_desktop_env(util::Command& command, const std::string& display, const std::filesystem::path& dir,
                     const std::filesystem::path& home);

// A command running the Python program `script` with `args` as the user nobody (another user
// of the machine). The program is the command's own process, so a kill reaches it.
util::Command python_as_nobody(std::string_view script, std::vector<std::string> args = {});

// A folder that another user (nobody) made first at `path`, as anyone may in a shared
// temporary folder (mode 0755); removed at the end of the value. Made only by root and only
// where nothing is yet: made() says whether it is there.
class OthersFolder {
 public:
  explicit OthersFolder(std::filesystem::path path);
  ~OthersFolder();
  OthersFolder(const OthersFolder&) = delete;
  OthersFolder& operator=(const OthersFolder&) = delete;
  bool made() const { return made_; }

 private:
  std::filesystem::path path_;
  bool made_ = false;
};

// The process id of a child that has ended and been reaped: a writer that is gone.
int gone_pid();

// Whether the process is gone (or only a zombie) within the time; polls /proc.
bool process_ends(int pid, std::chrono::milliseconds within = std::chrono::seconds(5));

// The bytes of a file; empty when it cannot be read.
std::string contents(const std::filesystem::path& file);

// Runs a command to its end with both streams piped, under a time limit; throws when it cannot
// be run at all.
util::Captured run_piped(util::Command command, std::chrono::seconds limit = std::chrono::seconds(300));

// The process ids listed one per line in a file (none when it is missing).
std::vector<int> pids_in(const std::filesystem::path& file);

// Sends all of `bytes` to a socket; false once the peer is gone (never a SIGPIPE).
bool send_all(int fd, std::string_view bytes);

// The keys of a JSON object, in their order.
std::vector<std::string> keys(const util::Json& object);

}  // namespace quorlith::test
