#include "quorlith/util/daemon.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>

#include "quorlith/util/fs.h"
#include "quorlith/util/thread.h"
#include "quorlith/util/utf8.h"

namespace quorlith::util {

namespace {

struct Kept {
  pid_t pid = 0;
  std::string kind;
  std::optional<ExitStatus> ended;
};

// The servers we started. An entry's pid is reaped only under this lock, so while the lock is
// held and the entry has not ended, that pid is ours and no one else's.
struct KeptList {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint64_t, Kept> kept;
  uint64_t next_id = 1;
};

// Never destroyed: a reaper thread may still run while the program exits.
KeptList& kept_list() {
  static KeptList& list = *new KeptList;
  return list;
}

bool running_pid(pid_t pid) {
  for (const auto& [id, kept] : kept_list().kept)
    if (kept.pid == pid && !kept.ended) return true;
  return false;
}

bool none_running() {
  for (const auto& [id, kept] : kept_list().kept)
    if (!kept.ended) return false;
  return true;
}

void signal_running(int signal) {
  for (const auto& [id, kept] : kept_list().kept)
    if (!kept.ended) ::kill(kept.pid, signal);
}

std::optional<uint64_t> digits(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  return parse_u64_plus(text);
}

}  // namespace

std::optional<uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // "PID (COMM) STATE …": the name may hold spaces and parentheses, so count from the last ")".
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Field 3 (the state) is the first after the name; field 22 is the twentieth.
  for (int field = 3; field <= 22; ++field) {
    rest = trim_start(rest);
    size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    if (field == 22) return digits(trim(value));
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<PidRecord> parse_pid_record(std::string_view text) {
  text = trim(text);
  size_t space = text.find(' ');
  auto pid = digits(text.substr(0, space));
  if (!pid || *pid == 0 || *pid > static_cast<uint64_t>(INT_MAX)) return std::nullopt;
  PidRecord record{static_cast<pid_t>(*pid), std::nullopt};
  if (space == std::string_view::npos) return record;
  record.start_time = digits(text.substr(space + 1));
  if (!record.start_time) return std::nullopt;
  return record;
}

Result<void> write_pid_file(const std::filesystem::path& path, pid_t pid) {
  auto start = process_start_time(pid);
  std::string text = start ? fmt::format("{} {}", pid, *start) : std::to_string(pid);
  return write_file_atomic(path, text);
}

bool is_recorded_process(const PidRecord& record) {
  {
    std::lock_guard lock(kept_list().mutex);
    if (running_pid(record.pid)) return true;
  }
  return record.start_time && process_start_time(record.pid) == record.start_time;
}

namespace {

// Whether the process runs as this program's user (real and effective user ids).
bool runs_as_us(pid_t pid) {
  auto status = read_file(fmt::format("/proc/{}/status", pid));
  if (!status) return false;
  for (std::string_view line : lines(*status)) {
    if (!line.starts_with("Uid:")) continue;
    const std::string me = std::to_string(::geteuid());
    auto fields = split_whitespace(line.substr(4));
    return fields.size() >= 2 && fields[0] == me && fields[1] == me;
  }
  return false;
}

// A pidfd on the very process the record was written for (same start time, our user), or
// none. The pidfd holds on to that process: a signal sent through it reaches no later holder
// of the number.
Fd recorded_handle(const PidRecord& record) {
  if (!record.start_time) return Fd();
  Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, record.pid, 0)));
  if (!handle) return Fd();
  if (process_start_time(record.pid) != record.start_time || !runs_as_us(record.pid)) return Fd();
  return handle;
}

// Waits until the process behind the pidfd has ended, at most `limit`.
bool ended_within(const Fd& handle, std::chrono::milliseconds limit) {
  pollfd p{.fd = handle.get(), .events = POLLIN, .revents = 0};
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

}  // namespace

bool signal_recorded(const PidRecord& record, int signal) {
  {
    std::lock_guard lock(kept_list().mutex);
    if (running_pid(record.pid)) return ::kill(record.pid, signal) == 0;
  }
  Fd handle = recorded_handle(record);
  return handle && ::syscall(SYS_pidfd_send_signal, handle.get(), signal, nullptr, 0) == 0;
}

std::optional<PidRecord> read_pid_record(const std::filesystem::path& path) {
  auto fd = open_regular(path);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0 || !check_ours(st, path)) return std::nullopt;
  std::string text;
  if (read_fd(fd->get(), text) != 0) return std::nullopt;
  return parse_pid_record(text);
}

bool stop_left_running(const std::filesystem::path& pid_file, std::chrono::milliseconds grace) {
  auto record = read_pid_record(pid_file);
  if (!record || !record->start_time) return false;
  {
    // One of ours from this run is not left behind.
    std::lock_guard lock(kept_list().mutex);
    if (running_pid(record->pid)) return false;
  }
  Fd handle = recorded_handle(*record);
  if (!handle) {
    // The recorded process is gone: the file names nothing any more.
    if (process_start_time(record->pid) != record->start_time) ::unlink(pid_file.c_str());
    return false;
  }
  auto send = [&](int signal) { return ::syscall(SYS_pidfd_send_signal, handle.get(), signal, nullptr, 0) == 0; };
  if (send(SIGTERM) && !ended_within(handle, grace) && send(SIGKILL))
    (void)ended_within(handle, std::chrono::seconds(2));
  ::unlink(pid_file.c_str());
  return true;
}

uint64_t keep_spawned(Child child, std::string kind) {
  const pid_t pid = child.release();
  uint64_t id;
  {
    std::lock_guard lock(kept_list().mutex);
    id = kept_list().next_id++;
    kept_list().kept[id] = Kept{pid, std::move(kind), std::nullopt};
  }
  (void)start_thread([id, pid] {
    // Waits without reaping, then reaps under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(kept_list().mutex);
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    kept_list().kept[id].ended = reaped == pid ? ExitStatus::from_wait_status(status) : ExitStatus{false, -1};
    kept_list().changed.notify_all();
  });
  // Without a reaper the server still runs and is stopped at exit; it is reaped only then.
  return id;
}

std::optional<ExitStatus> spawned_exit(uint64_t id) {
  std::lock_guard lock(kept_list().mutex);
  auto it = kept_list().kept.find(id);
  return it == kept_list().kept.end() ? std::nullopt : it->second.ended;
}

void signal_spawned(uint64_t id, int signal) {
  std::lock_guard lock(kept_list().mutex);
  if (auto it = kept_list().kept.find(id); it != kept_list().kept.end() && !it->second.ended)
    ::kill(it->second.pid, signal);
}

bool any_spawned(std::string_view kind) {
  std::lock_guard lock(kept_list().mutex);
  for (const auto& [id, kept] : kept_list().kept)
    if (kept.kind == kind && !kept.ended) return true;
  return false;
}

void stop_all_spawned(std::chrono::milliseconds grace) {
  std::unique_lock lock(kept_list().mutex);
  if (none_running()) return;
  signal_running(SIGTERM);
  if (kept_list().changed.wait_for(lock, grace, none_running)) return;
  signal_running(SIGKILL);
  kept_list().changed.wait_for(lock, std::chrono::seconds(2), none_running);
}

}  // namespace quorlith::util
