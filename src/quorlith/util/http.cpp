/*
 * Runs HTTP requests through libcurl: the public methods come down to perform, which sets up a
 * fresh handle and blocks until the transfer ends. The answer's bytes reach write_callback and
 * then Sink::take, which gathers a body or feeds a line reader. Callbacks cannot hand their own
 * errors through curl, so they leave the reason in Sink or Connections and stop the transfer, and
 * perform looks there before it trusts curl's result. With a connection check set, sockets are
 * tracked from their opening, so the one in use can be checked before the request goes out.
 */
#include "quorlith/util/http.h"

#include <exception>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include "quorlith/util/lines.h"

namespace quorlith::util {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Where the answer's bytes go.
struct Sink {
  std::string body;
  // The most of the body that is kept. Going past it ends the transfer early but still counts as
  // success, unlike `answer_limit`, which is an error.
  size_t max_body = std::numeric_limits<size_t>::max();
  bool capped = false;
  size_t answer_limit = std::numeric_limits<size_t>::max();
  size_t received = 0;
  bool too_large = false;
  const std::function<bool(std::string_view)>* on_line = nullptr;
  LineSplitter lines;
  // Captures `this`, so a Sink must stay where it was made; it is built on the caller's stack and
  // passed by reference.
  LineHandler to_reader = [this](std::string_view line, bool cut) {
    if (cut) {
      line_too_long = true;
      return false;
    }
    stopped = !(*on_line)(line);
    return !stopped;
  };
  bool stopped = false;  // the line reader asked to stop
  bool line_too_long = false;
  std::exception_ptr thrown;

  size_t take(const char* data, size_t n) {
    // Written as a subtraction so that it cannot overflow; `received` never passes the limit. With
    // a limit of 100 and 90 received, 11 more bytes are refused and 10 are taken.
    if (n > answer_limit - received) {
      too_large = true;
      return 0;
    }
    received += n;
    if (on_line) {
      // Returning short stops the transfer; a stop the reader asked for is not an error.
      return lines.feed(std::string_view(data, n), to_reader) ? n : 0;
    }
    // With a cap of 10 and 8 bytes held, a chunk of 5 adds 2 and stops. A body of exactly 10 bytes
    // fits and is not marked as capped.
    size_t room = max_body - body.size();
    if (n > room) {
      body.append(data, room);
      capped = true;
      return 0;  // stops the transfer; not an error for us
    }
    body.append(data, n);
    return n;
  }
  void finish() {
    // Skipped after the reader asked to stop, so it is not called again.
    if (on_line && !stopped) lines.finish(to_reader);
  }
};

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // An exception must not unwind through libcurl: keep it and throw it after the transfer.
  try {
    return sink->take(data, size * count);
  } catch (...) {
    sink->thrown = std::current_exception();
    return 0;
  }
}

// The sockets curl holds open for one transfer, so the one a request is about to go out on can
// be checked before anything is sent on it.
struct Connections {
  const std::function<Result<void>(int)>* check = nullptr;
  std::vector<int> open;
  std::optional<Error> refused;
};

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* connections = static_cast<Connections*>(user);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // This too is called from libcurl, so a failed push_back must not throw through it. The socket
  // is closed here because curl never learns of it.
  try {
    connections->open.push_back(fd);
  } catch (...) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int close_socket(void* user, curl_socket_t fd) {
  auto& open = static_cast<Connections*>(user)->open;
  // Forgotten before the close, since the system may give the same number to the next socket.
  std::erase(open, fd);
  return ::close(fd);
}

// The socket whose local port curl reports for the connection, among those it holds open.
std::optional<int> connected_socket(const Connections& connections, int local_port) {
  // curl may hold several sockets at once, for instance while it tries more than one address, so
  // the local port picks out the one in use.
  for (int fd : connections.open) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // A socket that cannot be asked is passed over; other address families get -1, which matches
    // no real port.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    int port = local.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port)
               : local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port)
                                             : -1;
    if (port == local_port) return fd;
  }
  return std::nullopt;
}

// Called once the connection stands and before a request is sent on it. A refusal, a socket that
// was not found and an exception all abort, so nothing goes out unchecked.
int before_request(void* user, char*, char*, int, int local_port) {
  auto* connections = static_cast<Connections*>(user);
  try {
    auto fd = connected_socket(*connections, local_port);
    Result<void> checked = fd ? (*connections->check)(*fd) : fail("the connection to check was not found");
    if (checked) return CURL_PREREQFUNC_OK;
    connections->refused = std::move(checked.error());
  } catch (...) {
    connections->refused = Error("the connection could not be checked");
  }
  return CURL_PREREQFUNC_ABORT;
}

Result<long> perform(const HttpOptions& options, std::string_view url, const Headers& headers,
                     const std::string* post_body, Sink& sink) {
  // Outlives the handle: curl closes its sockets through it when the handle is cleaned up.
  Connections connections;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("the HTTP client could not start");
  // curl needs text that ends in a zero byte, which a string_view does not promise.
  std::string url_text(url);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
  // Keeps curl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  // Addresses can come from answers (a download link): never file://, ftp:// and the like.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (options.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  if (options.silence) {
    // Together these end a transfer that stays below 1 byte per second for `silence` seconds,
    // however long a steady one may take.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.silence->count()));
  }
  // The star matches every host, so proxies named in the environment are passed over as well.
  if (options.no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  std::unique_ptr<curl_slist, SlistDeleter> list;
  // The append returns the head of the list, which is new for the first header, so ownership goes
  // out and comes back on each call.
  auto add_header = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
  bool typed = false;
  for (const auto& [k, v] : headers) {
    add_header(k + ": " + v);
    // Header names ignore case, so "content-type" from the caller also keeps the JSON default out.
    typed = typed || strcasecmp(k.c_str(), "Content-Type") == 0;
  }
  if (post_body) {
    if (!typed) add_header("Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so the body must live until the transfer ends; the
    // callers hold it in a local. The size is given apart, so a zero byte does not cut it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  if (options.check_connection) {
    connections.check = &options.check_connection;
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &connections);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &connections);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, before_request);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &connections);
  }

  sink.answer_limit = options.answer_limit;
  sink.lines = LineSplitter(options.line_limit);
  CURLcode rc = curl_easy_perform(c);
  // What the callbacks recorded comes first, because curl itself saw only a short write or an
  // abort and would report that.
  if (sink.thrown) std::rethrow_exception(sink.thrown);
  if (connections.refused) return fail(std::move(*connections.refused));
  if (sink.too_large)
    return fail("error reading the answer of url ({}): the answer is larger than {} bytes", url, options.answer_limit);
  // Only a complete answer is finished, and this must come before the next test, as the last line
  // can still turn out too long.
  if (rc == CURLE_OK) sink.finish();
  if (sink.line_too_long)
    return fail("error reading the answer of url ({}): a line of the answer is longer than {} bytes", url,
                options.line_limit);
  // With an overall timeout set as well, the code does not tell which limit was hit, so the
  // general message below is used.
  if (rc == CURLE_OPERATION_TIMEDOUT && options.silence && !options.timeout)
    return fail("error reading the answer of url ({}): the server sent nothing for {} s", url,
                options.silence->count());
  // A write error that we caused on purpose, at the cap or at the reader's wish, becomes a
  // success; the status is known by then.
  if (rc == CURLE_WRITE_ERROR && (sink.capped || sink.stopped)) rc = CURLE_OK;
  if (rc != CURLE_OK) return fail("error sending request for url ({}): {}", url, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Without this option a 404 is an ordinary result, returned with its body for the caller to
  // judge.
  if (options.error_status_fails && status >= 400) return fail("HTTP status {} for url ({})", status, url);
  return status;
}

}  // namespace

Result<HttpResponse> HttpClient::get(std::string_view url, const Headers& headers, size_t max_body) const {
  Sink sink;
  sink.max_body = max_body;
  QUORLITH_ASSIGN_OR_RETURN(auto status, perform(options_, url, headers, nullptr, sink));
  return HttpResponse{status, std::move(sink.body)};
}

Result<HttpResponse> HttpClient::post_json(std::string_view url, const Json& body, const Headers& headers) const {
  Sink sink;
  std::string text = to_compact(body);
  QUORLITH_ASSIGN_OR_RETURN(auto status, perform(options_, url, headers, &text, sink));
  return HttpResponse{status, std::move(sink.body)};
}

Result<long> HttpClient::post_json_lines(std::string_view url, const Json& body,
                                         const std::function<void(std::string_view)>& on_line) const {
  // Wraps the reader in one that never asks to stop. Capturing by reference is fine because the
  // call returns only after the last line.
  return post_json_lines_while(url, body, [&](std::string_view line) {
    on_line(line);
    return true;
  });
}

Result<long> HttpClient::post_json_lines_while(std::string_view url, const Json& body,
                                               const std::function<bool(std::string_view)>& on_line,
                                               const Headers& headers) const {
  Sink sink;
  // Setting the pointer switches the sink from gathering a body to handing out lines, so `body`
  // stays empty and only the status is returned.
  sink.on_line = &on_line;
  std::string text = to_compact(body);
  return perform(options_, url, headers, &text, sink);
}

}  // namespace quorlith::util
