// One desktop program per data home: a lock on a file in the data home, held for the whole
// run, so that two copies never run the same scheduled slot, overwrite each other's settings
// or watch the same folders.
#pragma once

#include <filesystem>

#include "quorlith/util/error.h"
#include "quorlith/util/fs.h"

namespace quorlith_app::jobs {

class App;

class InstanceLock {
 public:
  // Takes the lock on the data home's lock file (made when missing, in the folder the App
  // holds) and writes this process's pid record into it. Fails with "Quorlith is already
  // running on the data home {home}" while another process holds it, and with "{lock file}
  // cannot be used as this data home's lock: {why}. Remove it." when it cannot be opened or
  // locked, or is not a file of ours: without the lock nothing may run.
  static quorlith::Result<InstanceLock> take(const App& app);

  // Asks the process that holds the lock of the App's data home to bring its window forward
  // (SIGUSR2), when the lock file is ours and its pid record names that very process of this
  // user. Returns whether it was asked.
  static bool raise_holder(const App& app);

 private:
  explicit InstanceLock(quorlith::util::Fd fd) : fd_(std::move(fd)) {}
  quorlith::util::Fd fd_;  // the lock lasts as long as this descriptor is open
};

}  // namespace quorlith_app::jobs
