/*
 * Checks the Host and Origin rules with tables of header values and expected verdicts, then the
 * SHA-256 helpers against known digests. Each table row builds its own HostCheck, so no state
 * passes between rows, and a trace of the row's inputs identifies a failing one.
 */
#include "tool/serve/access.h"

#include <gtest/gtest.h>

#include "tool/serve/digest.h"

namespace kavex::tool {
namespace {

TEST(HostCheckTest, HostsByListenAddress) {
  const struct {
    std::string listen, host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8000", true},
      {"127.0.0.1", "localhost", true},
      {"127.0.0.1", "a.b.localhost:1", true},
      {"127.0.0.1", "notlocalhost", false},
      {"127.0.0.1", "[::1]:8000", true},
      {"127.0.0.1", "[::1", false},
      {"127.0.0.1", "127.0.0.1:80x", false},
      {"127.0.0.1", "192.0.2.7:8000", false},
      {"127.0.0.1", "allowed.example", true},
      {"127.0.0.1", "ALLOWED.example.:9", true},
      {"127.0.0.1", "a@allowed.example", false},
      {"127.0.0.1", "", false},
      {"192.0.2.7", "192.0.2.7:8000", true},
      {"192.0.2.7", "192.0.2.8:8000", false},
      {"myhost.example", "MyHost.Example:8000", true},
      {"0.0.0.0", "192.0.2.8:8000", true},
      {"0.0.0.0", "[2001:db8::1]:8000", true},
      {"0.0.0.0", "rebind.example:8000", false},
      {"::", "192.0.2.8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " " + c.host);
    EXPECT_EQ(HostCheck(c.listen, {"allowed.example"}).host_allowed(c.host), c.allowed);
  }
}

TEST(HostCheckTest, OriginsOfWrites) {
  const struct {
    std::string origin, host;
    bool tls, allowed;
  } cases[] = {
      {"http://127.0.0.1:8000", "127.0.0.1:8000", false, true},
      {"http://localhost", "localhost:80", false, true},
      {"HTTP://LocalHost:8000", "localhost:8000", false, true},
      {"http://localhost:8001", "localhost:8000", false, false},
      {"http://127.0.0.1:8000", "localhost:8000", false, false},
      {"https://localhost:8000", "localhost:8000", false, false},
      {"https://localhost", "localhost:443", true, true},
      {"http://localhost:8000", "localhost:8000", true, false},
      {"null", "localhost", false, false},
      {"http://localhost:8000/path", "localhost:8000", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.host);
    EXPECT_EQ(HostCheck("127.0.0.1", {}, c.tls).origin_allowed(c.origin, c.host), c.allowed);
  }
}

TEST(DigestTest, KnownDigests) {
  // FIPS 180-2's example and the empty text.
  EXPECT_EQ(sha256_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_base64(sha256("")), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  // Capital hex digits must parse to the same bytes as the lower-case text that sha256_hex gives.
  const auto parsed = parse_sha256_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  // Stops the test here on failure, since the lines below dereference the optional.
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(same_digest(*parsed, sha256("abc")));
  EXPECT_FALSE(same_digest(*parsed, sha256("abd")));
  // Eight hex digits make only 4 of the 32 bytes of a SHA-256 digest, so the text is refused.
  EXPECT_FALSE(parse_sha256_hex("ba7816bf").has_value());
}

}  // namespace
}  // namespace kavex::tool
