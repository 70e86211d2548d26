#include "quorlith/peers/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ranges>
#include <system_error>
#include <thread>

#include "quorlith/layout.h"
#include "quorlith/util/daemon.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/process.h"
#include "quorlith/util/run_folder.h"
#include "quorlith/util/utf8.h"

namespace quorlith::engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kConfigHeader = "# Written by Quorlith. Private to this app; not a system service.\n";
constexpr std::string_view kOfficialDetail = "official engine (resident)";
constexpr size_t kSocketPathLimit = 100;
// The longest reply to PING or SHUTDOWN, and the longest line of a scan reply (a path and a
// signature name), that we take from the daemon.
constexpr size_t kShortReplyLimit = 4096;
constexpr size_t kReplyLineLimit = 65536;
// How much of a reply without any result an error message quotes.
constexpr size_t kQuotedReplyLimit = 4096;
constexpr std::string_view kDaemonKind = "clamd";

// The folder of fallback sockets: ours alone, so no other user can plant or swap a socket.
// Without a folder of our own to hold it, the shared one: a folder planted there is refused.
fs::path private_socket_folder() {
  auto parent = util::run_folder();
  return (parent ? *parent : util::temp_folder()) / fmt::format("quorlith-sockets-{}", ::geteuid());
}

// A connection to the daemon, refused unless the listener runs as this user.
Result<util::Fd> connect_to(const fs::path& socket_path) {
  auto where = [&](int err) {
    return fail(errno_error(fmt::format("connecting to {}", util::path_text(socket_path)), err));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& raw = socket_path.native();
  if (raw.size() >= sizeof addr.sun_path) return where(ENAMETOOLONG);
  std::memcpy(addr.sun_path, raw.data(), raw.size());
  util::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return where(errno);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    if (errno != EINTR) return where(errno);
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return where(errno);
  if (peer.uid != ::geteuid())
    return fail("the engine socket {} belongs to another user (uid {})", util::path_text(socket_path), peer.uid);
  return fd;
}

int poll_ms(std::chrono::nanoseconds limit) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// Reads until the daemon closes the connection, handing each chunk to `take`, which may end
// the read with an error. When nothing arrives for `limit`, `still_alive` decides whether to
// keep waiting.
template <class StillAlive, class Take>
Result<void> read_to_end(int fd, std::chrono::nanoseconds limit, StillAlive still_alive, Take take) {
  char buffer[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, poll_ms(limit));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("reading from the engine", errno));
    }
    if (ready == 0) {
      if (still_alive()) continue;
      return fail(errno_error("reading from the engine", ETIMEDOUT));
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("reading from the engine", errno));
    }
    if (n == 0) return {};
    if (auto taken = take(std::string_view(buffer, static_cast<size_t>(n))); !taken) return taken;
  }
}

// Collects a short reply (PONG, the answer to a shutdown); a longer one is no reply of clamd's.
struct ShortReply {
  std::string* into;
  Result<void> operator()(std::string_view bytes) const {
    if (bytes.size() > kShortReplyLimit - into->size())
      return fail("the engine's answer is longer than {} bytes", kShortReplyLimit);
    into->append(bytes);
    return {};
  }
};

Result<void> send_command(int fd, std::string_view command) {
  std::string message = "z";
  message.append(command);
  message.push_back('\0');
  std::string_view rest = message;
  while (!rest.empty()) {
    // A daemon that hung up must give an error here, not a SIGPIPE that ends the program.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("writing to the engine", errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

template <class StillAlive, class Take>
Result<void> ask(const fs::path& socket_path, std::string_view command, std::chrono::nanoseconds limit,
                 StillAlive still_alive, Take take) {
  QUORLITH_ASSIGN_OR_RETURN(auto fd, connect_to(socket_path));
  QUORLITH_TRY(send_command(fd.get(), command));
  return read_to_end(fd.get(), limit, still_alive, take);
}

// The first three lines of the daemon's output that carry an error, joined by " | ".
std::string error_lines(const fs::path& out_file) {
  auto bytes = util::read_file(out_file);
  std::string text = bytes ? util::lossy_utf8(*bytes) : std::string();
  std::string joined;
  int taken = 0;
  for (auto line : util::lines(text)) {
    if (taken == 3) break;
    if (line.find("ERROR") == std::string_view::npos && line.find("Error") == std::string_view::npos) continue;
    if (taken++) joined += " | ";
    joined.append(line);
  }
  return joined;
}

Result<void> create_empty(const fs::path& path) {
  util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_error(fmt::format("creating {}", util::path_text(path)), errno));
  return {};
}

}  // namespace

bool PathOrder::operator()(const fs::path& a, const fs::path& b) const { return util::compare_paths(a, b) < 0; }

fs::path Resident::socket_path() const {
  fs::path joined = layout::clamd_socket(dir);
  if (joined.native().size() < kSocketPathLimit) return joined;
  std::string digest = util::sha256_hex(util::path_text(dir));
  return private_socket_folder() / (digest.substr(0, 12) + ".sock");
}

std::string Resident::config(const fs::path& database) const {
  std::string socket = fmt::format("LocalSocket {}\nLocalSocketMode 600\n", util::path_text(socket_path()));
  return fmt::format(
      "{}{}DatabaseDirectory {}\nForeground yes\nLogFile {}\nTemporaryDirectory {}\nMaxThreads 4\n"
      "ConcurrentDatabaseReload no\n",
      kConfigHeader, socket, util::path_text(database), util::path_text(layout::clamd_log(dir)),
      util::path_text(layout::clamd_temp_dir(dir)));
}

bool Resident::ping() const {
  std::string reply;
  if (!ask(
          socket_path(), "PING", read_limit, [] { return false; }, ShortReply{&reply}))
    return false;
  std::string_view text(reply);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text == "PONG";
}

Result<uint32_t> Resident::start(const fs::path& database, std::chrono::nanoseconds limit) const {
  if (ping()) return fail("the engine is already running");
  auto tool = bundle::find_clam_tool("clamd", "QUORLITH_CLAMD", tool_folders);
  if (!tool) return fail("ClamAV engine (clamd) not found in the app's engine folder");

  for (const auto& ours : {dir, layout::clamd_temp_dir(dir)}) QUORLITH_TRY(util::make_our_folder(ours));
  fs::path socket = socket_path();
  if (socket.parent_path() != dir)
    QUORLITH_TRY(util::ensure_private_folder(socket.parent_path(), util::LooseRights::Refuse));
  fs::path conf = layout::clamd_conf(dir), out = layout::clamd_out(dir), pid_file = layout::clamd_pid(dir);
  QUORLITH_TRY(util::write_file_atomic(conf, config(database)));
  ::unlink(socket.c_str());
  QUORLITH_TRY(create_empty(out));

  util::Command command;
  command.program = tool->path;
  bundle::prepare_command(command, tool->path);
  command.args = {"--config-file=" + conf.native()};
  command.out = util::Output::append_to(out);
  command.err = util::Output::append_to(out);
  QUORLITH_ASSIGN_OR_RETURN(auto child, util::Child::spawn(command));
  const pid_t pid = child.pid();
  // Ours from here on: the program stops it at exit whatever happens to this start.
  const uint64_t kept = util::keep_spawned(std::move(child), std::string(kDaemonKind));
  QUORLITH_TRY(util::write_pid_file(pid_file, pid));

  auto began = Clock::now();
  for (;;) {
    if (Clock::now() - began >= limit) {
      util::signal_spawned(kept, SIGKILL);
      while (!util::spawned_exit(kept)) std::this_thread::sleep_for(10ms);
      return fail("engine did not answer within {} s; see {}",
                  std::chrono::duration_cast<std::chrono::seconds>(limit).count(),
                  util::path_text(layout::clamd_log(dir)));
    }
    if (ping()) return static_cast<uint32_t>(pid);
    if (auto ended = util::spawned_exit(kept)) {
      ::unlink(pid_file.c_str());
      return fail("engine exited ({}) while loading: {}", ended->describe(), error_lines(out));
    }
    std::this_thread::sleep_for(250ms);
  }
}

MultiscanReader::MultiscanReader(const fs::path& root, Detections& into)
    : root_(root), root_prefix_(root.native() + ": "), into_(into) {}

Result<void> MultiscanReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t end = bytes.find('\0');
    std::string_view part = bytes.substr(0, end);
    if (part.size() > kReplyLineLimit - pending_.size())
      return fail("the engine sent a line longer than {} bytes while scanning {}", kReplyLineLimit,
                  util::path_text(root_));
    pending_.append(part);
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
    auto taken = piece(pending_);
    pending_.clear();
    if (!taken) return taken;
  }
  return {};
}

Result<void> MultiscanReader::finish() {
  if (!pending_.empty()) {
    auto taken = piece(pending_);
    pending_.clear();
    if (!taken) return taken;
  }
  // clamd says nothing at all for a folder without regular files: that is a clean result. Words
  // that are no result (an unknown command, say) must not read as one.
  if (!any_result_ && !said_.empty())
    return fail("the engine gave no result for {}: \"{}\"", util::path_text(root_), util::lossy_utf8(said_));
  return {};
}

Result<void> MultiscanReader::piece(std::string_view raw) {
  std::string_view piece = util::trim(raw);
  if (piece.empty()) return {};
  if (said_.size() < kQuotedReplyLimit) {
    if (!said_.empty()) said_ += " | ";
    said_.append(piece.substr(0, kQuotedReplyLimit));
  }
  if (piece.ends_with(" OK")) any_result_ = true;
  if (piece.ends_with(" ERROR")) {
    any_result_ = true;
    // Errors for single files are the daemon's business; one for the root means nothing was scanned.
    if (piece.starts_with(root_prefix_)) {
      std::string_view why = piece.substr(root_prefix_.size());
      why.remove_suffix(6);
      return fail("the engine could not scan {}: {}", util::path_text(root_), util::lossy_utf8(why));
    }
  }
  if (!piece.ends_with(" FOUND")) return {};
  any_result_ = true;
  piece.remove_suffix(6);
  size_t colon = piece.rfind(": ");
  if (colon == std::string_view::npos) return {};
  fs::path file{std::string(piece.substr(0, colon))};
  into_[file].push_back(
      {scan::Engine::ClamavOfficial, util::lossy_utf8(piece.substr(colon + 2)), std::string(kOfficialDetail)});
  return {};
}

Result<void> read_multiscan_reply(std::string_view reply, const fs::path& root, Detections& into) {
  MultiscanReader reader(root, into);
  if (auto fed = reader.feed(reply); !fed) return fed;
  return reader.finish();
}

Result<Detections> Resident::scan(const std::vector<fs::path>& roots) const {
  Detections found;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    if (ec) return fail(Error(ec.message()).context(util::path_text(root)));
    // The reply is taken line by line as it comes: only the detections are kept.
    MultiscanReader reader(canonical, found);
    // Paths go as their bytes, so the daemon opens exactly the folder we mean.
    QUORLITH_TRY(ask(
        socket_path(), "MULTISCAN " + canonical.native(), read_limit, [this] { return ping(); },
        [&](std::string_view bytes) { return reader.feed(bytes); }));
    QUORLITH_TRY(reader.finish());
    // An empty reply is clean only from a daemon that is still there.
    if (reader.said_nothing() && !ping())
      return fail("the engine stopped answering while it scanned {}", util::path_text(root));
  }
  return found;
}

namespace {

// Hands the daemon the descriptor `file` after a FILDES command: one byte carrying it.
Result<void> send_descriptor(int socket, int file) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&msg);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &file, sizeof(int));
  while (::sendmsg(socket, &msg, MSG_NOSIGNAL) < 0)
    if (errno != EINTR) return fail(errno_error("writing to the engine", errno));
  return {};
}

// The SHA-256 of the whole file open at `fd`, read from its start whatever its offset.
Result<std::string> digest_from_start(int fd) {
  util::Digest digest(util::DigestKind::Sha256);
  std::string chunk(1 << 20, '\0');
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    digest.update(std::string_view(chunk.data(), static_cast<size_t>(n)));
    at += n;
  }
  return util::to_hex(digest.finish());
}

bool same_content_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

Result<Resident::HeldScan> Resident::scan_held(const fs::path& file, bool follow) const {
  const std::string name = util::path_text(file);
  struct stat before {
  }, after{};
  auto opened = util::open_looked_at(AT_FDCWD, file, before, {.follow = follow});
  if (!opened) {
    if (opened.error().message() == util::kNotARegularFile) return fail("{} is not a regular file", name);
    return fail("reading {}: {}", name, opened.error().message());
  }
  const util::Fd held = std::move(*opened);

  QUORLITH_ASSIGN_OR_RETURN(auto fd, connect_to(socket_path()));
  QUORLITH_TRY(send_command(fd.get(), "FILDES"));
  QUORLITH_TRY(send_descriptor(fd.get(), held.get()));
  std::string reply;
  QUORLITH_TRY(read_to_end(
      fd.get(), read_limit, [this] { return ping(); },
      [&](std::string_view bytes) -> Result<void> {
        if (bytes.size() > kReplyLineLimit - reply.size())
          return fail("the engine sent a line longer than {} bytes while scanning {}", kReplyLineLimit, name);
        reply.append(bytes);
        return {};
      }));

  HeldScan out;
  bool any_result = false;
  for (const auto part : std::views::split(reply, '\0')) {
    std::string_view line = util::trim(std::string_view(part.begin(), part.end()));
    if (line.ends_with(" OK")) any_result = true;
    if (line.ends_with(" ERROR")) {
      line.remove_suffix(6);
      const size_t colon = line.find(": ");
      return fail("the engine could not scan {}: {}", name,
                  util::lossy_utf8(colon == std::string_view::npos ? line : line.substr(colon + 2)));
    }
    if (!line.ends_with(" FOUND")) continue;
    any_result = true;
    line.remove_suffix(6);
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    out.detections.push_back(
        {scan::Engine::ClamavOfficial, util::lossy_utf8(line.substr(colon + 2)), std::string(kOfficialDetail)});
  }
  if (!any_result)
    return fail("the engine gave no result for {}: \"{}\"", name,
                util::lossy_utf8(std::string_view(reply).substr(0, kQuotedReplyLimit)));

  QUORLITH_ASSIGN_OR_RETURN(auto sha, with_contextf(digest_from_start(held.get()), "reading {}", name));
  // Bytes written between the daemon's read and ours would make the digest name other bytes.
  if (::fstat(held.get(), &after) != 0 || !same_content_state(before, after))
    return fail("{} changed while it was scanned", name);
  out.sha256 = std::move(sha);
  return out;
}

Result<void> Resident::stop() const {
  fs::path socket = socket_path(), pid_file = layout::clamd_pid(dir);
  auto began = Clock::now();
  bool asked = false;
  if (ping()) {
    QUORLITH_ASSIGN_OR_RETURN(auto fd, connect_to(socket));
    QUORLITH_TRY(send_command(fd.get(), "SHUTDOWN"));
    // clamd ignores a shutdown request whose connection is gone before it reads it: wait
    // until it closes the connection itself.
    std::string ignored;
    (void)read_to_end(
        fd.get(), stop_limit, [] { return false; }, ShortReply{&ignored});
    asked = true;
  }
  // A pid file another user could write names whatever process they like.
  for (const auto& ours : {dir, pid_file}) QUORLITH_TRY(util::check_ours(ours));
  if (auto text = util::read_file(pid_file)) {
    auto record = util::parse_pid_record(*text);
    // A daemon we asked to go is waited for until its process is gone, not only its socket.
    auto going = [&] { return ping() || (asked && record && util::is_recorded_process(*record)); };
    while (Clock::now() - began < stop_limit && going()) std::this_thread::sleep_for(200ms);
    // Only the very process the file was written for: never one that took over its number.
    if (record && ping()) util::signal_recorded(*record, SIGTERM);
  }
  ::unlink(pid_file.c_str());
  ::unlink(socket.c_str());
  return {};
}

}  // namespace quorlith::engine
