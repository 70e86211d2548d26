// One desktop program per data home: a lock on a file in the data home, held for the whole
// run, so that two copies never run the same scheduled slot, overwrite each other's settings
// or watch the same folders.
#pragma once

#include <filesystem>

#include "quorlith/util/error.h"
#include "quorlith/util/fs.h"

namespace quorlith_app::jobs {

class InstanceLock {
 public:
  // Takes the lock on the data home's lock file (creating the folder and the file) and writes
  // this process's pid record into it. Fails with "Quorlith is already running on the data
  // home {home}" while another process holds it. A data home where the file cannot be made
  // or locked gives a lock that holds nothing: the start goes on, and later file operations
  // meet the failure, as they do without the lock.
  static quorlith::Result<InstanceLock> take(const std::filesystem::path& home);

  // Asks the process that holds the lock on `home` to bring its window forward (SIGUSR2),
  // when its pid record names that very process of this user. Returns whether it was asked.
  static bool raise_holder(const std::filesystem::path& home);

 private:
  explicit InstanceLock(quorlith::util::Fd fd) : fd_(std::move(fd)) {}
  quorlith::util::Fd fd_;  // the lock lasts as long as this descriptor is open
};

}  // namespace quorlith_app::jobs
