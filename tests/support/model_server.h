// The stand-in model server (tests/fixtures/ollama) run by a test itself, and port helpers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorlith/util/fs.h"
#include "quorlith/util/process.h"
#include "temp_dir.h"

namespace quorlith::test {

// The stand-in server program.
std::filesystem::path standin();

// A port nothing listens on right now.
uint16_t free_port();

// Whether something listens on the port.
bool accepts(uint16_t port);

// The stand-in server started by the test itself, not through a Runtime. It binds a port of
// the system's choosing and names it in its log.
class StandIn {
 public:
  // With `user`, the server runs as that user (through setpriv; the caller must be root).
  explicit StandIn(std::filesystem::path store, std::vector<std::pair<std::string, std::string>> env = {},
                   std::optional<std::string> user = std::nullopt);
  uint16_t port() const { return port_; }
  std::string url() const;
  pid_t pid() const { return child_->pid(); }
  bool ended() { return child_->try_wait().has_value(); }
  // What the server wrote: its start line and one line per request.
  std::string log() const;

 private:
  test::TempDir scratch_;
  uint16_t port_ = 0;
  std::filesystem::path store_;
  std::optional<util::Child> child_;
};

}  // namespace quorlith::test
