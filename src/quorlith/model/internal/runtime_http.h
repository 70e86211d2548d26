// How the runtime talks to its local server (shared by the runtime's own files).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "quorlith/util/error.h"
#include "quorlith/util/http.h"
#include "quorlith/util/json.h"

namespace quorlith::runtime {

// The most we read of one answer: a status answer or a chat answer. Past it the call fails, so
// no answer can grow the program without end.
inline constexpr size_t kStatusAnswerLimit = size_t{1} << 20;
inline constexpr size_t kStreamLimit = size_t{16} << 20;
// A download's progress stream is bounded per line and by silence, never in total: a download
// of any length that keeps reporting finishes.
inline constexpr size_t kProgressLineLimit = size_t{1} << 20;
inline constexpr std::chrono::seconds kProgressSilence{600};

// A client for the server on 127.0.0.1:`port` with `options`: never through a proxy, error
// statuses read like any other answer, and nothing sent on a connection whose server end
// another user owns (check_server_end).
util::HttpClient local_client(uint16_t port, util::HttpOptions options);

// Checks the connected socket `fd` before a byte goes out on it: it must lead to
// 127.0.0.1:`port`, and the server's end of this very connection (its row in /proc/net/tcp or
// tcp6) must belong to this user. Errors: "port {} is held by another user's process", "the
// connection does not lead to 127.0.0.1:{}", "the server on port {} went away before its
// owner could be checked".
Result<void> check_server_end(int fd, uint16_t port);

// The content type of every body we send.
inline const util::Headers& json_body_headers() {
  static const util::Headers headers = {{"Content-Type", "application/json; charset=utf-8"}};
  return headers;
}

// True for an object with a text under `error`.
const std::string* error_text(const util::Json& answer);

// The answer's body as JSON. An error status whose answer carries no error text fails with
// "model error: HTTP {status}" (an empty answer is no success).
Result<util::Json> read_answer(const util::HttpResponse& answer);

}  // namespace quorlith::runtime
