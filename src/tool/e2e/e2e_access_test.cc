// End-to-end tests of who may talk to `serve`: requests sent over raw
// connections with forged Host and Origin headers, and the headers the page
// is sent with.
#include <fmt/format.h>

#include "tool/testing/e2e_fixture.h"
#include "tool/testing/raw_http_testing.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;

std::string error_of(const RawReply& reply) {
  try {
    return json::parse(reply.body).at("error").get<std::string>();
  } catch (const std::exception&) {
    return "<not a JSON error: " + reply.body + ">";
  }
}

// `head` is the request's header lines after the request line; "{port}"
// stands for the service's port.
RawReply send_request(int port, const std::string& method, const std::string& target, std::string head) {
  for (auto at = head.find("{port}"); at != std::string::npos; at = head.find("{port}")) {
    head.replace(at, 6, std::to_string(port));
  }
  const std::string body = method == "PUT" ? "v" : "";
  return raw_exchange(port, fmt::format("{} {} HTTP/1.1\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                        method, target, head, body.size(), body));
}

TEST_F(HostE2eTest, ForeignHostsAndOriginsAreRefused) {
  Served served = serve({"--allow-host", "kavex.example"});
  ASSERT_GT(served.port, 0);
  const struct {
    std::string method, target, head;
    int status;
    std::string error_prefix;  // empty: a success
  } cases[] = {
      // DNS rebinding: a foreign name for this machine.
      {"GET", "/", "Host: rebind.attacker.example\r\n", 421, "Host \"rebind.attacker.example\" is not a name"},
      {"GET", "/a/**", "Host: rebind.attacker.example:{port}\r\n", 421, "Host \"rebind.attacker.example:"},
      {"PUT", "/a/rebound", "Host: rebind.attacker.example:{port}\r\n", 421, "Host \"rebind.attacker.example:"},
      {"DELETE", "/a/**?match", "Host: rebind.attacker.example\r\n", 421, "Host "},
      {"GET", "/@status", "Host: 10.1.2.3:{port}\r\n", 421, "Host \"10.1.2.3:"},
      {"GET", "/@status", "Host: kavex.example.attacker.example\r\n", 421, "Host "},
      {"GET", "/@status", "Host: attacker.example@127.0.0.1\r\n", 421, "Host "},
      {"GET", "/@status", "", 400, "The request has no Host header"},
      // The service's own names.
      {"GET", "/@status", "Host: 127.0.0.1:{port}\r\n", 200, ""},
      {"GET", "/@status", "Host: localhost:{port}\r\n", 200, ""},
      {"GET", "/@status", "Host: LocalHost.\r\n", 200, ""},
      {"GET", "/@status", "Host: app.localhost:{port}\r\n", 200, ""},
      {"GET", "/@status", "Host: 127.9.8.7\r\n", 200, ""},
      {"GET", "/@status", "Host: [::1]:{port}\r\n", 200, ""},
      {"GET", "/@status", "Host: Kavex.Example:{port}\r\n", 200, ""},
      // Writes from another origin; reads are answered (without CORS headers
      // a browser keeps the reply from the foreign page).
      {"PUT", "/a/x", "Host: 127.0.0.1:{port}\r\nOrigin: http://attacker.example\r\n", 403,
       "Origin \"http://attacker.example\" may not write"},
      {"PUT", "/a/x", "Host: 127.0.0.1:{port}\r\nOrigin: null\r\n", 403, "Origin \"null\" may not write"},
      {"PUT", "/a/x", "Host: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:1\r\n", 403, "Origin "},
      {"PUT", "/a/x", "Host: 127.0.0.1:{port}\r\nOrigin: https://127.0.0.1:{port}\r\n", 403, "Origin "},
      {"DELETE", "/a/x", "Host: localhost:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n", 403, "Origin "},
      {"DELETE", "/a/**?match", "Host: localhost:{port}\r\nOrigin: http://attacker.example\r\n", 403, "Origin "},
      {"GET", "/a/**", "Host: 127.0.0.1:{port}\r\nOrigin: http://attacker.example\r\n", 200, ""},
      {"PUT", "/a/own", "Host: localhost:{port}\r\nOrigin: http://LOCALHOST:{port}\r\n", 200, ""},
      {"PUT", "/a/plain", "Host: 127.0.0.1:{port}\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.head);
    RawReply reply = send_request(served.port, c.method, c.target, c.head);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u);
    if (!c.error_prefix.empty()) {
      EXPECT_EQ(reply.headers["content-type"], "application/json");
      EXPECT_EQ(error_of(reply).substr(0, c.error_prefix.size()), c.error_prefix);
    }
  }
  // Only the admitted writes were stored.
  const RawReply stored = send_request(served.port, "GET", "/a/**", "Host: localhost\r\n");
  ASSERT_EQ(stored.status, 200);
  std::vector<std::string> keys;
  for (const auto& reply : json::parse(stored.body)) keys.push_back(reply["key"]);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a/own", "a/plain"}));
}

TEST_F(HostE2eTest, ThePageIsSentWithItsSecurityHeaders) {
  Served served = serve();
  ASSERT_GT(served.port, 0);
  RawReply page = send_request(served.port, "GET", "/", "Host: 127.0.0.1:{port}\r\n");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["x-frame-options"], "DENY");
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  const std::string policy = page.headers["content-security-policy"];
  for (const std::string part : {"default-src 'none'", "script-src 'sha256-", "style-src 'sha256-",
                                 "connect-src 'self'", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_EQ(page.headers.count("access-control-allow-origin"), 0u);
}

}  // namespace
}  // namespace kavex::tool::testing
