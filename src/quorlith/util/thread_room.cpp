#include "quorlith/util/thread_room.h"

#include <charconv>
#include <string>
#include <string_view>

#include <sys/resource.h>
#include <unistd.h>

#include "quorlith/util/fs.h"

namespace quorlith::util {

namespace {

// The number after `key` on its line of a /proc text (the first number on it).
std::optional<size_t> field(std::string_view status, std::string_view key) {
  size_t at = status.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  while (at < status.size() && (status[at] == ' ' || status[at] == '\t')) ++at;
  size_t value = 0;
  auto [end, ec] = std::from_chars(status.data() + at, status.data() + status.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Every thread of the system: the total of the "running/total" field of /proc/loadavg.
std::optional<size_t> system_threads() {
  auto text = read_file_bare("/proc/loadavg");
  if (!text) return std::nullopt;
  return field(*text, "/");
}

}  // namespace

std::optional<size_t> threads_left(size_t wanted) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // The user's threads are among the system's: when even all of those leave room for what is
  // wanted, one small read answers (counting the user's reads a status file per process).
  if (auto all = system_threads(); all && *all < limit.rlim_cur && limit.rlim_cur - *all >= wanted)
    return static_cast<size_t>(limit.rlim_cur) - *all;
  auto names = list_names("/proc");
  if (!names) return std::nullopt;
  const size_t uid = ::getuid();
  size_t used = 0;
  for (const auto& name : *names) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto status = read_file_bare("/proc/" + name + "/status");
    if (!status) continue;  // gone meanwhile
    // "Uid:" gives the real, effective, saved and file-system ids: the limit counts the real one.
    if (field(*status, "\nUid:") != uid) continue;
    used += field(*status, "\nThreads:").value_or(1);
  }
  return used >= limit.rlim_cur ? 0 : static_cast<size_t>(limit.rlim_cur) - used;
}

}  // namespace quorlith::util
