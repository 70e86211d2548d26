// The resident ClamAV daemon: a private clamd with a configuration of our own in one work
// folder, reached over its Unix-domain socket. It can be asked whether it answers, started on
// a database folder, asked to scan folders, and stopped. The daemon outlives the handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/bundle.h"
#include "quorlith/scan/report.h"
#include "quorlith/util/error.h"

namespace quorlith::engine {

// Orders paths component by component.
struct PathOrder {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

// What the daemon found: the file's path as it printed it, then its detections in reply order.
using Detections = std::map<std::filesystem::path, std::vector<scan::Detection>, PathOrder>;

struct Resident {
  std::filesystem::path dir;  // the work folder: clamd.conf, clamd.log, clamd.out, clamd.pid, clamd.sock, tmp

  // How long a reply may stay quiet. A quiet scan goes on while the daemon still answers
  // PING on a second connection; any other quiet reply is a failure.
  std::chrono::nanoseconds read_limit = std::chrono::seconds(600);
  // How long a stop waits for the daemon to go before it is killed.
  std::chrono::nanoseconds stop_limit = std::chrono::seconds(10);
  // The fixed folders of the tool lookup, after PATH.
  std::vector<std::filesystem::path> tool_folders{bundle::system_folders().begin(), bundle::system_folders().end()};

  // "clamd.sock" in the work folder while that path is shorter than 100 bytes; otherwise a
  // socket named by the work folder's digest in a private folder of this user under /tmp
  // (socket paths are limited to 108 bytes, and /tmp itself is shared).
  std::filesystem::path socket_path() const;

  // The text of clamd.conf for a database folder.
  std::string config(const std::filesystem::path& database) const;

  // True when the daemon answers PING with PONG; false on anything else.
  bool ping() const;

  // Writes the configuration, starts clamd on `database` and waits until it answers; returns
  // its process id. Fails when a daemon answers already, clamd cannot be found or started,
  // exits while loading (with its error lines) or does not answer within `limit` (then it
  // is killed and its pid file left in place). The pid file holds the pid and the process's
  // start time; the daemon is ours from the spawn on, and the program stops it at exit.
  Result<uint32_t> start(const std::filesystem::path& database, std::chrono::nanoseconds limit) const;

  // Asks the daemon to scan each root in its canonical form. Fails when a root cannot be made
  // canonical (with the root as context), on a connection failure, when the daemon reports an
  // error for a root itself or answers with words but no result, and when it stops answering
  // (an empty reply counts as clean only while the daemon still answers).
  Result<Detections> scan(const std::vector<std::filesystem::path>& roots) const;

  // The daemon's verdict on one file's bytes and the SHA-256 of those very bytes: the file is
  // opened once (no link followed unless `follow`, without blocking, a regular file only), the
  // daemon is handed that descriptor (FILDES) and the digest is read from it too, so what is
  // moved later can be checked against what the daemon judged. Errors: "{} is not a regular
  // file", "{} changed while it was scanned", "the engine could not scan {}: {}", "the engine
  // gave no result for {}: …", the connection's or the read's.
  struct HeldScan {
    std::vector<scan::Detection> detections;  // empty: clean
    std::string sha256;                       // lower-case hex
  };
  Result<HeldScan> scan_held(const std::filesystem::path& file, bool follow = false) const;

  // Asks a daemon that answers to shut down and waits up to `stop_limit` for it to go; one
  // that still answers is then sent SIGTERM, but only when the pid file names that very
  // process (same start time). Deletes the pid file and the socket.
  Result<void> stop() const;
};

// Reads one MULTISCAN reply for `root` (canonical) as it arrives, NUL-ended line by line,
// keeping only the detections, which it adds to `into`. Fails on a line longer than 64 KiB,
// when the daemon reports an error for the root itself, and (at the end) when the reply held
// words but no result. An empty reply (a folder without regular files) is clean.
class MultiscanReader {
 public:
  MultiscanReader(const std::filesystem::path& root, Detections& into);
  Result<void> feed(std::string_view bytes);
  Result<void> finish();
  // After finish: the reply held nothing but white space.
  bool said_nothing() const { return said_.empty(); }

 private:
  Result<void> piece(std::string_view raw);

  std::filesystem::path root_;
  std::string root_prefix_;
  Detections& into_;
  std::string pending_;  // the line not yet ended
  std::string said_;     // the start of what the daemon said, for an error
  bool any_result_ = false;
};

// Adds the detections of one whole MULTISCAN reply for `root` (canonical) to `into`.
Result<void> read_multiscan_reply(std::string_view reply, const std::filesystem::path& root, Detections& into);

}  // namespace quorlith::engine
