#include "model_server.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support.h"

namespace quorlith::test {

namespace fs = std::filesystem;

fs::path standin() { return fixture("ollama/ollama"); }

uint16_t free_port() {
  util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back.
  // The socket closes on return, so the caller can bind the number itself.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  return ntohs(addr.sin_port);
}

bool accepts(uint16_t port) {
  util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

StandIn::StandIn(fs::path store, std::vector<std::pair<std::string, std::string>> env, std::optional<std::string> user)
    : store_(std::move(store)) {
  fs::path log = scratch_.path() / "standin.log";
  util::Command c;
  c.program = standin();
  c.args = {"serve"};
  if (user) {
    // The user nobody goes with the group nogroup; another user is taken to have a group of its
    // own name.
    const std::string group = *user == "nobody" ? "nogroup" : *user;
    c.program = "/usr/bin/setpriv";
    c.args = {"--reuid=" + *user, "--regid=" + group, "--clear-groups", standin().native(), "serve"};
  }
  c.env_set = std::move(env);
  c.env_set.emplace_back("OLLAMA_HOST", "127.0.0.1:0");
  c.env_set.emplace_back("OLLAMA_MODELS", store_.native());
  c.err = util::Output::append_to(log);
  auto child = util::Child::spawn(c);
  if (!child) throw std::runtime_error(child.error().chain());
  child_.emplace(std::move(*child));
  const std::string mark = "Listening on 127.0.0.1:";
  // 400 rounds of 50 ms give the server about 20 seconds.
  for (int i = 0; i < 400; ++i) {
    std::string text = util::read_file(log).value_or("");
    if (auto at = text.find(mark); at != std::string::npos) {
      // stoi stops at the first character that is no digit, so later log text does no harm.
      port_ = static_cast<uint16_t>(std::stoi(text.substr(at + mark.size())));
      if (accepts(port_)) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the stand-in did not come up: " + util::read_file(log).value_or(""));
}

std::string StandIn::log() const { return util::read_file(scratch_.path() / "standin.log").value_or(""); }

std::string StandIn::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace quorlith::test
