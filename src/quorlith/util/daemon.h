// Servers this program starts and leaves running (the resident ClamAV daemon, the model
// server): the pid files that name them, and the list of those still running, which the
// program stops at exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorlith/util/error.h"
#include "quorlith/util/process.h"

namespace quorlith::util {

// When the kernel started a process: clock ticks since boot, field 22 of /proc/PID/stat.
// None when there is no such process or its record cannot be read.
std::optional<uint64_t> process_start_time(pid_t pid);

// What a pid file says: "{pid} {start time}". A file from an older version holds the pid
// alone; such a record names no process for certain, so nothing is ever sent to it.
struct PidRecord {
  pid_t pid = 0;
  std::optional<uint64_t> start_time;
};

// The record in a pid file's text (white space around it ignored): a pid in 1..INT_MAX,
// optionally followed by one space and the start time. None for anything else.
std::optional<PidRecord> parse_pid_record(std::string_view text);

// The record of the pid file `path` when it is a regular file of ours (check_ours on the very
// file read): a record another user could have written names nothing. None otherwise.
std::optional<PidRecord> read_pid_record(const std::filesystem::path& path);

// Writes "{pid} {start time}" to `path` (through a temporary sibling). A process that is
// already gone gets its pid alone, which names nothing for certain.
Result<void> write_pid_file(const std::filesystem::path& path, pid_t pid);

// Whether the record names a running process of ours: one this program started that has not
// ended, or the very process the record was written for (same start time).
bool is_recorded_process(const PidRecord& record);

// Sends `signal` to the process the record names, but only when it is that very process: one
// this program started that has not ended, or a process of this user whose start time is the
// recorded one (checked and signalled through a pidfd, so a pid reused meanwhile is never
// hit). Returns whether the signal was delivered.
bool signal_recorded(const PidRecord& record, int signal);

// At start-up: a server that an earlier run of this program started and left running (it
// ended by a crash or kill -9). When the pid file (read with read_pid_record) names that very process (same start time)
// and it runs as this user, it is asked to end (SIGTERM), killed after `grace` when still
// there, and the file is removed; so is a file whose process is gone. A bare pid, a reused
// pid, another user's process or a server this run started is never signalled. Returns
// whether a process was stopped.
bool stop_left_running(const std::filesystem::path& pid_file,
                       std::chrono::milliseconds grace = std::chrono::seconds(5));

// Takes over a started server: a thread of its own reaps it the moment it ends, so it never
// lingers as a zombie, and until then its pid cannot belong to anyone else. The server is
// stopped by stop_all_spawned at the latest. Returns a number that names it here.
uint64_t keep_spawned(Child child, std::string kind);

// How a kept server ended; none while it runs (or when the number names nothing).
std::optional<ExitStatus> spawned_exit(uint64_t id);

// Sends a signal to a kept server that has not ended.
void signal_spawned(uint64_t id, int signal);

// Whether a kept server of that kind has not ended.
bool any_spawned(std::string_view kind);

// At exit: asks every kept server that still runs to end (SIGTERM), waits up to `grace` for
// them, then kills (SIGKILL) the ones left and waits a little for them to go.
void stop_all_spawned(std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace quorlith::util
