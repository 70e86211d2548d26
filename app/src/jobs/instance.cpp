/*
 * Makes a file in the data home serve as a one-process lock and as a note of who holds it. take()
 * opens, checks and locks the file, then writes the pid record; the returned object owns the
 * descriptor and so the lock. raise_holder() reads that record from another process and signals
 * the pid in it.
 */
#include "jobs/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "jobs/app.h"
#include "quorlith/layout.h"
#include "quorlith/util/daemon.h"
#include "quorlith/util/paths.h"

namespace quorlith_app::jobs {

namespace fs = std::filesystem;
using quorlith::fail;

quorlith::Result<InstanceLock> InstanceLock::take(const App& app) {
  const fs::path shown = quorlith::layout::instance_lock(app.shown_home);
  auto unusable = [&](std::string why) {
    return fail("{} cannot be used as this data home's lock: {}. Remove it.", quorlith::util::path_text(shown), why);
  };
  const std::string name = shown.filename().native();
  // O_NOFOLLOW fails the open when the name is a symlink. O_CLOEXEC keeps a program started later
  // from inheriting the descriptor, which would hold the lock after this process ends.
  quorlith::util::Fd fd(
      ::openat(app.home_fd(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return unusable(quorlith::os_error(errno).message());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unusable(quorlith::os_error(errno).message());
  if (!S_ISREG(st.st_mode)) return unusable("not a regular file");
  if (auto ours = quorlith::util::check_ours(st, shown); !ours) return unusable(ours.error().chain());
  int locked;
  // LOCK_NB returns at once when another holder exists; only a call interrupted by a signal is
  // repeated.
  while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0 && errno == EWOULDBLOCK)
    return fail("Quorlith is already running on the data home {}", quorlith::util::path_text(app.shown_home));
  if (locked != 0) return unusable(quorlith::os_error(errno).message());
  // Written in place: a rename would put a new, unlocked file under the name.
  const pid_t self = ::getpid();
  const auto start = quorlith::util::process_start_time(self);
  const std::string record = start ? fmt::format("{} {}\n", self, *start) : fmt::format("{}\n", self);
  // Emptied first, so a shorter record leaves no tail of a longer one. A failed write does not
  // fail take(): the lock is already held.
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), record.data(), record.size(), 0);
  return InstanceLock(std::move(fd));
}

bool InstanceLock::raise_holder(const App& app) {
  if (app.refusal) return false;
  auto record = quorlith::util::read_pid_record(quorlith::layout::instance_lock(app.home));
  return record && record->pid != ::getpid() && quorlith::util::signal_recorded(*record, SIGUSR2);
}

}  // namespace quorlith_app::jobs
