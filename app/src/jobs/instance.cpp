#include "jobs/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "quorlith/layout.h"
#include "quorlith/util/daemon.h"
#include "quorlith/util/paths.h"

namespace quorlith_app::jobs {

namespace fs = std::filesystem;
using quorlith::fail;

quorlith::Result<InstanceLock> InstanceLock::take(const fs::path& home) {
  std::error_code ignored;
  fs::create_directories(home, ignored);
  const fs::path path = quorlith::layout::instance_lock(home);
  quorlith::util::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return InstanceLock(quorlith::util::Fd());
  int locked;
  while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0 && errno == EWOULDBLOCK)
    return fail("Quorlith is already running on the data home {}", quorlith::util::path_text(home));
  if (locked != 0) return InstanceLock(quorlith::util::Fd());
  // Written in place: a rename would put a new, unlocked file under the name.
  const pid_t self = ::getpid();
  const auto start = quorlith::util::process_start_time(self);
  const std::string record = start ? fmt::format("{} {}\n", self, *start) : fmt::format("{}\n", self);
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), record.data(), record.size(), 0);
  return InstanceLock(std::move(fd));
}

bool InstanceLock::raise_holder(const fs::path& home) {
  auto text = quorlith::util::read_file(quorlith::layout::instance_lock(home));
  if (!text) return false;
  auto record = quorlith::util::parse_pid_record(*text);
  return record && record->pid != ::getpid() && quorlith::util::signal_recorded(*record, SIGUSR2);
}

}  // namespace quorlith_app::jobs
