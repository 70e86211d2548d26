/*
 * Starts child processes and runs commands to their end, within limits on time and output if
 * given. Child::spawn turns a Command into what posix_spawn needs, and the Child it returns owns
 * the pid and the read ends of the pipes. A pid_ above 0 means the child is still to be reaped;
 * wait, try_wait and release set it to -1 when that duty ends. run_capture builds on run_lines and
 * that on run_chunks, which does the polling, applies the limits and waits for the end.
 */
#include "quorlith/util/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorlith/util/thread.h"

extern char** environ;

namespace quorlith::util {

std::string ExitStatus::describe() const {
  if (!signaled) return fmt::format("exit status: {}", code);
  // Null for a number without a name; the text then gives the number alone.
  const char* name = sigabbrev_np(code);
  std::string text = name ? fmt::format("signal: {} (SIG{})", code, name) : fmt::format("signal: {}", code);
  if (core_dumped) text += " (core dumped)";
  return text;
}

// The waits here do not ask for stopped children, so a status that is not a signal's is an exit's:
// 0x0200 is exit code 2, and 9 is signal 9.
ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status), static_cast<bool>(WCOREDUMP(status))};
  return {false, WEXITSTATUS(status)};
}

// The source's pid becomes -1, or its destructor would kill the child that has just moved here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // A child still held would be lost with its pid, so it is killed and reaped before the new one
    // takes its place.
    if (pid_ > 0) {
      kill(SIGKILL);
      (void)wait();
    }
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() {
  out_.reset();
  err_.reset();
  // The wait blocks until the killed child is gone, so destruction can take that long.
  if (pid_ > 0) {
    kill(SIGKILL);
    (void)wait();
  }
}

// From here on the destructor neither kills nor reaps, and the caller has to wait for the pid.
pid_t Child::release() { return std::exchange(pid_, -1); }

// A negative number makes ::kill signal a group: -1234 for the group led by 1234. The check on
// pid_ also keeps -1 away from ::kill, where it means every process we may signal.
void Child::kill(int signal) {
  // Until the child is reaped its process id names its group, so the group cannot be another's.
  if (pid_ > 0) ::kill(group_ ? -pid_ : pid_, signal);
}

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return fail("no child to wait for");
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    int err = errno;
    // A failure such as ECHILD means the pid is no child of ours, so it is forgotten and the
    // destructor cannot signal another process that got the number.
    pid_ = -1;
    return fail(errno_error("waiting for a child process", err));
  }
  pid_ = -1;
  return ExitStatus::from_wait_status(status);
}

// None also stands for no child held and for a failed waitpid; pid_ is kept in the latter case.
std::optional<ExitStatus> Child::try_wait() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r != pid_) return std::nullopt;
  pid_ = -1;
  return ExitStatus::from_wait_status(status);
}

namespace {

// Frees the actions on each way out of spawn, its early error returns included.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Sets up one output stream of the child; returns the parent's read end for a pipe.
Result<Fd> plan_output(FileActions& fa, const Output& output, int target, std::vector<Fd>& keep) {
  switch (output.kind) {
    case Output::Kind::Inherit:
      return Fd();
    case Output::Kind::Null:
      posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", O_WRONLY, 0);
      return Fd();
    case Output::Kind::File: {
      Fd fd(::open(output.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      if (!fd) return fail(errno_error(fmt::format("opening {}", output.file.string()), errno));
      // The opened descriptor closes on exec, but the duplicate on `target` does not, so the child
      // is left with that one.
      posix_spawn_file_actions_adddup2(&fa.actions, fd.get(), target);
      keep.push_back(std::move(fd));
      return Fd();
    }
    case Output::Kind::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_error("creating a pipe", errno));
      Fd read_end(fds[0]), write_end(fds[1]);
      posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), target);
      // The write end has to stay open until the spawn and be closed here after it: a copy left in
      // the parent would keep the read end from reaching end of file.
      keep.push_back(std::move(write_end));
      return read_end;
    }
  }
  return Fd();
}

// Our environment comes first, then env_set, then env_remove, so a name in both lists ends up
// absent. `order` holds each name once, at its first appearance; when a name repeats, its last
// value counts.
std::vector<std::string> build_env(const Command& command) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(entry.substr(0, eq));
    if (!vars.contains(key)) order.push_back(key);
    vars[key] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : command.env_set) {
    if (!vars.contains(k)) order.push_back(k);
    vars[k] = v;
  }
  for (const auto& k : command.env_remove) vars.erase(k);
  std::vector<std::string> out;
  for (const auto& k : order)
    if (auto it = vars.find(k); it != vars.end()) out.push_back(k + "=" + it->second);
  return out;
}

}  // namespace

Result<Child> Child::spawn(const Command& command) {
  FileActions fa;
  std::vector<Fd> keep;  // parent copies of the child's ends, closed after the spawn
  // The child's standard input is at end of file from the start, so it cannot wait for input or
  // take ours.
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  QUORLITH_ASSIGN_OR_RETURN(auto out, plan_output(fa, command.out, 1, keep));
  QUORLITH_ASSIGN_OR_RETURN(auto err, plan_output(fa, command.err, 2, keep));
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&fa.actions, command.cwd->c_str());

  std::vector<std::string> args;
  args.push_back(command.program.string());
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not grow or change from here until
  // the spawn; `env` and `envp` are tied in the same way.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = build_env(command);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts with default signal handling and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.own_group) {
    // Group 0 asks for a new group whose id is the child's own pid, which Child::kill relies on
    // when it negates the pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, command.program.c_str(), &fa.actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, so the message is made from rc.
  if (rc != 0) return fail(errno_error(fmt::format("starting {}", command.program.string()), rc));
  Child child;
  child.pid_ = pid;
  child.group_ = command.own_group;
  child.out_ = std::move(out);
  child.err_ = std::move(err);
  return child;
}

namespace {

// Kills a child that passed a limit; a thread reaps it so that nobody waits for its end.
void abandon(Child& child) {
  // The kill comes before the release, as release clears pid_ and kill would then do nothing.
  child.kill(SIGKILL);
  const pid_t pid = child.release();
  // Without a thread the killed child stays a zombie until the program ends.
  (void)start_thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace

Result<ExitStatus> run_chunks(Command command, const ChunkSink& on_stdout, const ChunkSink& on_stderr,
                              const RunLimits& limits) {
  using Clock = std::chrono::steady_clock;
  // Taken before the spawn, so starting the program counts towards the limit.
  const auto start = Clock::now();
  if (on_stdout) command.out = Output::pipe();
  if (on_stderr) command.err = Output::pipe();
  // At the limit, what the child started must end with it (a probe's own children hold no
  // output of ours once killed, but would live on).
  if (limits.time) command.own_group = true;
  QUORLITH_ASSIGN_OR_RETURN(auto child, Child::spawn(command));
  // Whole milliseconds left of the time limit (none without one); at most 0 once it passed.
  auto left = [&]() -> std::optional<int64_t> {
    if (!limits.time) return std::nullopt;
    // Rounded up, so 0.3 ms left counts as 1 and is not taken for a limit already passed, while
    // 0.3 ms over gives 0.
    return std::chrono::ceil<std::chrono::milliseconds>(start + *limits.time - Clock::now()).count();
  };
  auto overran = [&]() -> Error {
    abandon(child);
    return Error(fmt::format("{} did not end within {} ms", command.program.string(), limits.time->count()));
  };

  struct Stream {
    Fd fd;
    const ChunkSink* sink;
  } streams[2] = {{child.take_stdout(), &on_stdout}, {child.take_stderr(), &on_stderr}};
  size_t total = 0;
  char buffer[8192];
  // Runs until both pipes are closed, not until the child exits: a process it started that still
  // holds a write end keeps the loop going.
  while (streams[0].fd || streams[1].fd) {
    pollfd fds[2];
    int n = 0;
    Stream* which[2];
    for (auto& s : streams)
      if (s.fd) {
        fds[n] = {s.fd.get(), POLLIN, 0};
        // Open streams are packed to the front, so `which` leads from a poll slot back to its
        // stream: with just stderr open, slot 0 is streams[1].
        which[n++] = &s;
      }
    auto remaining = left();
    if (remaining && *remaining <= 0) return fail(overran());
    // poll takes an int, so a longer wait is cut to INT_MAX and the next turn goes on with the
    // rest; -1 waits without end.
    int timeout = remaining ? static_cast<int>(std::min<int64_t>(*remaining, INT_MAX)) : -1;
    int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // A closed pipe may show as POLLHUP alone, and the read must still happen to find its end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        // Counted before the sink sees it: with a limit of 10000, chunks of 8192 and 4000 bytes
        // deliver the first and fail on the second. Reaching the limit exactly is allowed.
        total += static_cast<size_t>(got);
        if (total > limits.output) {
          abandon(child);
          return fail("{} wrote more than {} bytes", command.program.string(), limits.output);
        }
        // The view points into `buffer`, which the next read overwrites, so a sink must copy what
        // it keeps.
        if (*which[i]->sink) (*which[i]->sink)(std::string_view(buffer, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        which[i]->fd.reset();
      }
    }
  }
  if (!limits.time) return child.wait();
  // The output is complete; the child gets what is left of the limit to end.
  for (;;) {
    // Asked before the clock, so a child that has ended by now counts as finished even if the
    // limit has just passed.
    if (auto status = child.try_wait()) return *status;
    if (*left() <= 0) return fail(overran());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<ExitStatus> run_lines(Command command, const LineSink& on_stdout, const LineSink& on_stderr,
                             const RunLimits& limits) {
  auto handler = [](const LineSink& sink) -> LineHandler {
    return [&sink](std::string_view line, bool cut) {
      if (!cut) {
        sink(line);
      } else {
        std::string kept(line);
        sink(kept.append(kLineCutMark));
      }
      return true;
    };
  };
  const LineHandler out_lines = handler(on_stdout), err_lines = handler(on_stderr);
  // One splitter for each stream, so that unfinished lines of stdout and stderr do not mix.
  LineSplitter out(limits.line), err(limits.line);
  ChunkSink out_chunks, err_chunks;
  // Without a line sink the chunk sink stays empty, and run_chunks then leaves that stream as the
  // command set it.
  if (on_stdout) out_chunks = [&](std::string_view c) { out.feed(c, out_lines); };
  if (on_stderr) err_chunks = [&](std::string_view c) { err.feed(c, err_lines); };
  auto status = run_chunks(std::move(command), out_chunks, err_chunks, limits);
  // A failed run returns before the finish calls, so an unterminated last line is not delivered.
  if (!status) return status;
  if (on_stdout) out.finish(out_lines);
  if (on_stderr) err.finish(err_lines);
  return status;
}

// Both sinks are set, so both streams are piped whatever the command says. If the run fails, the
// text collected so far is dropped.
Result<Captured> run_capture(Command command, const RunLimits& limits) {
  Captured c;
  QUORLITH_ASSIGN_OR_RETURN(auto status,
                            run_lines(
                                std::move(command), [&](std::string_view l) { (c.out.append(l)).push_back('\n'); },
                                [&](std::string_view l) { (c.err.append(l)).push_back('\n'); }, limits));
  c.status = status;
  return c;
}

std::vector<std::filesystem::path> path_entries() {
  std::vector<std::filesystem::path> out;
  const char* path = std::getenv("PATH");
  if (!path) return out;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) out.emplace_back(std::string(dir));
    // Must leave before the step below: npos + 1 wraps to 0, and the loop would not advance.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  for (const auto& dir : path_entries()) {
    std::filesystem::path candidate = dir / std::string(name);
    // The file check is needed because access with X_OK also succeeds on a folder that may be
    // entered.
    if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace quorlith::util
