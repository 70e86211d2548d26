// The data home and the user's own model store, and the handle on our private model server
// (an Ollama server we start ourselves): start, stop, status, chat, download, copying models.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith::runtime {

// The data home: QUORLITH_HOME unchanged when set (even empty); else
// "Library/Application Support/Corvendrake/Quorlith" under HOME, else USERPROFILE, else ".".
// Computes a path only: nothing is created or checked.
std::filesystem::path home();

// The user's own model store: OLLAMA_MODELS unchanged when set; else ".ollama/models" under
// HOME, else USERPROFILE, else the bare relative path.
std::filesystem::path user_models_dir();

inline constexpr uint16_t kDefaultPort = 47334;

// The folder of a model store under "manifests" that holds the models of the registry the
// server downloads from; only models under it are listed or copied.
inline constexpr std::string_view kRegistryFolder = "registry.ollama.ai";

// Where the server executable was found.
struct FoundBinary {
  std::optional<std::filesystem::path> path;  // none when not found
  std::string source;  // "QUORLITH_OLLAMA", "bundled", "PATH (development fallback)" or "not found"
};

// The server's state as read now.
struct Status {
  std::optional<std::string> binary;  // path of the executable found, as text
  std::string binary_source;
  std::string url;         // the base address
  std::string models_dir;  // the private model store, as text
  bool running = false;    // exactly when `version` is set
  std::optional<std::string> version;
  std::vector<std::string> models;  // names the server lists, in its order
};

// {"binary", "binary_source", "url", "models_dir", "running", "version", "models"}.
util::Json to_json(const Status& status);

// Progress of a download: bytes completed and total of one progress line.
using Progress = std::function<void(uint64_t completed, uint64_t total)>;

// Handle on the private model server: the data home and the port on 127.0.0.1. Handles share
// nothing; all state lives in the server and in "ollama.pid" / "ollama.log" of the data home,
// so a later handle can stop a server an earlier one started.
class Runtime {
 public:
  // The data home from home(); the port given, else QUORLITH_PORT ("+" and digits, 0 to
  // 65535), else 47334.
  explicit Runtime(std::optional<uint16_t> port = std::nullopt);
  Runtime(std::filesystem::path home, uint16_t port);

  // QUORLITH_OLLAMA (unchecked), then runtime/ollama or runtime/bin/ollama beside each engine
  // folder, then "ollama" in each PATH entry (empty entries skipped). Never fails.
  static FoundBinary find_binary();

  // GET of a path ("/api/version") within 3 s, the answer as JSON. An error status whose answer
  // has no error text fails with "model error: HTTP {status}".
  Result<util::Json> get(std::string_view path) const;

  // Starts "ollama serve" on our port with the private store, records its pid and start time
  // in "ollama.pid", sends its output to "ollama.log" and waits up to 10 s for it to answer.
  // Returns the pid. The server is ours from the spawn on: the program stops it at exit.
  Result<uint32_t> start() const;

  // Stops (SIGTERM) the server named in "ollama.pid", but only when that process is the one
  // the file was written for (a server we spawned, or the same start time); the pid file is
  // removed either way.
  Result<void> stop() const;

  // Fails with "port {} is held by another user's process" when a socket that listens on our
  // port belongs to another user: such a server is never asked anything or sent anything.
  Result<void> check_port_owner() const;

  // Executable, address, store, version and model list as read now. Never fails.
  Status status() const;

  // One non-streamed chat answer (600 s limit) with any reasoning block removed.
  Result<std::string> chat(std::string_view model, std::string_view system, std::string_view user) const;

  // Has the server download a model; `on_progress` gets the counts of every progress line, on
  // this thread, before the next line is read. Succeeds when the last status is "success".
  Result<void> pull_with_progress(std::string_view model, const Progress& on_progress) const;

  // Copies a model (manifest and the blobs the private store lacks) from `store` (default: the
  // user's own store) into the private store; the manifest goes last, through a temporary
  // name, so a cut copy never looks installed. Returns the number of blobs copied.
  Result<uint64_t> adopt(std::string_view model,
                         const std::optional<std::filesystem::path>& store = std::nullopt) const;

  const std::filesystem::path& home() const { return home_; }
  uint16_t port() const { return port_; }
  std::string url() const;                   // "http://127.0.0.1:{port}"
  std::filesystem::path models_dir() const;  // "models" in the data home
  std::filesystem::path log_path() const;    // "ollama.log" in the data home
  std::filesystem::path pid_path() const;    // "ollama.pid" in the data home

 private:
  bool answering() const;

  std::filesystem::path home_;
  uint16_t port_;
};

// What follows the last "</think>" (the whole text when there is none), trimmed.
std::string strip_reasoning(std::string_view text);

// The sorted names of the models in a store: "model:tag" for the namespace "library",
// "namespace/model:tag" for others. Never fails: what cannot be read is left out.
std::vector<std::string> manifests_in(const std::filesystem::path& store);

// Removes the temporary blob and manifest files that copies into the private store `store`
// left when they were cut midway (a live copy's are kept). Copies and the start call it.
void remove_cut_copies(const std::filesystem::path& store);

// True while a server this process spawned has not ended (the application stops it at exit).
bool has_spawned_server();

// The user ids owning the sockets that listen on `port` in a table of /proc/net/tcp or tcp6.
std::vector<uint32_t> listener_owners(std::string_view table, uint16_t port);

}  // namespace quorlith::runtime
