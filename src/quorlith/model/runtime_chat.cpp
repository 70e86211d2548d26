// Talking to the server: chat, model download, and what both share.
#include "quorlith/model/internal/runtime_http.h"
#include "quorlith/model/runtime.h"
#include "quorlith/util/utf8.h"

namespace quorlith::runtime {

// The caller's limits and timeouts are kept, but these three settings are overwritten whatever the
// caller chose. The port is captured by value because the check runs after this function has
// returned.
util::HttpClient local_client(uint16_t port, util::HttpOptions options) {
  options.error_status_fails = false;
  options.no_proxy = true;
  options.check_connection = [port](int fd) { return check_server_end(fd, port); };
  return util::HttpClient(std::move(options));
}

// The pointer leads into `answer` and must not be used after that value is changed or destroyed.
const std::string* error_text(const util::Json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("error");
  if (it == answer.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Result<util::Json> read_answer(const util::HttpResponse& answer) {
  auto parsed = util::parse_json(answer.body);
  // A 404 with {"error": "x"} is returned as parsed JSON, so the caller must still look for the
  // error text; a 404 with an empty body becomes "model error: HTTP 404". Below 400, a body that
  // is not JSON returns its parse error.
  if (answer.status >= 400 && !(parsed && error_text(*parsed))) return fail("model error: HTTP {}", answer.status);
  return parsed;
}

namespace {

// A text between double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative, which would make them pass
  // the `c < 0x20` test and be escaped; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

// A count of a progress line: a non-negative integer, else 0.
uint64_t count_at(const util::Json& line, const char* key) {
  if (!line.is_object()) return 0;
  auto it = line.find(key);
  if (it == line.end()) return 0;
  // Must come before the signed test, which is also true for unsigned numbers: a count above the
  // int64_t range would turn negative there and be reported as 0.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return 0;
}

}  // namespace

std::string strip_reasoning(std::string_view text) {
  constexpr std::string_view close = "</think>";
  // Searching from the end drops everything up to the final marker: "a</think>b</think> Hi" gives
  // "Hi". An opening tag that is never closed stays in the text.
  if (auto at = text.rfind(close); at != std::string_view::npos) text.remove_prefix(at + close.size());
  return std::string(util::trim(text));
}

Result<std::string> Runtime::chat(std::string_view model, std::string_view system, std::string_view user) const {
  util::Json options = util::Json::object();
  options["temperature"] = 0.2;
  // The answer is cut after 400 tokens, and prompt and answer together share the window of 4096.
  options["num_predict"] = 400;
  options["num_ctx"] = 4096;
  util::Json system_message = util::Json::object();
  system_message["role"] = "system";
  system_message["content"] = util::text(system);
  util::Json user_message = util::Json::object();
  user_message["role"] = "user";
  // The request asks for no thinking twice, in this added line and in the `think` field; a block
  // that arrives all the same is removed by strip_reasoning.
  user_message["content"] = util::text(fmt::format("{}\n/no_think", user));
  util::Json body = util::Json::object();
  body["model"] = util::text(model);
  body["stream"] = false;
  body["think"] = false;
  body["options"] = std::move(options);
  body["messages"] = util::Json::array({std::move(system_message), std::move(user_message)});

  // No prompt goes to a server that another user runs on our port: the connection is checked.
  QUORLITH_ASSIGN_OR_RETURN(auto answer,
                            local_client(port_, {.timeout = std::chrono::seconds(600), .answer_limit = kStreamLimit})
                                .post_json(url() + "/api/chat", body, json_body_headers()));
  QUORLITH_ASSIGN_OR_RETURN(auto parsed, read_answer(answer));
  if (auto error = error_text(parsed)) return fail("model error: {}", util::excerpt(*error));

  // Stays empty when the answer lacks a message object or its content is not text, so a successful
  // call can return an empty string.
  std::string content;
  if (parsed.is_object())
    if (auto message = parsed.find("message"); message != parsed.end() && message->is_object())
      if (auto text = message->find("content"); text != message->end() && text->is_string())
        content = text->get<std::string>();
  return strip_reasoning(content);
}

Result<void> Runtime::pull_with_progress(std::string_view model, const Progress& on_progress) const {
  util::Json body = util::Json::object();
  body["model"] = util::text(model);
  body["stream"] = true;

  std::string last_word;
  std::optional<Error> failure;
  // Runs once per line and returns false to stop the stream, leaving the reason in `failure`. It
  // captures locals by reference, so it must not outlive this call.
  auto on_line = [&](std::string_view line) {
    if (!util::is_utf8(line)) {
      failure = Error("reading the download progress: a line is not valid UTF-8");
      return false;
    }
    // Skipped before `last_word` is cleared, so a blank line after "success" does not undo it.
    if (util::trim(line).empty()) return true;
    // A line that is not JSON becomes null: it is no failure in itself, but it clears `last_word`
    // and reports 0 of 0.
    util::Json value = util::parse_json(line).value_or(util::Json(nullptr));
    if (auto error = error_text(value)) {
      failure = Error(fmt::format("download failed: {}", util::excerpt(*error)));
      return false;
    }
    // Cleared for each line so that only the final one decides: "success" followed by a line
    // without a status counts as unfinished.
    last_word.clear();
    if (value.is_object())
      if (auto status = value.find("status"); status != value.end() && status->is_string())
        last_word = status->get<std::string>();
    // Lines without counts report 0 and 0, so the callback must cope with a total of 0.
    on_progress(count_at(value, "completed"), count_at(value, "total"));
    return true;
  };
  auto client = local_client(port_, {.line_limit = kProgressLineLimit, .silence = kProgressSilence});
  QUORLITH_ASSIGN_OR_RETURN(auto status,
                            client.post_json_lines_while(url() + "/api/pull", body, on_line, json_body_headers()));
  // Checked before the status because it says more: an error text sent with a 404 is reported as
  // that text, not as the bare number.
  if (failure) return std::unexpected(std::move(*failure));
  if (status >= 400) return fail("model error: HTTP {}", status);
  // A stream that ends without error also lands here unless it closed with "success"; one with no
  // lines at all has an empty last word.
  if (last_word != "success")
    return fail("download stopped before it finished (last word: {})", debug_quoted(util::excerpt(last_word)));
  return {};
}

}  // namespace quorlith::runtime
