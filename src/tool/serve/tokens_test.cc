/*
 * Tests TokenTable through parse and role_of on text held in memory, so no auth file is needed.
 * One test covers look-ups around an expiry, the other the messages for bad lines.
 */
#include "tool/serve/tokens.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kavex::tool {
namespace {

using std::chrono::system_clock;

// printf %s TOKEN | sha256sum
constexpr std::string_view kW = "90d555404be9da49149192ff9aa0f26a457c8dd63ceaca4f6b7f5ebce15e5172";  // w-secret
constexpr std::string_view kR = "f708f06a79bb8266e64e358fc1849adc68c37d1b208ce7d620cde4e701b57370";  // r-secret

TEST(TokenTableTest, RolesExpiryAndUnknownTokens) {
  // Mixes the layouts parse must accept: a comment, a blank line, a CRLF end, leading spaces and a
  // tab between words.
  const std::string text = "# comment\n\nwrite " + std::string(kW) + " deploy\r\n  read\t" + std::string(kR) +
                           " expires=2030-01-01T00:00:00Z grafana\n";
  auto table = TokenTable::parse(text, "tokens");
  ASSERT_TRUE(table.ok()) << table.error().to_string();
  // Only the write and read lines become entries; the comment and the blank line do not count.
  EXPECT_EQ(table->size(), 2u);
  // The two times are one second apart on either side of the boundary: r-secret still reads at
  // 1893455999 and is refused at 1893456000, the expiry itself. w-secret has no expiry and keeps
  // its role at the later time.
  const auto before = system_clock::from_time_t(1'893'455'999);  // 2029-12-31T23:59:59Z
  const auto after = system_clock::from_time_t(1'893'456'000);   // 2030-01-01T00:00:00Z
  const struct {
    std::string token;
    system_clock::time_point now;
    std::optional<Role> role;
  } cases[] = {
      {"w-secret", after, Role::kWrite},
      {"r-secret", before, Role::kRead},
      {"r-secret", after, std::nullopt},
      {"W-secret", before, std::nullopt},
      {"w-secret ", before, std::nullopt},
      {"", before, std::nullopt},
      {std::string(kW), before, std::nullopt},  // the digest is not the token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(table->role_of(c.token, c.now), c.role);
  }
}

TEST(TokenTableTest, BadLinesAreNamed) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"admin " + std::string(kW), "Line 1 of the auth file \"f\": the role \"admin\" is neither read nor write"},
      {"\nwrite", "Line 2 of the auth file \"f\": expected ROLE SHA256-HEX: the token's SHA-256 in 64 hex digits"},
      {"read w-secret", "Line 1 of the auth file \"f\": expected ROLE SHA256-HEX"},
      {"read " + std::string(kR).substr(1), "Line 1 of the auth file \"f\": expected ROLE SHA256-HEX"},
      {"read " + std::string(kR) + " expires=2030-01-01", "Line 1 of the auth file \"f\": invalid expiry "
                                                          "\"expires=2030-01-01\": expected expires=YYYY-MM-DDTHH:MM:SSZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto table = TokenTable::parse(c.text, "f");
    // Stops the test if the text parses after all, since the next line reads the error.
    ASSERT_FALSE(table.ok());
    // Compares only as many characters as the row gives, so a row may state just the start of a
    // long message.
    EXPECT_EQ(table.error().message().substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace kavex::tool
