// Tests of the HTTP server through real connections: a table of raw request
// bytes and the status lines they get, pipelining, the continue exchange,
// the body budget, the connection cap, streamed replies and the admission
// check.
#include "http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/raw_connection_testing.h"
#include "http/request_parser.h"

namespace kavex::http {
namespace {

using testing::RawConnection;

// How long a test connection's read waits.
constexpr std::chrono::seconds kReadWait(10);

// The status lines of the replies in `bytes`, in order (100 Continue too).
std::vector<std::string> status_lines(const std::string& bytes) {
  std::vector<std::string> out;
  // The pattern is not tied to the start of a line, because a reply body ends without a line break
  // and the next status line can follow its last byte directly, as in "2HTTP/1.1 200". It would
  // equally match such text inside a body.
  static const std::regex line(R"(HTTP/1\.1 (\d\d\d)[^\r]*\r\n)");
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// A server on a thread of its own; the handler echoes the request, or
// streams the body of /stream/N (N pieces of 1000 bytes), or waits on
// /wait until released.
class HttpServerTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here returns from this helper only; the calling test goes on with port_
  // still 0. Port 0 asks the system for a free port, which is then read back, so tests do not
  // compete for a fixed one.
  void start(Settings settings = Settings()) {
    server_ = std::make_unique<Server>(context_, settings, [this](Request& req) { return handle(req); });
    auto bound = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound.ok());
    port_ = bound->port();
    server_->start();
    // Two threads run the one context, so connections can be served at the same time; each
    // connection is still kept in order by its own strand.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }

  // The threads have to be joined before threads_ is destroyed, since destroying a joinable
  // std::thread ends the process. Stopping the context makes run() return even while a /wait
  // handler still loops, for instance when a test failed before it set released_.
  void TearDown() override {
    if (server_) server_->stop();
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::awaitable<Response> handle(Request& req) {
    const std::string path(req.head.path());
    if (path.starts_with("/stream/")) {
      // "/stream/" is 8 characters, so "/stream/40" gives 40. A suffix that is no number makes
      // std::stoi throw, which serve_one() turns into a 500 reply.
      const int pieces = std::stoi(path.substr(8));
      Response res;
      res.content_type = "text/plain";
      // The producer runs after handle() has returned, when send() calls it, so it captures the
      // count by value and must not refer to req or to locals. send() keeps the producer object
      // alive until its coroutine ends.
      res.stream = [pieces](BodyWriter& out) -> asio::awaitable<void> {
        for (int i = 0; i < pieces; ++i) {
          // Piece i is 1000 copies of one letter, so a test can tell the pieces apart. A false
          // result means that the connection failed or that the request was HEAD, and producing
          // more would be pointless.
          if (!co_await out.write(std::string(1000, static_cast<char>('a' + i % 26)))) co_return;
        }
        // Three pieces is the case reserved for aborting. The abort comes after the writes, so the
        // pieces already pending are still flushed before the connection ends.
        if (pieces == 3) out.abort();
      };
      co_return res;
    }
    if (path == "/wait") {
      // Waiting on a timer suspends the coroutine and frees its thread. A blocking sleep would
      // occupy one of the two threads that the other connections of the test need.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!released_) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return Response{.status = 200,
                       .content_type = "text/plain",
                       .body = req.head.method + " " + req.head.target + " " + std::to_string(req.body.size())};
  }

  asio::io_context context_{2};
  // Without this guard, run() could return whenever nothing is pending, and the threads would end
  // early. It is declared after context_ because it is built from it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
  // Set by the test's thread and polled by the handler on a context thread, hence atomic.
  std::atomic<bool> released_ = false;
  int port_ = 0;
};

TEST_F(HttpServerTest, RawRequestsAndTheirStatusLines) {
  Settings settings;
  // The limits are small so that short inputs cross them one at a time: a body of 1001 bytes
  // against 1000, or a target of 1101 bytes, which is over 1024 but still within the 4096 header
  // bytes.
  settings.max_body_bytes = 1000;
  settings.max_header_bytes = 4096;
  settings.max_target_bytes = 1024;
  settings.max_header_fields = 20;
  start(settings);
  std::string many_fields;
  // With Host these make 22 fields against a limit of 20, yet only about 200 bytes, so the field
  // count is what refuses the request and not max_header_bytes.
  for (int i = 0; i < 21; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  // Each case must make the server end the connection, by "Connection: close", by HTTP/1.0 or by a
  // refusal, because the reply is read to its end. Chunk sizes in the inputs are hexadecimal: 3e9
  // is 3*256 + 14*16 + 9 = 1001, one byte over the body limit.
  const struct {
    std::string name, bytes;
    std::vector<std::string> statuses;
    std::string body_part;  // in the last reply
  } cases[] = {
      {"a plain GET", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", {"200"}, "GET /a 0"},
      {"a PUT with a length", "PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       {"200"}, "PUT /k 3"},
      {"a chunked PUT",
       "PUT /k HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       {"200"}, "PUT /k 5"},
      {"a length that is no number", "PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", {"400"},
       "Content-Length"},
      {"a signed length", "PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: +3\r\n\r\nabc", {"400"}, "Content-Length"},
      {"a negative length", "PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", {"400"}, "Content-Length"},
      {"two equal lengths", "PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       {"400"}, "Content-Length"},
      {"a list of lengths", "PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\nabc", {"400"},
       "Content-Length"},
      {"a length and chunked",
       "PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"400"}, ""},
      {"chunked and a length",
       "PUT /k HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"400"}, ""},
      {"an unknown coding with a length",
       "PUT /k HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\nContent-Length: 3\r\n\r\nabc", {"501"},
       "not supported"},
      {"gzip then chunked", "PUT /k HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       {"501"}, "not supported"},
      {"a length of 1e12", "PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000000\r\n\r\n", {"413"},
       "limit of 1000 bytes"},
      {"a body over the limit", "PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n", {"413"}, ""},
      {"a chunked body over the limit",
       "PUT /k HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'x') +
           "\r\n0\r\n\r\n",
       {"413"}, "limit of 1000 bytes"},
      {"too-large with continue expected",
       "PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n", {"413"}, ""},
      {"continue expected",
       "PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nabc",
       {"100", "200"}, "PUT /k 3"},
      {"a long target", "GET /" + std::string(1100, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", {"414"}, "1024 bytes"},
      {"a target over the header budget", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       {"414"}, ""},
      {"too many fields", "GET / HTTP/1.1\r\nHost: h\r\n" + many_fields + "\r\n", {"431"}, "20 header fields"},
      {"too many header bytes", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n",
       {"431"}, "4096 bytes"},
      {"a malformed request line", "GET\r\n\r\n", {"400"}, ""},
      {"a bad version", "GET / HTTP/9.x\r\n\r\n", {"400"}, ""},
      {"three pipelined requests",
       "PUT /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\naGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"
       "PUT /3 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nConnection: close\r\n\r\nbb",
       {"200", "200", "200"}, "PUT /3 2"},
      {"a range is ignored", "GET /r HTTP/1.1\r\nHost: h\r\nRange: bytes=0-2\r\nConnection: close\r\n\r\n", {"200"},
       "GET /r 0"},
      {"HTTP/1.0 without keep-alive", "GET /old HTTP/1.0\r\n\r\n", {"200"}, "GET /old 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(port_, kReadWait);
    ASSERT_TRUE(client.connected());
    client.send_text(c.bytes);
    const std::string reply = client.read_all();
    EXPECT_EQ(status_lines(reply), c.statuses) << reply.substr(0, 300);
    EXPECT_NE(reply.rfind(c.body_part), std::string::npos) << reply.substr(0, 300);
    // The last status decides, since a 100 may come before the final reply. Whatever is not 2xx
    // must be an error in the server's JSON form.
    if (c.statuses.back()[0] != '2') {
      EXPECT_THAT(reply, ::testing::HasSubstr("Content-Type: application/json\r\n"));
      EXPECT_THAT(reply, ::testing::HasSubstr("{\"error\":"));
    }
  }
  const ServerStats stats = server_->stats();
  // These totals come from the table: two cases end in 431 (too many fields, too many header
  // bytes) and two in 414 (both long targets). Adding or removing such a case means changing them.
  EXPECT_EQ(stats.replies(431), 2u);
  EXPECT_EQ(stats.replies(414), 2u);
  EXPECT_GT(stats.bytes_in, 0u);
  EXPECT_GT(stats.bytes_out, 0u);
}

TEST_F(HttpServerTest, StreamedRepliesAreChunkedAndCutOnAbort) {
  start();
  {
    RawConnection client(port_, kReadWait);
    client.send_text("GET /stream/40 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string reply = client.read_all();
    EXPECT_THAT(reply, ::testing::HasSubstr("Transfer-Encoding: chunked\r\n"));
    // The first line end closes the last data chunk; the rest is the zero-size chunk that finish()
    // writes only for a complete body.
    EXPECT_TRUE(reply.ends_with("\r\n0\r\n\r\n"));
    // Of the pieces 0 to 39 only number 25 is made of 'z'. The writer flushes once 32768 bytes are
    // pending, so the body goes out as chunks of 33000 and 7000 bytes, and nothing may be lost or
    // sent twice.
    EXPECT_EQ(std::count(reply.begin(), reply.end(), 'z'), 1000);
  }
  {
    // An aborted body ends the connection without the final chunk.
    RawConnection client(port_, kReadWait);
    // The request does not ask for a close, so the end of the connection can only come from the
    // abort.
    client.send_text("GET /stream/3 HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string reply = client.read_all();
    // The 3000 bytes stay below the flush threshold, so it is finish() that sends them, despite
    // the abort.
    EXPECT_THAT(reply, ::testing::HasSubstr("ccc"));
    EXPECT_FALSE(reply.ends_with("0\r\n\r\n"));
  }
  {
    // HEAD: the fields, no body; the connection goes on.
    RawConnection client(port_, kReadWait);
    // Both requests are sent at once. The second is answered only if the HEAD reply left the
    // connection usable: the writer drops the body, and finish() still reports success.
    client.send_text("HEAD /stream/5 HTTP/1.1\r\nHost: h\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string reply = client.read_all();
    EXPECT_EQ(status_lines(reply), (std::vector<std::string>{"200", "200"}));
    EXPECT_EQ(reply.find("aaa"), std::string::npos);
  }
}

TEST_F(HttpServerTest, BodyBudgetAndConnectionCapAnswer503) {
  Settings settings;
  settings.max_body_bytes = 1000;
  // With 1000 bytes held, a body of 600 would make 1600 and is refused, while one of 400 makes
  // 1400 and fits.
  settings.max_bodies_in_flight_bytes = 1500;
  settings.max_connections = 4;
  start(settings);
  // One body of 1000 bytes is held by a handler that waits; another does not
  // fit beside it, a small one does.
  RawConnection holding(port_, kReadWait);
  holding.send_text("PUT /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'));
  while (server_->stats().bodies_in_flight == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    RawConnection over(port_, kReadWait);
    // No body byte is sent: the budget is taken from Content-Length before the body is read, so
    // the refusal must arrive without one.
    over.send_text("PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 600\r\n\r\n");
    const std::string reply = over.read_all();
    EXPECT_EQ(status_lines(reply), std::vector<std::string>{"503"});
    EXPECT_THAT(reply, ::testing::HasSubstr("Retry-After: 1\r\n"));
  }
  {
    RawConnection fits(port_, kReadWait);
    fits.send_text("PUT /c HTTP/1.1\r\nHost: h\r\nContent-Length: 400\r\nConnection: close\r\n\r\n" + std::string(400, 'y'));
    EXPECT_EQ(status_lines(fits.read_all()), std::vector<std::string>{"200"});
  }
  // No wait is needed here: serve_one() gives the 400 bytes back before it sends the reply, so
  // they are already released once the client has read it.
  EXPECT_EQ(server_->stats().body_bytes_in_flight, 1000u);
  // Three more connections reach the cap of four (once the two above have
  // ended on the server's side too); the fifth is answered 503 and closed.
  while (server_->stats().open_connections > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawConnection>(port_, kReadWait));
  while (server_->stats().open_connections < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // It sends nothing, because a connection over the cap is answered without its request being
  // read.
  RawConnection past(port_, kReadWait);
  EXPECT_EQ(status_lines(past.read_all()), std::vector<std::string>{"503"});
  // The 503 for the body budget does not count here; that connection was accepted and only its
  // request was refused.
  EXPECT_EQ(server_->stats().refused_connections, 1u);
  released_ = true;
  // This request did not ask for a close, so the connection stays open after the reply, and the
  // read stops at the expected body instead of at the end of the stream.
  EXPECT_EQ(status_lines(holding.read_until("PUT /wait 1000")), std::vector<std::string>{"200"});
}

TEST_F(HttpServerTest, AdmissionCheckAnswersBeforeTheBodyIsRead) {
  server_ = nullptr;
  Settings settings;
  // The handler answers with what the check left it and the body's size.
  const auto handler = [](Request& req) -> asio::awaitable<Response> {
    // The pointer form of any_cast yields null for an empty context instead of throwing, which is
    // how a request without one gets "nothing".
    const std::string* left = std::any_cast<std::string>(&req.context);
    co_return Response{.status = 200,
                       .content_type = "text/plain",
                       .body = (left != nullptr ? *left : std::string("nothing")) + " " + std::to_string(req.body.size())};
  };
  server_ = std::make_unique<Server>(context_, settings, handler);
  std::atomic<int> checked = 0;
  server_->set_admission_check([&checked](const RequestHead& head, std::any& context) -> std::optional<Response> {
    ++checked;
    EXPECT_FALSE(context.has_value());
    if (head.field("x-token") == "good") {
      // path() leaves out the query while target keeps it: "/k?a" matches "/k" here and leaves
      // "checked /k?a". A request for "/other" is admitted but leaves nothing.
      if (head.path() == "/k") context = std::string("checked ") + head.target;
      return std::nullopt;
    }
    // Returning a response skips the handler. If the request announced a body, the connection also
    // ends, since the unread bytes would otherwise be parsed as the next request.
    return error_response(401, "A token is needed");
  });
  auto bound = server_->listen("127.0.0.1", 0);
  ASSERT_TRUE(bound.ok());
  port_ = bound->port();
  server_->start();
  // The threads go into the fixture's vector so that TearDown() joins them as it does after
  // start().
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  {
    // Refused with continue expected: no 100, and the body is never read.
    RawConnection client(port_, kReadWait);
    client.send_text("PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(status_lines(client.read_all()), std::vector<std::string>{"401"});
  }
  // Two requests on one connection: each handler call gets what the check
  // left for its own request, and nothing of the one before.
  RawConnection client(port_, kReadWait);
  client.send_text("PUT /k?a HTTP/1.1\r\nHost: h\r\nX-Token: good\r\nContent-Length: 2\r\n\r\nab"
                   "PUT /other HTTP/1.1\r\nHost: h\r\nX-Token: good\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  const std::string replies = client.read_all();
  EXPECT_EQ(status_lines(replies), (std::vector<std::string>{"200", "200"}));
  // The first body must be followed at once by the second status line; its end is known from
  // Content-Length alone.
  EXPECT_THAT(replies, ::testing::HasSubstr("\r\n\r\nchecked /k?a 2HTTP/1.1 200"));
  EXPECT_THAT(replies, ::testing::EndsWith("\r\n\r\nnothing 3"));
  // One refused request and two admitted ones: the check runs once per request, not once per
  // connection.
  EXPECT_EQ(checked, 3);
}

TEST_F(HttpServerTest, IdleAndSlowConnectionsAreClosedByTheirTimeouts) {
  Settings settings;
  settings.idle_timeout = std::chrono::milliseconds(100);
  // The first byte of a head replaces the idle deadline with this one, which then covers the whole
  // head. It also bounds how long the answered connection lingers, as linger() waits for the
  // smaller of one second and read_timeout.
  settings.read_timeout = std::chrono::milliseconds(300);
  start(settings);
  RawConnection idle(port_, kReadWait);
  RawConnection slow(port_, kReadWait);
  // The request line is never finished, so this connection has started a head and falls under
  // read_timeout, while the idle one falls under idle_timeout.
  slow.send_text("GET /sl");
  // Both end without a reply; a normal client is answered meanwhile.
  RawConnection normal(port_, kReadWait);
  normal.send_text("GET /n HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_lines(normal.read_all()), std::vector<std::string>{"200"});
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_EQ(slow.read_all(), "");
  while (server_->stats().open_connections > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(HttpSettingsTest, RangesAreChecked) {
  EXPECT_EQ(check_settings(Settings()), std::nullopt);
  const struct {
    // Each change is applied to fresh default settings, so one problem is reported at a time. Some
    // of the expected texts contain defaults, such as 67108864 and 65536, and must follow if those
    // change.
    void (*change)(Settings&);
    std::string problem;
  } cases[] = {
      {[](Settings& s) { s.max_header_bytes = 10; }, "max_header_bytes 10 is out of range [256, 16777216]"},
      {[](Settings& s) { s.max_connections = 0; }, "max_connections 0 is out of range [1, 1000000]"},
      {[](Settings& s) { s.idle_timeout = std::chrono::milliseconds(0); },
       "idle_timeout 0 is out of range [1, 86400000]"},
      {[](Settings& s) { s.max_bodies_in_flight_bytes = 10; },
       "max_bodies_in_flight_bytes 10 is below max_body_bytes 67108864"},
      {[](Settings& s) { s.max_target_bytes = 1 << 20; }, "max_target_bytes 1048576 is above max_header_bytes 65536"},
  };
  for (const auto& c : cases) {
    Settings s;
    c.change(s);
    EXPECT_EQ(check_settings(s), c.problem);
  }
}

TEST(PercentDecodeTest, DecodesAndRefusesBadEscapes) {
  // A plus sign stays a plus sign; it is not read as a space, as form encoding would have it.
  EXPECT_EQ(percent_decode("a%2Fb%20c+d"), "a/b c+d");
  // Hex digits are accepted in both cases: 0x41 is 'A' and 0x6a is 'j'.
  EXPECT_EQ(percent_decode("%41%6a"), "Aj");
  // An escape cut short after no digit or one digit, or holding a character that is not
  // hexadecimal, refuses the whole text; no partly decoded result is returned.
  for (const char* bad : {"%", "%4", "%4g", "a%zz"}) EXPECT_EQ(percent_decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace kavex::http
