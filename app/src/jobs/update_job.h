// The update job's progress lines and running flag.
#pragma once

#include <string>
#include <vector>

namespace quorlith_app::jobs {

struct UpdateJob {
  std::vector<std::string> lines;  // of the current or last job, in the order appended
  bool running = false;            // from the moment a job is accepted until its last step
};

}  // namespace quorlith_app::jobs
