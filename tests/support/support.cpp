/*
 * Gives the tests shared helpers for files with set modes, environment changes, child processes
 * and their measurement, and waiting on process ids. Most process helpers fill a util::Command and
 * pass it to util::Child::spawn or util::run_capture, and throw when it cannot be launched;
 * start_xvfb returns an empty Display instead. ScopedEnv changes the environment of the test
 * process itself, while the command helpers set only the child's.
 */
#include "support.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorlith/util/process.h"

namespace quorlith::test {

std::filesystem::path make_dirs(const std::filesystem::path& path) {
  std::filesystem::path made;
  for (const auto& part : path) {
    made /= part;
    // Each prefix is made in turn: for /a/b these are /, /a and /a/b. What exists already is
    // accepted and keeps its mode.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "mkdir " + made.string());
  }
  // mkdir reports EEXIST for a plain file too, so the result is checked. An empty path also fails
  // here, so write() needs a path that names a folder.
  if (!std::filesystem::is_directory(path)) throw std::runtime_error(path.string() + " is not a folder");
  return path;
}

std::filesystem::path write(const std::filesystem::path& path, std::string_view bytes) {
  make_dirs(path.parent_path());
  // The mode counts only for a new file; an existing one is emptied and keeps its own.
  auto fd = util::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || util::write_all(fd.get(), bytes) != 0) throw std::runtime_error("cannot write " + path.string());
  return path;
}

std::filesystem::path write_executable(const std::filesystem::path& path, std::string_view bytes) {
  write(path, bytes);
  // A separate step, because write() creates files without execute permission and the umask does
  // not apply to this call.
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

void set_desktop_env(util::Command& command, const std::string& display, const std::filesystem::path& dir,
                     const std::filesystem::path& home) {
  // This replaces the whole list, so a caller's own entries must be added afterwards.
  command.env_set = {{"DISPLAY", display},
                     {"HOME", (dir / "user").string()},
                     {"XDG_DATA_HOME", (dir / "xdg-data").string()},
                     {"XDG_CACHE_HOME", (dir / "xdg-cache").string()},
                     {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
                     {"QUORLITH_HOME", home.string()},
                     {"QUORLITH_FRESHCLAM", "/bin/false"},
                     {"QUORLITH_RULES_API", "http://127.0.0.1:1"}};
  command.env_remove = {"WAYLAND_DISPLAY"};
}

util::Command python_as_nobody(std::string_view script, std::vector<std::string> args) {
  util::Command command;
  command.program = "/usr/bin/setpriv";
  command.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c", std::string(script)};
  // Python takes the argument after -c as the program, so these must follow the script; it sees
  // them as sys.argv[1] and on.
  command.args.insert(command.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return command;
}

Display start_xvfb() {
  Display display;
  auto xvfb = util::find_in_path("Xvfb");
  if (!xvfb) return display;
  // With -displayfd 1 Xvfb writes the number it picked to standard output, followed by a newline:
  // "99" becomes the name ":99".
  util::Command command{*xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}};
  command.out = util::Output::pipe();
  auto child = util::Child::spawn(command);
  if (!child) return display;
  std::string number;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
  // The output ended before any digit, so no display came up and both fields stay empty.
  if (number.empty()) return display;
  display.name = ":" + number;
  display.server = std::move(*child);
  return display;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, because setenv may invalidate the pointer. A variable that was unset leaves
  // old_ without a value, which differs from an empty one.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// Values for the same name must end in reverse order of their making, as nested scopes do, or an
// inner value comes back.
ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

bool process_ends(int pid, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state follows the name, which is in parentheses and may hold anything.
    auto close = line.rfind(')');
    // In "42 (sh) Z 1" the last ')' is at index 6 and the state at 8. Z is a process that has
    // ended but is not yet reaped.
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    // Tested after the look at /proc, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

util::Captured run_piped(util::Command command, std::chrono::seconds limit) {
  command.out = util::Output::pipe();
  command.err = util::Output::pipe();
  auto ran = util::run_capture(std::move(command), {.time = limit});
  if (!ran) throw std::runtime_error(ran.error().chain());
  return std::move(*ran);
}

std::vector<int> pids_in(const std::filesystem::path& file) {
  std::vector<int> pids;
  std::ifstream in(file);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

std::filesystem::path fixture(std::string_view name) { return std::filesystem::path(QUORLITH_FIXTURES) / name; }

std::filesystem::path binary() {
  const char* env = std::getenv("QUORLITH_BINARY");
  // A variable that is set but empty counts as unset.
  return env && *env ? env : QUORLITH_BINARY;
}

Measured run_measured(const std::vector<std::string>& args, const std::filesystem::path& home,
                      const std::filesystem::path& logs) {
  util::Command command;
  command.program = binary();
  command.args = args;
  command.env_set = {{"QUORLITH_HOME", home.native()}};
  command.out = util::Output::append_to(logs / "out");
  command.err = util::Output::append_to(logs / "err");
  const auto started = std::chrono::steady_clock::now();
  auto child = util::Child::spawn(command);
  if (!child) throw std::runtime_error(child.error().chain());
  // The pid is taken out of the handle because wait4 below must do the reaping: the kernel hands
  // over the child's usage with it.
  const pid_t pid = child->release();
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto as_seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {util::ExitStatus::from_wait_status(status),
          util::read_file(logs / "out").value_or(""),
          util::read_file(logs / "err").value_or(""),
          static_cast<uint64_t>(usage.ru_maxrss) * 1024,
          seconds,
          as_seconds(usage.ru_utime) + as_seconds(usage.ru_stime)};
}

RunResult run_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  util::Command command;
  command.program = binary();
  command.args = args;
  for (const auto& e : env) {
    auto eq = e.find('=');
    // Split at the first '=': "A=b=c" sets A to "b=c", and "A" alone sets it to an empty value.
    command.env_set.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  auto captured = util::run_capture(command);
  if (!captured) throw std::runtime_error(captured.error().chain());
  RunResult r;
  r.exit_code = captured->status.signaled ? -1 : captured->status.code;
  r.out = std::move(captured->out);
  r.err = std::move(captured->err);
  return r;
}

int gone_pid() {
  util::Command command;
  command.program = "/bin/true";
  auto child = util::Child::spawn(command);
  if (!child) throw std::runtime_error(child.error().chain());
  // Read before wait() reaps the child; after that the number is free for the kernel to use again.
  const int pid = child->pid();
  (void)child->wait();
  return pid;
}

std::vector<std::string> keys(const util::Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    // send may take only part of the bytes; the rest goes round again.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

OthersFolder::OthersFolder(std::filesystem::path path) : path_(std::move(path)) {
  const passwd* nobody = ::getpwnam("nobody");
  // mkdir comes last, so it is tried only by root and when nobody exists. It fails on anything
  // already at the path, so the destructor does not remove a folder made elsewhere.
  if (::geteuid() != 0 || !nobody || ::mkdir(path_.c_str(), 0755) != 0) return;
  // Set before chown, so the folder is removed even when that fails.
  made_ = true;
  if (::chown(path_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) ADD_FAILURE() << "chown " << path_;
}

OthersFolder::~OthersFolder() {
  std::error_code ignored;
  if (made_) std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorlith::test
