// The update job: the ClamAV updater, then the rule package, then a reload of the engine set;
// started from the page or by the automatic-update thread, one job at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "jobs/guarded.h"
#include "quorlith/peers/rules.h"
#include "quorlith/peers/update.h"
#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith_app::jobs {

class App;

// Which parts of an update the automatic-update thread finds due.
struct DueParts {
  bool updater = false;  // no record, or the last updater run ended an hour ago or more
  bool rules = false;    // no manifest, or the rules were checked a day ago or more
};

// `now` is Unix seconds (0 when the clock reads before 1970: then nothing recorded is due).
// A time in the future counts as now.
DueParts due_parts(uint64_t now, const std::optional<quorlith::update::LastUpdate>& last,
                   const std::optional<quorlith::rules::Manifest>& manifest);

class UpdateJob {
 public:
  explicit UpdateJob(App& app);

  // Starts the job on a thread of its own: the ClamAV updater when `run_updater`, then the
  // rule package, then a reload when something changed or nothing is loaded.
  quorlith::Result<void> start(bool run_updater);

  // The automatic-update thread: after the first load, every six hours, starts the parts that
  // are due (ClamAV after an hour, the rules after a day).
  void start_automatic();

  // From the moment a job is accepted until its last step.
  bool running();
  // {"running", "lines", "last", "signatures", "rules", "load", "updater", "mirror"}: the job's
  // progress lines, the last updater run, the databases and rules on disk, the load, the
  // updater found and the database mirror set. Never fails.
  quorlith::util::Json status();

 private:
  // The job's progress lines and running flag.
  struct Progress {
    // Of the current or last job, in the order appended: the last kKeptLines of them, as long
    // as they take at most kKeptBytes in the answer, since the page asks for all of them on
    // every poll. Each line is cut to kLineBytes.
    static constexpr size_t kKeptLines = 1000;
    static constexpr size_t kKeptBytes = size_t{128} << 10;
    static constexpr size_t kLineBytes = size_t{2} << 10;
    struct Line {
      quorlith::util::Json text;
      size_t size = 0;  // in compact JSON
    };
    std::deque<Line> lines;
    size_t bytes = 0;  // of all the lines kept
    bool running = false;
  };

  void append(std::string_view line);
  void run(bool run_updater);
  // The job's last step, after its work or its failure.
  void finish();

  App& app_;
  Guarded<Progress> progress_;
};

}  // namespace quorlith_app::jobs
