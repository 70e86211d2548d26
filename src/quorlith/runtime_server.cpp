// Finding, starting, stopping and asking the private model server.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "quorlith/bundle.h"
#include "quorlith/runtime.h"
#include "quorlith/runtime_http.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"

namespace quorlith::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnvBinary = "QUORLITH_OLLAMA";

// Servers this process spawned and has not reaped yet. Such a pid cannot have been reused,
// so a pid found here is ours without further checks.
std::mutex g_spawned_mutex;
std::set<pid_t> g_spawned;

// Takes over a spawned server: a detached thread reaps it whenever it ends, so it never
// lingers as a zombie and its pid stays ours until then. The reaping happens under the lock,
// so a pid cannot be handed to another process while `stop` holds the lock to kill it.
void track(util::Child child) {
  pid_t pid = child.release();
  {
    std::lock_guard lock(g_spawned_mutex);
    g_spawned.insert(pid);
  }
  std::thread([pid]() noexcept {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(g_spawned_mutex);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_spawned.erase(pid);
  }).detach();
}

uint16_t port_from_env() {
  const char* value = std::getenv("QUORLITH_PORT");
  if (!value) return kDefaultPort;
  auto n = util::parse_u64_plus(value);
  if (!n || *n > 65535) return kDefaultPort;
  return static_cast<uint16_t>(*n);
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool is_script(const fs::path& file) {
  util::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  char head[2];
  return fd && ::read(fd.get(), head, 2) == 2 && head[0] == '#' && head[1] == '!';
}

// Whether the process runs the server executable: its executable is that file, or, for a
// script, the interpreter was handed that file as its script.
bool runs_binary(pid_t pid, const fs::path& binary) {
  fs::path proc = fs::path("/proc") / std::to_string(pid);
  if (same_file(proc / "exe", binary)) return true;
  if (!is_script(binary)) return false;
  auto cmdline = util::read_file(proc / "cmdline");
  if (!cmdline) return false;
  std::vector<std::string_view> args;
  std::string_view rest(*cmdline);
  while (!rest.empty() && args.size() < 4) {
    size_t nul = rest.find('\0');
    args.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  // "interpreter [option] script …": the script is the first or second argument.
  for (size_t i = 1; i < args.size() && i <= 2; ++i) {
    fs::path arg{std::string(args[i])};
    if (arg.is_relative()) arg = proc / "cwd" / arg;
    if (same_file(arg, binary)) return true;
  }
  return false;
}

// A positive decimal process id that fits a pid_t.
std::optional<pid_t> parse_pid(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto n = util::parse_u64_plus(text);
  if (!n || *n == 0 || *n > static_cast<uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(*n);
}

}  // namespace

// Whether anything answers "/api/version" with JSON, whatever its status: a server that
// answers at all holds the port.
bool Runtime::answering() const {
  auto answer = local_client(std::chrono::seconds(3)).get(url() + "/api/version");
  return answer && util::parse_json(answer->body).has_value();
}

bool has_spawned_server() {
  std::lock_guard lock(g_spawned_mutex);
  return !g_spawned.empty();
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
fs::path Runtime::models_dir() const { return home_ / "models"; }
fs::path Runtime::log_path() const { return home_ / "ollama.log"; }
fs::path Runtime::pid_path() const { return home_ / "ollama.pid"; }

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
  auto answer = local_client(std::chrono::seconds(3)).get(url() + std::string(path));
  if (!answer) return std::unexpected(answer.error());
  return read_answer(*answer);
}

Result<uint32_t> Runtime::start() const {
  if (answering()) return fail("something is already answering on {}; stop it first or pick another --port", url());
  auto found = find_binary();
  if (!found.path) return fail("no Ollama binary found (set QUORLITH_OLLAMA or bundle runtime/ollama)");

  std::error_code ec;
  fs::create_directories(models_dir(), ec);
  if (ec) return fail("creating {}: {}", models_dir().string(), ec.message());
  {
    util::Fd log(::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!log) return fail(errno_error(fmt::format("creating {}", log_path().string()), errno));
  }

  util::Command command;
  command.program = *found.path;
  command.args = {"serve"};
  command.env_set = {{"OLLAMA_HOST", fmt::format("127.0.0.1:{}", port_)}, {"OLLAMA_MODELS", models_dir().native()}};
  // Both streams append to the one log, so their lines land in the order written.
  command.out = util::Output::append_to(log_path());
  command.err = util::Output::append_to(log_path());
  auto child = util::Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  auto pid = static_cast<uint32_t>(child->pid());
  track(std::move(*child));

  if (auto written = util::write_file_atomic(pid_path(), std::to_string(pid)); !written)
    return std::unexpected(written.error());

  for (int attempt = 0; attempt < 50; ++attempt) {
    if (answering()) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return fail("Ollama did not answer on {} within 10 s; see {}", url(), log_path().string());
}

Result<void> Runtime::stop() const {
  auto text = util::read_file(pid_path());
  if (text && !util::is_utf8(*text)) text = fail("{} is not UTF-8 text", pid_path().string());
  if (!text) return fail(std::move(text.error()).context("no pid file; was it started with `ai start`?"));

  std::string trimmed(util::trim(*text));
  bool stopped = false;
  if (auto pid = parse_pid(trimmed)) {
    // A server we spawned stays unreaped while this lock is held, so its pid cannot be reused.
    std::unique_lock spawned_lock(g_spawned_mutex);
    bool ours = g_spawned.contains(*pid);
    if (!ours) {
      spawned_lock.unlock();
      // A pid file can outlive its server, and the number can since belong to anyone.
      auto binary = find_binary().path;
      ours = binary && runs_binary(*pid, *binary);
    }
    if (ours) {
      auto kill = util::find_in_path("kill");
      if (!kill) return fail(errno_error("starting kill", ENOENT));
      util::Command command;
      command.program = *kill;
      command.args = {trimmed};
      auto child = util::Child::spawn(command);
      if (!child) return std::unexpected(child.error());
      auto status = child->wait();
      if (!status) return std::unexpected(status.error());
      stopped = status->success();
    }
  }
  std::error_code ignored;
  fs::remove(pid_path(), ignored);
  if (!stopped) return fail("could not stop process {}", trimmed);
  return {};
}

Status Runtime::status() const {
  Status s;
  auto found = find_binary();
  if (found.path) s.binary = util::lossy_utf8(found.path->native());
  s.binary_source = std::move(found.source);
  s.url = url();
  s.models_dir = util::lossy_utf8(models_dir().native());
  if (auto version = get("/api/version"); version && version->is_object()) {
    if (auto it = version->find("version"); it != version->end() && it->is_string()) s.version = it->get<std::string>();
  }
  s.running = s.version.has_value();
  if (auto tags = get("/api/tags"); tags && tags->is_object()) {
    if (auto list = tags->find("models"); list != tags->end() && list->is_array())
      for (const auto& m : *list)
        if (m.is_object())
          if (auto name = m.find("name"); name != m.end() && name->is_string()) s.models.push_back(name->get<std::string>());
  }
  return s;
}

}  // namespace quorlith::runtime
