// End-to-end tests of `serve` against hostile and careless clients, through
// raw sockets: malformed and smuggling-prone framing, pipelining, budgets of
// header and body bytes, idle, trickling and slowly reading clients.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <httplib.h>

#include "tool/testing/e2e_fixture.h"
#include "tool/testing/raw_http_testing.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The body of the last reply in `bytes` (after its blank line).
std::string last_body(const std::string& bytes) {
  const auto at = bytes.rfind("\r\n\r\n");
  return at == std::string::npos ? std::string() : bytes.substr(at + 4);
}

// Lets this process open as many sockets as its hard limit allows.
void raise_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST_F(HostE2eTest, HttpRequestFramingIsStrict) {
  // The read timeout is long: a refusal that waited for it would not come
  // within the client's wait.
  Served served = serve({"--max-body-bytes", "1000", "--read-timeout-ms", "600000"});
  const std::string head = "Host: 127.0.0.1\r\n";
  const struct {
    std::string name, bytes;
    std::vector<std::string> statuses;
    std::string in_last_reply;
  } cases[] = {
      {"a length that is no number", "PUT /h/a HTTP/1.1\r\n" + head + "Content-Length: abc\r\n\r\n", {"400"},
       "Content-Length"},
      {"two lengths", "PUT /h/a HTTP/1.1\r\n" + head + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", {"400"},
       "Content-Length"},
      {"a signed length", "PUT /h/a HTTP/1.1\r\n" + head + "Content-Length: +3\r\n\r\nabc", {"400"},
       "Content-Length"},
      {"a negative length", "PUT /h/a HTTP/1.1\r\n" + head + "Content-Length: -1\r\n\r\n", {"400"},
       "Content-Length"},
      {"an unknown coding with a length that hides a request",
       "PUT /h/a HTTP/1.1\r\n" + head + "Transfer-Encoding: xchunked\r\nContent-Length: 40\r\n\r\n" +
           "PUT /h/smuggled HTTP/1.1\r\n" + head + "Content-Length: 1\r\n\r\nx",
       {"501"}, "not supported"},
      {"a length beside chunked",
       "PUT /h/a HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       {"400"}, ""},
      {"a length of 1e12", "PUT /h/a HTTP/1.1\r\n" + head + "Content-Length: 1000000000000\r\n\r\n", {"413"},
       "limit of 1000 bytes"},
      {"continue expected for a body over the limit",
       "PUT /h/a HTTP/1.1\r\n" + head + "Content-Length: 2000\r\nExpect: 100-continue\r\n\r\n", {"413"},
       "limit of 1000 bytes"},
      {"continue expected for a body that fits",
       "PUT /h/c HTTP/1.1\r\n" + head + "Content-Length: 1\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nc",
       {"100", "200"}, "Stored"},
      {"three pipelined requests in one write",
       "PUT /h/p1 HTTP/1.1\r\n" + head + "Content-Length: 2\r\n\r\nv1" + "GET /h/p1 HTTP/1.1\r\n" + head + "\r\n" +
           "PUT /h/p2 HTTP/1.1\r\n" + head + "Content-Length: 2\r\nConnection: close\r\n\r\nv2",
       {"200", "200", "200"}, "Stored"},
      {"a range", "GET /h/p1 HTTP/1.1\r\n" + head + "Range: bytes=0-9\r\nConnection: close\r\n\r\n", {"200"},
       "\"value\":\"v1\""},
      {"a path with bad percent-encoding", "GET /h/%zz HTTP/1.1\r\n" + head + "Connection: close\r\n\r\n", {"400"},
       "percent-encoding"},
      {"a header over the budget", "GET /h/p1 HTTP/1.1\r\n" + head + "X-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n",
       {"431"}, "header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(served.port);
    ASSERT_TRUE(connection.connected());
    connection.send_text(c.bytes);
    const std::string reply = connection.read_all();
    EXPECT_EQ(status_codes(reply), c.statuses) << reply.substr(0, 400);
    EXPECT_THAT(last_body(reply), HasSubstr(c.in_last_reply)) << reply.substr(0, 400);
    if (c.statuses.back() >= "400") {
      EXPECT_NO_THROW(json::parse(last_body(reply)).at("error"));
    }
  }
  // Only what the accepted requests carried was stored; the range was
  // ignored (the whole array above parses).
  httplib::Client client("127.0.0.1", served.port);
  const auto stored = client.Get("/h/**");
  ASSERT_TRUE(stored);
  std::vector<std::string> keys;
  for (const auto& r : json::parse(stored->body)) keys.push_back(r["key"]);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"h/c", "h/p1", "h/p2"}));
  // A browser's Accept-Encoding gets the plain reply.
  const auto listed = client.Get("/@list", {{"Accept-Encoding", "br, gzip"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_FALSE(listed->has_header("Content-Encoding"));
  EXPECT_EQ(json::parse(listed->body).size(), 3u);
}

TEST_F(HostE2eTest, HttpBodyAndHeaderBudgetsAnswerAtOnce) {
  Served served = serve({"--max-body-bytes", "1000000", "--max-bodies-in-flight-bytes", "1500000"});
  // A body of 1 MB is taken (100 Continue) and holds its part of the budget
  // until it is sent; one more of 1 MB does not fit beside it, 400 kB do.
  RawConnection holding(served.port);
  holding.send_text("PUT /b/held HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_EQ(status_codes(holding.read_until("\r\n\r\n")), std::vector<std::string>{"100"});
  {
    RawConnection over(served.port);
    over.send_text("PUT /b/over HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'o'));
    const std::string reply = over.read_all();
    EXPECT_EQ(status_codes(reply), std::vector<std::string>{"503"});
    EXPECT_THAT(reply, HasSubstr("\r\nRetry-After: 1\r\n"));
    EXPECT_THAT(last_body(reply), HasSubstr("request bodies"));
  }
  {
    RawConnection fits(served.port);
    fits.send_text("PUT /b/fits HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 400000\r\nConnection: close\r\n\r\n" +
                   std::string(400000, 'f'));
    EXPECT_EQ(status_codes(fits.read_all()), std::vector<std::string>{"200"});
  }
  holding.send_text(std::string(1000000, 'h'));
  EXPECT_EQ(status_codes(holding.read_until("Stored")), std::vector<std::string>{"200"});

  // Many clients sending endless header fields at once are each answered
  // 431 after the header budget, not after their bytes.
  std::vector<std::thread> senders;
  std::atomic<int> refused = 0;
  for (int i = 0; i < 16; ++i) {
    senders.emplace_back([&] {
      RawConnection connection(served.port);
      std::string head = "GET /b/fits HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      for (int f = 0; f < 200'000 && connection.send_text(head); ++f) head = fmt::format("X-F{}: {}\r\n", f, f);
      if (status_codes(connection.read_all()) == std::vector<std::string>{"431"}) ++refused;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused, 16);
}

TEST_F(HostE2eTest, HttpIdleTricklingAndSlowReadingClientsHoldUpNoOne) {
  raise_file_limit();
  std::string lines;
  for (int i = 0; i < 3000; ++i) {
    lines += fmt::format(R"({{"key": "big/{:04}", "value": "{}", "timestamp": {{"time": {}, "id": "1"}}}})", i,
                         std::string(1000, 'v'), 1000 + i) +
             "\n";
  }
  ASSERT_EQ(run({"import", write_file("big.jsonl", lines).string()}).exit_code, 0);
  Served served = serve({"--idle-timeout-ms", "600000", "--write-timeout-ms", "300"});

  // A thousand kept-alive connections that sent one request and went quiet,
  // and a hundred that trickle a request byte by byte.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawConnection>(served.port));
    ASSERT_TRUE(idle.back()->connected());
    idle.back()->send_text("GET /@health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  for (auto& connection : idle) ASSERT_EQ(status_codes(connection->read_until("}")), std::vector<std::string>{"200"});
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (int i = 0; i < 100; ++i) trickling.push_back(std::make_unique<RawConnection>(served.port));
  // The whole head within the read timeout (5 s), a byte at a time.
  std::thread trickler([&] {
    const std::string request = "GET /big/0001 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (size_t at = 0; at < request.size(); ++at) {
      for (auto& connection : trickling) connection->send_text(request.substr(at, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // A normal client is answered meanwhile, within its (short) wait.
  httplib::Client normal("127.0.0.1", served.port);
  normal.set_connection_timeout(std::chrono::seconds(3));
  normal.set_read_timeout(std::chrono::seconds(3));
  const auto put = normal.Put("/n/x", "v", "text/plain");
  ASSERT_TRUE(put) << httplib::to_string(put.error());
  EXPECT_EQ(put->status, 200);

  // A reader far slower than the write timeout gets the whole streamed
  // reply, as long as it keeps reading.
  RawConnection slow(served.port);
  slow.send_text("GET /big/** HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const auto started = std::chrono::steady_clock::now();
  std::string reply;
  char buf[16384];
  for (;;) {
    const ssize_t n = recv(slow.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  trickler.join();
  ASSERT_GT(took, std::chrono::milliseconds(300)) << "the reader was not slower than the write timeout";
  EXPECT_EQ(status_codes(reply.substr(0, 200)), std::vector<std::string>{"200"});
  EXPECT_TRUE(reply.ends_with("\r\n0\r\n\r\n")) << reply.substr(reply.size() - std::min<size_t>(reply.size(), 200));
  // The tricklers' requests completed and were answered too.
  size_t answered = 0;
  for (auto& connection : trickling) answered += status_codes(connection->read_until("]")) == std::vector<std::string>{"200"};
  EXPECT_EQ(answered, trickling.size());
}

}  // namespace
}  // namespace kavex::tool::testing
