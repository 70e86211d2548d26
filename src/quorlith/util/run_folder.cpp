/*
 * Picks the process's private folder: the user's runtime folder if it passes private_folder, else
 * one made with mkdtemp and remembered in Made. The mutex in Made covers making and removing it,
 * so threads that ask together get the same folder. The first need for a temporary folder also
 * sweeps away those of dead processes.
 */
#include "quorlith/util/run_folder.h"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "quorlith/util/daemon.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"

namespace quorlith::util {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "quorlith-run-";

struct Made {
  std::mutex mutex;
  std::optional<fs::path> folder;  // the one made, removed at exit
  bool swept = false;
  bool registered = false;
};

// Never destroyed: the exit handler uses it.
Made& made() {
  static Made& m = *new Made;
  return m;
}

// A folder of this user that no one else may enter.
bool private_folder(const fs::path& path) {
  // lstat does not follow a symbolic link, so a link is refused even when it leads to a private
  // folder.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

std::optional<fs::path> private_runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || *dir != '/' || !private_folder(dir)) return std::nullopt;
  return fs::path(dir);
}

// "quorlith-run-{pid}-XXXXXX" of ours whose process is gone.
void remove_left_overs(const fs::path& temp) {
  auto names = list_names(temp);
  if (!names) return;
  for (const auto& name : *names) {
    if (!name.starts_with(kPrefix)) continue;
    // The pid is the text between the prefix and the next dash: "1234" in
    // "quorlith-run-1234-AbCdEf".
    auto record = parse_pid_record(name.substr(kPrefix.size(), name.find('-', kPrefix.size()) - kPrefix.size()));
    struct stat st {};
    const fs::path folder = temp / name;
    if (!record || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Just ESRCH proves the process gone; EPERM, for one, means it exists under another user.
    if (::kill(record->pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

}  // namespace

Result<fs::path> run_folder() {
  if (auto dir = private_runtime_dir()) return *dir;
  Made& m = made();
  std::lock_guard lock(m.mutex);
  // Made again when something removed it meanwhile (a temporary folder cleaned up).
  if (m.folder && private_folder(*m.folder)) return *m.folder;
  const fs::path temp = temp_folder();
  if (!std::exchange(m.swept, true)) remove_left_overs(temp);
  std::string pattern = (temp / fmt::format("{}{}-XXXXXX", kPrefix, ::getpid())).native();
  // mkdtemp creates the folder with mode 0700, which private_folder demands, and writes the final
  // name into `pattern`.
  if (!::mkdtemp(pattern.data())) return fail(errno_error("creating " + path_text(pattern), errno));
  m.folder = pattern;
  if (!std::exchange(m.registered, true)) std::atexit(remove_run_folder);
  return *m.folder;
}

void remove_run_folder() {
  Made& m = made();
  std::lock_guard lock(m.mutex);
  if (!m.folder) return;
  std::error_code ignored;
  fs::remove_all(*m.folder, ignored);
  // Forgotten, so a later run_folder makes a new one.
  m.folder.reset();
}

}  // namespace quorlith::util
