// A small HTTP(S) client over libcurl. curl_global_init must have run once (main does it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith::util {

struct HttpOptions {
  // Limit on the whole exchange, from connecting to the last byte; none when empty.
  std::optional<std::chrono::milliseconds> timeout;
  // When set, an answer with status 400 or above is a failed request.
  bool error_status_fails = true;
  // Local peers are never reached through a proxy.
  bool no_proxy = false;
  std::string user_agent;
  long max_redirects = 10;
  // More answer bytes than this (a whole body, or all the lines of a stream together) fail
  // the request with "the answer is larger than {} bytes".
  size_t answer_limit = std::numeric_limits<size_t>::max();
  // A line of a stream longer than this fails the request with "a line of the answer is longer
  // than {} bytes".
  size_t line_limit = std::numeric_limits<size_t>::max();
  // A request whose answer stays silent this long fails; none when empty. Unlike `timeout`, an
  // answer of any length that keeps coming is never cut.
  std::optional<std::chrono::seconds> silence;
  // Run on each connected socket before a byte of a request goes out on it; its failure ends
  // the request with that error. None: every peer is spoken to.
  std::function<Result<void>(int socket)> check_connection;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {}) : options_(std::move(options)) {}

  // The body, read up to `max_body` bytes: reading stops silently at the cap.
  Result<HttpResponse> get(std::string_view url, const Headers& headers = {},
                           size_t max_body = std::numeric_limits<size_t>::max()) const;

  // POST with a JSON body ("Content-Type: application/json" unless `headers` name another);
  // the whole answer.
  Result<HttpResponse> post_json(std::string_view url, const Json& body, const Headers& headers = {}) const;

  // POST with a JSON body; each line of the answer (without its line feed) goes to `on_line`
  // as it arrives. Returns the status.
  Result<long> post_json_lines(std::string_view url, const Json& body,
                               const std::function<void(std::string_view)>& on_line) const;

  // Same, but reading stops (without an error) as soon as `on_line` returns false.
  Result<long> post_json_lines_while(std::string_view url, const Json& body,
                                     const std::function<bool(std::string_view)>& on_line,
                                     const Headers& headers = {}) const;

 private:
  HttpOptions options_;
};

}  // namespace quorlith::util
