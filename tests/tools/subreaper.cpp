// Runs a command as a child subreaper, for the test runs' leftover check:
//   subreaper COMMAND [ARG...]
// A process the command leaves running, of any name and however deep, is handed to us when its
// parent ends. Once the command has ended, whatever still runs under us is listed on standard
// error with its command line ("left behind: PID ARGS"), killed and reaped. The status is the
// command's own when it failed (128 + the signal when it was killed), else 3 when something was
// left behind, else 0. Processes of the same user outside the command are never looked at.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kLeftBehind = 3;

// The text of a /proc file; empty when the process has gone (a read then fails with ESRCH,
// which a stream would throw on).
std::string proc_text(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

// The parent of `pid` from /proc/PID/stat; 0 when it has gone.
pid_t parent_of(pid_t pid) {
  const std::string stat = proc_text(pid, "stat");
  // The command name may hold spaces and parentheses: the fields go on after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z') return 0;
  return parent;
}

// Every living process below us, parents before their children.
std::vector<pid_t> descendants() {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (const pid_t parent = parent_of(pid)) children.emplace(parent, pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> queue{::getpid()};
  while (!queue.empty()) {
    const pid_t parent = queue.back();
    queue.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      found.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return found;
}

std::string command_line(pid_t pid) {
  std::string args = proc_text(pid, "cmdline");
  while (!args.empty() && args.back() == '\0') args.pop_back();
  for (char& c : args)
    if (c == '\0') c = ' ';
  return args;
}

// Reaps what has ended; false once no child at all is left.
bool reap_ended() {
  pid_t pid;
  while ((pid = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
  }
  return !(pid < 0 && errno == ECHILD);
}

// What is still under us after a grace of up to two seconds: a child killed as its test ended
// may take a moment to go.
std::vector<pid_t> still_running() {
  std::vector<pid_t> left;
  for (int i = 0; i < 40; ++i) {
    reap_ended();
    left = descendants();
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return left;
}

// Kills what was left (only our own descendants) and reaps it, within ten seconds: when we end,
// nothing of the command is left, not even a process that has not been reaped.
void end_all(const std::vector<pid_t>& left) {
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  for (int i = 0; i < 200; ++i) {
    const bool children = reap_ended();
    const auto rest = descendants();
    if (!children && rest.empty()) return;
    for (pid_t pid : rest) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: subreaper COMMAND [ARG...]\n", stderr);
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("subreaper: prctl");
    return 2;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("subreaper: fork");
    return 2;
  }
  if (child == 0) {
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "subreaper: cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  // Orphans handed to us while the command runs are reaped as they end.
  int status = 0;
  for (;;) {
    int s = 0;
    const pid_t ended = ::waitpid(-1, &s, 0);
    if (ended == child) {
      status = s;
      break;
    }
    if (ended < 0 && errno != EINTR) {
      std::perror("subreaper: waitpid");
      return 2;
    }
  }
  const auto left = still_running();
  for (pid_t pid : left) std::fprintf(stderr, "left behind: %d %s\n", pid, command_line(pid).c_str());
  end_all(left);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  return left.empty() ? 0 : kLeftBehind;
}
