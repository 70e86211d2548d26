// Child processes: spawned with posix_spawn, every descriptor of ours close-on-exec,
// output read line by line, always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlith/util/error.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/lines.h"

namespace quorlith::util {

// Where one of the child's output streams goes.
struct Output {
  enum class Kind { Null, Inherit, Pipe, File };
  Kind kind = Kind::Null;
  std::filesystem::path file;  // Kind::File: appended to, created 0600 if missing

  static Output null() { return {}; }
  static Output inherit() { return {Kind::Inherit, {}}; }
  static Output pipe() { return {Kind::Pipe, {}}; }
  static Output append_to(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
};

struct Command {
  std::filesystem::path program;                             // run as given: no search of PATH
  std::vector<std::string> args;                             // after argv[0], which is the program path
  std::vector<std::pair<std::string, std::string>> env_set;  // added to (or replacing in) ours
  std::vector<std::string> env_remove;
  std::optional<std::filesystem::path> cwd;
  Output out = Output::null();
  Output err = Output::null();
  // The child leads a process group of its own, and killing it kills the group: what it started
  // goes with it. run_chunks and friends set it for a run with a time limit.
  bool own_group = false;
};

// How a child ended, in the usual words: "exit status: 2", "signal: 9 (SIGKILL)",
// "signal: 6 (SIGABRT) (core dumped)".
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit code, or signal number when signaled
  bool core_dumped = false;
  bool success() const { return !signaled && code == 0; }
  std::string describe() const;
  static ExitStatus from_wait_status(int status);
};

// A spawned child. Destroying a Child that was not waited for kills it (SIGKILL) and reaps it;
// `release` hands the pid over to a caller that tracks it otherwise (a daemon's pid file).
class Child {
 public:
  static Result<Child> spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The read ends of piped output (-1 when not piped).
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }

  Result<ExitStatus> wait();
  // Reaps the child if it has ended; none while it runs.
  std::optional<ExitStatus> try_wait();
  void kill(int signal);
  pid_t release();

 private:
  Child() = default;
  pid_t pid_ = -1;
  bool group_ = false;  // signals go to the child's whole process group
  Fd out_, err_;
};

// Bounds on a run. A child that passes one is killed (SIGKILL) and the run fails; it is
// reaped by a thread of its own, as a child stuck in the kernel may take its time to go. With a
// time limit the child runs in a process group of its own, and the whole group is killed.
struct RunLimits {
  // From the start to the child's end (its streams closed and its exit seen); none when empty.
  std::optional<std::chrono::milliseconds> time;
  // Bytes of all piped streams together.
  size_t output = std::numeric_limits<size_t>::max();
  // Bytes kept of one line by run_lines; the rest of a longer line is dropped and the line
  // ends with kLineCutMark.
  size_t line = std::numeric_limits<size_t>::max();
};

inline constexpr std::string_view kLineCutMark = " [… the rest of this line was dropped]";

using ChunkSink = std::function<void(std::string_view bytes)>;
using LineSink = std::function<void(std::string_view line)>;

// Runs a command to its end. Piped streams are handed to the sinks as their bytes arrive,
// stdout's and stderr's read at the same time so neither blocks the child.
Result<ExitStatus> run_chunks(Command command, const ChunkSink& on_stdout, const ChunkSink& on_stderr,
                              const RunLimits& limits = {});

// As run_chunks, in lines (without the line feed; a final unterminated line counts).
Result<ExitStatus> run_lines(Command command, const LineSink& on_stdout, const LineSink& on_stderr,
                             const RunLimits& limits = {});

// Runs a command to its end and collects its output, each line ended with a line feed.
struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};
Result<Captured> run_capture(Command command, const RunLimits& limits = {});

// The folders of PATH in order. Empty entries and an unset PATH never stand for ".": they
// give nothing.
std::vector<std::filesystem::path> path_entries();

// Finds a program by name in PATH; empty entries and an unset PATH never stand for ".".
std::optional<std::filesystem::path> find_in_path(std::string_view name);

}  // namespace quorlith::util
