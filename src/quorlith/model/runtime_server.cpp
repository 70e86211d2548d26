// Finding, starting, stopping and asking the private model server.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quorlith/bundle.h"
#include "quorlith/layout.h"
#include "quorlith/model/internal/runtime_http.h"
#include "quorlith/model/runtime.h"
#include "quorlith/util/daemon.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"

namespace quorlith::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnvBinary = "QUORLITH_OLLAMA";
constexpr std::string_view kServerKind = "model server";
constexpr int kStartTries = 50;

uint16_t port_from_env() {
  const char* value = std::getenv("QUORLITH_PORT");
  if (!value) return kDefaultPort;
  auto n = util::parse_u64_plus(value);
  if (!n || *n > 65535) return kDefaultPort;
  return static_cast<uint16_t>(*n);
}

}  // namespace

// Whether anything answers "/api/version" with JSON, whatever its status: a server that
// answers at all holds the port.
bool Runtime::answering() const {
  auto answer = local_client(port_, {.timeout = std::chrono::seconds(3), .answer_limit = kStatusAnswerLimit})
                    .get(url() + "/api/version");
  return answer && util::parse_json(answer->body).has_value();
}

bool has_spawned_server() { return util::any_spawned(kServerKind); }

namespace {

// One socket of a table of /proc/net/tcp or tcp6: "sl local_address rem_address st tx:rx
// tr:when retrnsmt uid …", addresses in the kernel's hex form.
struct TcpRow {
  std::string_view local, remote, state;
  uint32_t uid = 0;
};

std::vector<TcpRow> tcp_rows(std::string_view table) {
  std::vector<TcpRow> rows;
  bool header = true;
  for (auto line : util::lines(table)) {
    if (std::exchange(header, false)) continue;
    std::vector<std::string_view> fields;
    for (std::string_view rest = line; fields.size() < 8;) {
      rest = util::trim_start(rest);
      if (rest.empty()) break;
      size_t end = rest.find_first_of(" \t");
      fields.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    uint32_t uid = 0;
    if (fields.size() < 8) continue;
    auto [u_end, u_ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (u_ec != std::errc()) continue;
    rows.push_back({fields[1], fields[2], fields[3], uid});
  }
  return rows;
}

// An IPv4 address and port as the kernel writes them in /proc/net/tcp ("0100007F:B886" on a
// little-endian machine: the address's four bytes read as one native number), or as the same
// address mapped into IPv6 in /proc/net/tcp6.
std::string proc_address(in_addr address, uint16_t port, bool mapped) {
  uint32_t word = 0;
  std::memcpy(&word, &address.s_addr, sizeof word);
  if (!mapped) return fmt::format("{:08X}:{:04X}", word, port);
  const unsigned char prefix[4] = {0, 0, 0xFF, 0xFF};
  uint32_t ffff = 0;
  std::memcpy(&ffff, prefix, sizeof ffff);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", 0, 0, ffff, word, port);
}

Result<sockaddr_in> ipv4_address(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return fail(os_error(errno));
  if (address.sin_family != AF_INET) return fail("not an IPv4 connection");
  return address;
}

// Tries at reading the tables: a row can be missed when the table changes between two reads.
constexpr int kTableReads = 3;

}  // namespace

std::vector<uint32_t> listener_owners(std::string_view table, uint16_t port) {
  std::vector<uint32_t> owners;
  for (const TcpRow& row : tcp_rows(table)) {
    if (row.state != "0A") continue;  // 0A: listening
    size_t colon = row.local.rfind(':');
    if (colon == std::string_view::npos) continue;
    uint32_t local_port = 0;
    std::string_view hex = row.local.substr(colon + 1);
    auto [p_end, p_ec] = std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16);
    if (p_ec != std::errc() || local_port != port) continue;
    owners.push_back(row.uid);
  }
  return owners;
}

Result<void> check_server_end(int fd, uint16_t port) {
  auto ours = ipv4_address(fd, false);
  auto peer = ipv4_address(fd, true);
  if (!ours || !peer || peer->sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(peer->sin_port) != port)
    return fail("the connection does not lead to 127.0.0.1:{}", port);
  for (int read = 0; read < kTableReads; ++read) {
    for (bool mapped : {false, true}) {
      auto text = util::read_file(mapped ? "/proc/net/tcp6" : "/proc/net/tcp");
      if (!text) continue;
      const std::string server = proc_address(peer->sin_addr, port, mapped);
      const std::string client = proc_address(ours->sin_addr, ntohs(ours->sin_port), mapped);
      for (const TcpRow& row : tcp_rows(*text)) {
        if (row.local != server || row.remote != client) continue;
        if (row.uid != ::geteuid()) return fail("port {} is held by another user's process", port);
        return {};
      }
    }
  }
  return fail("the server on port {} went away before its owner could be checked", port);
}

util::Json to_json(const Status& s) {
  util::Json j = util::Json::object();
  j["binary"] = s.binary ? util::text(*s.binary) : util::Json(nullptr);
  j["binary_source"] = util::text(s.binary_source);
  j["url"] = util::text(s.url);
  j["models_dir"] = util::text(s.models_dir);
  j["running"] = s.running;
  j["version"] = s.version ? util::text(*s.version) : util::Json(nullptr);
  util::Json models = util::Json::array();
  for (const auto& m : s.models) models.push_back(util::text(m));
  j["models"] = std::move(models);
  return j;
}

Runtime::Runtime(std::optional<uint16_t> port) : home_(runtime::home()), port_(port ? *port : port_from_env()) {}

Runtime::Runtime(fs::path home, uint16_t port) : home_(std::move(home)), port_(port) {}

std::string Runtime::url() const { return fmt::format("http://127.0.0.1:{}", port_); }
fs::path Runtime::models_dir() const { return layout::models_dir(home_); }
fs::path Runtime::log_path() const { return layout::ollama_log(home_); }
fs::path Runtime::pid_path() const { return layout::ollama_pid(home_); }

FoundBinary Runtime::find_binary() {
  if (const char* value = std::getenv(std::string(kEnvBinary).c_str()))
    return {fs::path(value), std::string(kEnvBinary)};
  for (const auto& dir : bundle::engine_dirs()) {
    if (!dir.has_parent_path()) continue;
    fs::path runtime_dir = dir.parent_path() / "runtime";
    for (const auto& candidate : {runtime_dir / "ollama", runtime_dir / "bin" / "ollama"})
      if (util::is_file(candidate)) return {candidate, "bundled"};
  }
  for (const auto& dir : util::path_entries())
    if (auto candidate = dir / "ollama"; util::is_file(candidate)) return {candidate, "PATH (development fallback)"};
  return {std::nullopt, "not found"};
}

Result<util::Json> Runtime::get(std::string_view path) const {
  QUORLITH_ASSIGN_OR_RETURN(
      auto answer, local_client(port_, {.timeout = std::chrono::seconds(3), .answer_limit = kStatusAnswerLimit})
                       .get(url() + std::string(path)));
  return read_answer(answer);
}

Result<void> Runtime::check_port_owner() const {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = util::read_file(table);
    if (!text) continue;
    for (uint32_t uid : listener_owners(*text, port_))
      if (uid != ::geteuid()) return fail("port {} is held by another user's process", port_);
  }
  return {};
}

Result<uint32_t> Runtime::start() const {
  QUORLITH_TRY(check_port_owner());
  if (answering()) return fail("something is already answering on {}; stop it first or pick another --port", url());
  auto found = find_binary();
  if (!found.path) return fail("no Ollama binary found (set QUORLITH_OLLAMA or bundle runtime/ollama)");

  for (const auto& ours : {home_, models_dir()}) QUORLITH_TRY(util::make_our_folder(ours));
  {
    util::Fd log(::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!log) return fail(errno_error(fmt::format("creating {}", log_path().string()), errno));
  }

  util::Command command;
  command.program = *found.path;
  command.args = {"serve"};
  command.env_set = {{"OLLAMA_HOST", fmt::format("127.0.0.1:{}", port_)}, {"OLLAMA_MODELS", models_dir().native()}};
  // Both streams append to the one log, so their lines land in the order written.
  command.out = util::Output::append_to(log_path());
  command.err = util::Output::append_to(log_path());
  QUORLITH_ASSIGN_OR_RETURN(auto child, util::Child::spawn(command));
  const pid_t pid = child.pid();
  // Ours from here on: stopped at exit even when it never answers.
  util::keep_spawned(std::move(child), std::string(kServerKind));

  QUORLITH_TRY(util::write_pid_file(pid_path(), pid));

  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    // Whoever answers must be our server: another user's process may have taken the port.
    QUORLITH_TRY(check_port_owner());
    if (answering()) return static_cast<uint32_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return fail("Ollama did not answer on {} within 10 s; see {}", url(), log_path().string());
}

Result<void> Runtime::stop() const {
  // A pid file another user could write names whatever process they like.
  for (const auto& ours : {home_, pid_path()}) QUORLITH_TRY(util::check_ours(ours));
  auto read = util::read_file(pid_path());
  if (read && !util::is_utf8(*read)) read = fail("{} is not UTF-8 text", pid_path().string());
  QUORLITH_ASSIGN_OR_RETURN(auto text, with_context(std::move(read), "no pid file; was it started with `ai start`?"));

  std::string trimmed(util::trim(text));
  // Only the very process the file was written for is sent the signal: never one that took
  // over its number later, whatever it runs.
  auto record = util::parse_pid_record(trimmed);
  const bool stopped = record && util::signal_recorded(*record, SIGTERM);
  std::error_code ignored;
  fs::remove(pid_path(), ignored);
  if (!stopped) return fail("could not stop process {}", record ? std::to_string(record->pid) : trimmed);
  return {};
}

Status Runtime::status() const {
  Status s;
  auto found = find_binary();
  if (found.path) s.binary = util::path_text(*found.path);
  s.binary_source = std::move(found.source);
  s.url = url();
  s.models_dir = util::path_text(models_dir());
  // Another user's server on our port is not ours: neither running for us nor listing our models.
  if (!check_port_owner()) return s;
  if (auto version = get("/api/version"); version && version->is_object()) {
    if (auto it = version->find("version"); it != version->end() && it->is_string()) s.version = it->get<std::string>();
  }
  s.running = s.version.has_value();
  if (auto tags = get("/api/tags"); tags && tags->is_object()) {
    if (auto list = tags->find("models"); list != tags->end() && list->is_array())
      for (const auto& m : *list)
        if (m.is_object())
          if (auto name = m.find("name"); name != m.end() && name->is_string())
            s.models.push_back(name->get<std::string>());
  }
  return s;
}

}  // namespace quorlith::runtime
