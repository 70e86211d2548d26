#include "quorlith/util/daemon.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "quorlith/util/fs.h"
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
std::mutex g_mutex;
std::condition_variable g_changed;
std::map<uint64_t, Kept> g_kept;
uint64_t g_next_id = 1;

bool running_pid(pid_t pid) {
  for (const auto& [id, kept] : g_kept)
    if (kept.pid == pid && !kept.ended) return true;
  return false;
}

bool none_running() {
  for (const auto& [id, kept] : g_kept)
    if (!kept.ended) return false;
  return true;
}

void signal_running(int signal) {
  for (const auto& [id, kept] : g_kept)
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
    std::lock_guard lock(g_mutex);
    if (running_pid(record.pid)) return true;
  }
  return record.start_time && process_start_time(record.pid) == record.start_time;
}

bool signal_recorded(const PidRecord& record, int signal) {
  {
    std::lock_guard lock(g_mutex);
    if (running_pid(record.pid)) return ::kill(record.pid, signal) == 0;
  }
  if (!record.start_time) return false;
  // The pidfd holds on to the process that has the pid now: if that one is the recorded one,
  // the signal reaches it and no later holder of the number.
  Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, record.pid, 0)));
  if (!handle) return false;
  if (process_start_time(record.pid) != record.start_time) return false;
  return ::syscall(SYS_pidfd_send_signal, handle.get(), signal, nullptr, 0) == 0;
}

uint64_t keep_spawned(Child child, std::string kind) {
  const pid_t pid = child.release();
  uint64_t id;
  {
    std::lock_guard lock(g_mutex);
    id = g_next_id++;
    g_kept[id] = Kept{pid, std::move(kind), std::nullopt};
  }
  std::thread([id, pid]() noexcept {
    // Waits without reaping, then reaps under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(g_mutex);
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    g_kept[id].ended = reaped == pid ? ExitStatus::from_wait_status(status) : ExitStatus{false, -1};
    g_changed.notify_all();
  }).detach();
  return id;
}

std::optional<ExitStatus> spawned_exit(uint64_t id) {
  std::lock_guard lock(g_mutex);
  auto it = g_kept.find(id);
  return it == g_kept.end() ? std::nullopt : it->second.ended;
}

void signal_spawned(uint64_t id, int signal) {
  std::lock_guard lock(g_mutex);
  if (auto it = g_kept.find(id); it != g_kept.end() && !it->second.ended) ::kill(it->second.pid, signal);
}

bool any_spawned(std::string_view kind) {
  std::lock_guard lock(g_mutex);
  for (const auto& [id, kept] : g_kept)
    if (kept.kind == kind && !kept.ended) return true;
  return false;
}

void stop_all_spawned(std::chrono::milliseconds grace) {
  std::unique_lock lock(g_mutex);
  if (none_running()) return;
  signal_running(SIGTERM);
  if (g_changed.wait_for(lock, grace, none_running)) return;
  signal_running(SIGKILL);
  g_changed.wait_for(lock, std::chrono::seconds(2), none_running);
}

}  // namespace quorlith::util
