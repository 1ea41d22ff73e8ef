// End-to-end tests of who may talk to `serve`: requests sent over raw
// connections with forged Host and Origin headers, and the headers the page
// is sent with.
#include <gmock/gmock.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <httplib.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tool/testing/e2e_fixture.h"
#include "tool/testing/raw_http_testing.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;

// Gives the "error" text of a JSON reply. A body that is not JSON, has no "error" field or holds
// something other than a string there makes the JSON library throw; the catch turns this into a
// marker text with the whole body, so the caller's comparison fails with the evidence in it and
// the remaining table rows still run.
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
  // Only PUT carries a body, so the other methods announce a Content-Length of 0.
  const std::string body = method == "PUT" ? "v" : "";
  // The head is inserted as it stands, so each of its lines must end in \r\n, or it would run into
  // Content-Length. Nothing adds a Host header: an empty head gives a request without one, which a
  // row below relies on.
  return raw_exchange(port, fmt::format("{} {} HTTP/1.1\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                        method, target, head, body.size(), body));
}

// Runs a table of forged requests against one service, then reads the stored keys back, so that a
// refusal is checked by its effect and not only by its status.
TEST_F(HostE2eTest, ForeignHostsAndOriginsAreRefused) {
  // The extra name is matched whole and without regard to case: "Kavex.Example:{port}" is
  // answered, while a longer name that merely begins with kavex.example gets 421.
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
    // Not const, because the header lookups with [] below may insert an entry. A header that was
    // not sent thus reads as an empty string and fails its comparison.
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
  // An error reply would be a JSON object and not an array of replies, so the loop below needs a
  // success.
  ASSERT_EQ(stored.status, 200);
  std::vector<std::string> keys;
  for (const auto& reply : json::parse(stored.body)) keys.push_back(reply["key"]);
  // Sorted so that the comparison does not depend on the order of the replies.
  std::sort(keys.begin(), keys.end());
  // Of the seven PUT rows two are admitted. No DELETE row is, so a key stored by a refused PUT,
  // such as a/x or a/rebound, would still be here and show up.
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
  // The parts are searched for one by one, so their order in the policy is free. The two hash
  // sources stop after "sha256-", which keeps the test independent of the page's script and style
  // text.
  for (const std::string part : {"default-src 'none'", "script-src 'sha256-", "style-src 'sha256-",
                                 "connect-src 'self'", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  // One search covers every keyword of this family, such as 'unsafe-inline' and 'unsafe-eval', in
  // any directive.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_EQ(page.headers.count("access-control-allow-origin"), 0u);
}



// Tokens and their SHA-256 as `printf %s TOKEN | sha256sum` gives it.
constexpr std::string_view kWriteLine = "write 90d69e968ead0b001bf76513a78e28b5533c4aa1baee660698fae819a1e823cb deploy\n";
// The tests send this token as r-secret; the file holds only its digest. Each of these lines ends
// in a newline, so they can be joined into a file as they are.
constexpr std::string_view kReadLine = "read f70b45721aa3c282fbc537b643b6b1824a22aadfe2f0e8accccdbc20167a50e1 grafana\n";
// The optional expires field stands between digest and name. Its time is long past, so x-secret
// gets the same 401 text as a token that was never listed.
constexpr std::string_view kExpiredLine =
    "write ab609f6e86a7f5725477ada96deabd5782316a4436d35cc7412d281d065a555b expires=2001-02-03T04:05:06Z old\n";

// The steps build on each other: the table needs all three token lines, the reload then drops the
// write token, and the last reload must leave the read token of the step before in force.
TEST_F(HostE2eTest, BearerTokensAndTheirRoles) {
  // The comment line and the empty line are there on purpose: the parser has to skip both for the
  // service to start with these tokens.
  const auto auth = write_file("tokens", "# role digest name\n" + std::string(kWriteLine) + std::string(kReadLine) +
                                             "\n" + std::string(kExpiredLine));
  Served served = serve({"--auth-file", auth.string()});
  ASSERT_GT(served.port, 0);
  const std::string host = "Host: 127.0.0.1:{port}\r\n";
  // A token that is missing, unknown or expired gives 401; a known one whose role is too small
  // gives 403. "Bearer w-secre" shows that a part of a token does not match, and "bearer  w-secret
  // " that the scheme's case and extra spaces around the token do not matter.
  const struct {
    std::string method, target, authorization;
    int status;
    std::string error_prefix;  // empty: a success
  } cases[] = {
      {"GET", "/a/**", "", 401, "The request has no bearer token"},
      {"PUT", "/a/x", "", 401, "The request has no bearer token"},
      {"GET", "/@status", "", 401, "The request has no bearer token"},
      {"GET", "/a/**", "Basic dXNlcjpwdw==", 401, "The request has no bearer token"},
      {"GET", "/a/**", "Bearer bad-secret", 401, "The bearer token is not one the service takes"},
      {"GET", "/a/**", "Bearer x-secret", 401, "The bearer token is not one the service takes"},
      {"GET", "/a/**?watch", "", 401, "The request has no bearer token"},
      {"GET", "/a/**?watch", "Bearer x-secret", 401, "The bearer token is not one the service takes"},
      {"GET", "/a/**", "Bearer w-secre", 401, "The bearer token is not one the service takes"},
      {"PUT", "/a/x", "Bearer r-secret", 403, "The bearer token has the role read; PUT needs the role write"},
      {"DELETE", "/a/**?match", "Bearer r-secret", 403, "The bearer token has the role read; DELETE needs"},
      // A checkpoint writes on the service's machine: a write token only.
      {"POST", "/@checkpoint?dir=" + (dir_ / "cp-read").string(), "Bearer r-secret", 403,
       "The bearer token has the role read; POST needs the role write"},
      {"POST", "/@checkpoint?dir=" + (dir_ / "cp-none").string(), "", 401, "The request has no bearer token"},
      {"GET", "/a/**", "Bearer r-secret", 200, ""},
      {"PUT", "/a/x", "Bearer w-secret", 200, ""},
      {"PUT", "/a/y", "bearer  w-secret ", 200, ""},
      {"GET", "/a/**", "Bearer w-secret", 200, ""},
      // The page (which asks for a token) and the health check need none.
      {"GET", "/", "", 200, ""},
      {"GET", "/@health", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.authorization);
    // An empty authorization leaves the header out altogether, which is a different case from a
    // header with an empty value.
    const std::string head = host + (c.authorization.empty() ? "" : "Authorization: " + c.authorization + "\r\n");
    RawReply reply = send_request(served.port, c.method, c.target, head);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.error_prefix.empty()) {
      EXPECT_EQ(error_of(reply).substr(0, c.error_prefix.size()), c.error_prefix);
    }
    // Each 401 must carry the challenge that tells a client which scheme to use; a 403 is not
    // checked for one.
    if (c.status == 401) {
      EXPECT_TRUE(reply.headers["www-authenticate"].starts_with("Bearer realm=\"kavex-host\""));
    }
  }

  // A watch is a read: a read token opens its stream (which does not end, so
  // it is read on a connection of its own up to its opening comment).
  RawConnection watcher(served.port);
  // Written by hand because send_request asks for the connection to be closed after the reply,
  // while this one has to stay open. The port is formatted in directly, as only send_request
  // replaces "{port}".
  ASSERT_TRUE(watcher.send_text(fmt::format(
      "GET /a/**?watch HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer r-secret\r\n\r\n", served.port)));
  const std::string opened = watcher.read_until(": watching\n\n");
  EXPECT_TRUE(opened.starts_with("HTTP/1.1 200 ")) << opened;
  EXPECT_NE(opened.find(": watching\n\n"), std::string::npos) << opened;

  // SIGHUP reads the file again: the write token is gone.
  write_file("tokens", std::string(kReadLine));
  // The signal returns before the service has read the file, so the effect has to be waited for.
  served.child->signal(SIGHUP);
  const std::string write_head = host + "Authorization: Bearer w-secret\r\n";
  int status = 0;
  // Tries up to 100 times with 50 ms between, about 5 seconds plus the requests. It stops at the
  // first status other than 200, so a wrong one such as 403 ends the loop too and fails the check
  // below; if the token is never dropped, status stays 200 and fails it as well.
  for (int i = 0; i < 100 && (status = send_request(served.port, "PUT", "/a/z", write_head).status) == 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 401);
  // A file that does not parse keeps the tokens taken before.
  write_file("tokens", "admin 1234\n");
  served.child->signal(SIGHUP);
  const std::string read_head = host + "Authorization: Bearer r-secret\r\n";
  // This succeeds whether or not the signal has been handled yet. That the bad file was really
  // read is shown by the message in the standard error collected at the end.
  EXPECT_EQ(send_request(served.port, "GET", "/a/**", read_head).status, 200);
  served.child->signal(SIGTERM);
  const Finished finished = served.child->finish();
  EXPECT_EQ(finished.exit_code, 0);
  EXPECT_THAT(finished.err, ::testing::HasSubstr("Line 1 of the auth file \"" + auth.string() +
                                                 "\": the role \"admin\" is neither read nor write; the tokens "
                                                 "taken before stay"));
}

// No row names a server address; the service's own refusals in the commands' errors show that they
// reached it.
TEST_F(HostE2eTest, CommandsSendTheirTokenToTheService) {
  const auto auth = write_file("tokens", std::string(kWriteLine) + std::string(kReadLine));
  Served served = serve({"--auth-file", auth.string()});
  ASSERT_GT(served.port, 0);
  // The newline at the end must not count as part of the token, or the get row with this file
  // would be refused.
  const auto read_token = write_file("read-token", "r-secret\n");
  // Runs one command to its end with the row's variables added. insert keeps a value that env()
  // already has, so a row can add variables but not replace them.
  const auto run_with = [&](std::vector<std::string> args, std::map<std::string, std::string> extra) {
    auto environment = env();
    environment.insert(extra.begin(), extra.end());
    Child child(argv(std::move(args)), environment);
    return child.finish();
  };
  // The row with both a token file and KAVEX_TOKEN shows which wins: the variable holds the write
  // token, yet the put is refused for the role read, so the file was used.
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string out, err;  // err: a part of standard error
  } cases[] = {
      {{"put", "a/x", "1"}, {}, 1, "", "The request has no bearer token"},
      {{"put", "a/x", "1"}, {{"KAVEX_TOKEN", "bad"}}, 1, "", "The bearer token is not one the service takes"},
      {{"put", "a/x", "1"}, {{"KAVEX_TOKEN", "w-secret"}}, 0, "\"Stored\"\n", ""},
      {{"--token-file", read_token.string(), "put", "a/x", "2"}, {{"KAVEX_TOKEN", "w-secret"}}, 1, "",
       "The bearer token has the role read; PUT needs the role write"},
      {{"--token-file", read_token.string(), "get", "a/x"}, {}, 0, "", ""},
      {{"--token-file", read_token.string(), "checkpoint", (dir_ / "cp-read").string()}, {}, 1, "",
       "The bearer token has the role read; POST needs the role write"},
      {{"checkpoint", (dir_ / "cp-write").string()}, {{"KAVEX_TOKEN", "w-secret"}}, 0, "", ""},
      {{"--token-file", (dir_ / "missing").string(), "get", "a/x"}, {}, 1, "", "Failed to read the token file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Finished f = run_with(c.args, c.env);
    EXPECT_EQ(f.exit_code, c.exit_code) << f.err;
    // An empty out means that the output is not compared, as for the get and checkpoint rows. An
    // empty err likewise checks nothing, because every string contains the empty one.
    if (!c.out.empty()) {
      EXPECT_EQ(f.out, c.out);
    }
    EXPECT_THAT(f.err, ::testing::HasSubstr(c.err));
  }
  // Only the write token's checkpoint was made.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cp-read"));
  // The checkpoint lies in a subdirectory named after its storage; looking for a file in it proves
  // more than a bare directory would.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cp-write/default/CURRENT"));
  // The shell goes through the service with the same token.
  auto environment = env();
  environment["KAVEX_TOKEN"] = "w-secret";
  Child shell(argv({"shell"}), environment);
  // The shell exits with 1 when any line failed, so the exit code 0 below covers both lines.
  shell.write("put a/s 1\nget a/s\n");
  const Finished f = shell.finish();
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_THAT(f.out, ::testing::HasSubstr("\"Stored\""));
  EXPECT_THAT(f.out, ::testing::HasSubstr("\"key\":\"a/s\""));
}

// A self-signed certificate for 127.0.0.1 and localhost in `dir` (cert.pem,
// key.pem), and another one that signs nothing of the service's
// (other.pem).
void make_certificates(const std::filesystem::path& dir) {
  // The empty prefix gives key.pem and cert.pem, the other one other-key.pem and other-cert.pem.
  // Both certificates carry the same alternative names, so when the second is used as the CA,
  // verification fails over the signer and not over the name.
  for (const auto& [name, subject] : {std::pair{std::string(""), std::string("/CN=localhost")},
                                      std::pair{std::string("other-"), std::string("/CN=other")}}) {
    // With -nodes the key is written without a passphrase, so neither openssl nor the service has
    // to ask for one.
    Child openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", subject,
                   "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", (dir / (name + "key.pem")).string(),
                   "-out", (dir / (name + "cert.pem")).string()},
                  {});
    // ASSERT leaves only this helper, which must return void for it; the calling test is marked as
    // failed but goes on.
    ASSERT_EQ(openssl.finish().exit_code, 0);
  }
}

// Outside loopback the service wants both TLS and tokens. The first three rows leave out both,
// then TLS, then tokens, and the message must name just what is absent.
TEST_F(HostE2eTest, ServeRefusesANonLoopbackAddressUnlessInsecure) {
  const auto auth = write_file("tokens", std::string(kWriteLine));
  make_certificates(dir_);
  const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"serve", "--listen", "0.0.0.0:0"},
       "Refusing to listen on 0.0.0.0, which is not a loopback address, without TLS (--tls-cert, --tls-key) and "
       "without tokens (--auth-file): give --insecure to listen there anyway\n"},
      {{"serve", "--listen", "[::]:0", "--auth-file", auth.string()},
       "Refusing to listen on ::, which is not a loopback address, without TLS (--tls-cert, --tls-key): give "
       "--insecure to listen there anyway\n"},
      {{"serve", "--listen", "0.0.0.0:0", "--tls-cert", cert, "--tls-key", key},
       "Refusing to listen on 0.0.0.0, which is not a loopback address, without tokens (--auth-file): give "
       "--insecure to listen there anyway\n"},
      {{"serve", "--listen", "kavex.example:8000"}, "Refusing to listen on kavex.example, which is not a loopback"},
      {{"serve", "--listen", "127.0.0.1:0", "--tls-cert", cert}, "--tls-cert and --tls-key go together"},
  };
  for (const auto& c : cases) {
    // Takes the listen address as the label, so each row must begin with "serve", "--listen" and
    // the address.
    SCOPED_TRACE(c.args[2]);
    const std::string err = fails(c.args, 2);
    // Compared by prefix, which lets the host name row leave out the end of its message.
    EXPECT_TRUE(err.starts_with(c.err)) << err;
  }
  // A key that is not the certificate's.
  const std::string err = fails({"serve", "--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key",
                                 (dir_ / "other-key.pem").string()});
  // The reason after the colon is left open; the path shows that the key was blamed and not the
  // certificate.
  EXPECT_TRUE(err.starts_with("Failed to load the TLS key \"" + (dir_ / "other-key.pem").string() + "\": ")) << err;
}

TEST_F(HostE2eTest, TlsWithTheServiceCertificateOrAnother) {
  make_certificates(dir_);
  const auto auth = write_file("tokens", std::string(kWriteLine));
  Served served = serve({"--tls-cert", (dir_ / "cert.pem").string(), "--tls-key", (dir_ / "key.pem").string(),
                         "--auth-file", auth.string()});
  ASSERT_GT(served.port, 0);
  const std::string good = (dir_ / "cert.pem").string(), wrong = (dir_ / "other-cert.pem").string();
  const std::string url = "https://127.0.0.1:" + std::to_string(served.port);
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;  // err: a part of standard error
  } cases[] = {
      {{"--cacert", good, "put", "t/a", "1"}, 0, "\"Stored\"\n", ""},
      {{"--cacert", good, "--server", url, "get", "t/a", "-o", "value"}, 0, "1\n", ""},
      {{"--cacert", wrong, "get", "t/a"}, 1, "", "its TLS certificate does not verify"},
      {{"get", "t/a"}, 1, "", "its TLS certificate does not verify"},
      {{"--cacert", good, "--server", "https://localhost:" + std::to_string(served.port), "get", "t/a", "-o", "value"},
       0, "1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto environment = env();
    environment["KAVEX_TOKEN"] = "w-secret";
    Child child(argv(c.args), environment);
    const Finished f = child.finish();
    EXPECT_EQ(f.exit_code, c.exit_code) << f.err;
    // Compared in every row, unlike in the token test: a command that fails must print nothing on
    // standard output.
    EXPECT_EQ(f.out, c.out);
    EXPECT_THAT(f.err, ::testing::HasSubstr(c.err));
  }
  // Plain HTTP gets no HTTP reply.
  EXPECT_EQ(send_request(served.port, "GET", "/@health", "Host: 127.0.0.1\r\n").status, 0);
  // A write's origin is the https one.
  httplib::SSLClient client("127.0.0.1", served.port);
  // A self-signed certificate is its own CA, so the service's certificate file serves as the trust
  // root here.
  client.set_ca_cert_path(good);
  client.enable_server_certificate_verification(true);
  client.set_bearer_token_auth("w-secret");
  const std::string own = "https://127.0.0.1:" + std::to_string(served.port);
  EXPECT_EQ(client.Put("/t/b", {{"Origin", own}}, "2", "text/plain")->status, 200);
  // Host and port are the same as in the accepted request above; only the scheme differs, so the
  // 403 comes from that alone.
  EXPECT_EQ(client.Put("/t/b", {{"Origin", "http://127.0.0.1:" + std::to_string(served.port)}}, "2", "text/plain")->status,
            403);
}

}  // namespace
}  // namespace kavex::tool::testing
