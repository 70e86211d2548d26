/*
 * Checks HttpClient against a small local server that runs as a child process for the whole suite.
 * SetUpTestSuite() starts it and reads the port from its first line of output, and each test
 * builds its addresses from base_. No outside network is needed, but python3 has to be installed
 * at the given path.
 */
#include "quorlith/util/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "quorlith/util/process.h"
#include "support.h"

namespace quorlith::util {
namespace {

class HttpTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Command c;
    c.program = "/usr/bin/python3";
    c.args = {test::fixture("http/echo_server.py").string()};
    c.out = Output::pipe();
    c.err = Output::inherit();
    auto child = Child::spawn(c);
    ASSERT_TRUE(child);
    server_ = new Child(std::move(*child));
    std::string port;
    // Reads one byte at a time up to the newline. Reading on to the end of the pipe would wait for
    // as long as the server runs.
    char ch;
    while (::read(server_->stdout_fd(), &ch, 1) == 1 && ch != '\n') port.push_back(ch);
    base_ = "http://127.0.0.1:" + port;
  }
  static void TearDownTestSuite() { delete server_; }
  // Stays null if the server could not be started, which the delete above accepts.
  static inline Child* server_ = nullptr;
  static inline std::string base_;
};

TEST_F(HttpTest, GetWithUserAgentAndRedirects) {
  HttpClient client({.timeout = std::chrono::seconds(10), .user_agent = "Quorlith/0.1.7"});
  auto agent = client.get(base_ + "/agent");
  ASSERT_TRUE(agent) << agent.error().chain();
  EXPECT_EQ((*parse_json(agent->body))["ua"], "Quorlith/0.1.7");
  // Ten redirects are the most the client follows; the eleventh below turns the answer into an
  // error.
  auto ten = client.get(base_ + "/hop/10");
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->body, "landed");
  EXPECT_FALSE(client.get(base_ + "/hop/11"));  // one redirect too many
}

TEST_F(HttpTest, CapStopsSilently) {
  HttpClient client;
  // The third argument caps the body. Reaching the cap counts as success, so the caller gets
  // exactly 1000 bytes and no error.
  auto r = client.get(base_ + "/big", {}, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 1000u);
}

TEST_F(HttpTest, ErrorStatusFailsOrIsReadAsAnAnswer) {
  auto failing = HttpClient().get(base_ + "/missing");
  ASSERT_FALSE(failing);
  EXPECT_NE(failing.error().message().find("404"), std::string::npos);
  // With error_status_fails off, a 404 is an ordinary answer, and its status and body can be read.
  auto read = HttpClient({.error_status_fails = false}).get(base_ + "/missing");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 404);
  EXPECT_EQ(read->body, R"({"error": "nope"})");
}

TEST_F(HttpTest, PostJsonLinesArriveOneByOne) {
  std::vector<std::string> lines;
  auto status =
      HttpClient({.no_proxy = true}).post_json_lines(base_ + "/api", Json{{"model", "m"}}, [&](std::string_view l) {
        lines.emplace_back(l);
      });
  ASSERT_TRUE(status);
  ASSERT_EQ(lines.size(), 3u);
  // The last line repeats the request, which shows that the JSON body arrived.
  EXPECT_EQ((*parse_json(lines[2]))["echo"]["model"], "m");
}

TEST_F(HttpTest, LineReaderCanStopAndThrowSafely) {
  std::vector<std::string> lines;
  auto status = HttpClient().post_json_lines_while(base_ + "/api", Json{{"model", "m"}}, [&](std::string_view l) {
    lines.emplace_back(l);
    // Returning false ends the transfer after the first of the three lines.
    return false;
  });
  ASSERT_TRUE(status) << status.error().chain();  // stopping is not a failure
  EXPECT_EQ(lines.size(), 1u);
  // An exception from the reader comes out of the call, not through libcurl.
  EXPECT_THROW((void)HttpClient().post_json_lines(base_ + "/api", Json{{"model", "m"}},
                                                  [](std::string_view) { throw std::runtime_error("reader"); }),
               std::runtime_error);
}

TEST_F(HttpTest, NoServerIsAnError) {
  // Nothing is expected to listen on port 1, so the connection is refused; the timeout only bounds
  // the wait.
  auto r = HttpClient({.timeout = std::chrono::seconds(5)}).get("http://127.0.0.1:1/");
  ASSERT_FALSE(r);
}

TEST_F(HttpTest, LocalPeerIgnoresProxyVariables) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  // The proxy variable names a dead port, so this succeeds only if the variable is ignored. The
  // second client has to fail, which proves that the variable was in force. It is unset before the
  // checks, since an ASSERT could return early and leave it set for later tests.
  auto direct = HttpClient({.no_proxy = true}).get(base_ + "/");
  auto proxied = HttpClient().get(base_ + "/");
  ::unsetenv("http_proxy");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->body, "hello");
  EXPECT_FALSE(proxied);
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreFetched) {
  // Addresses can come from answers: a file:// link must never be read.
  auto local = HttpClient().get("file:///etc/hostname");
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().message().find("Unsupported protocol"), std::string::npos) << local.error().chain();
}

}  // namespace
}  // namespace quorlith::util
