// SHA-256 digests (OpenSSL's) and a comparison of digests in constant time,
// for the page's Content-Security-Policy and the bearer tokens.
//
// Thread-safety: pure functions; safe for concurrent use.
#ifndef KAVEX_TOOL_SERVE_DIGEST_H_
#define KAVEX_TOOL_SERVE_DIGEST_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavex::tool {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(std::string_view bytes);
// The digest as 64 lower-case hex digits, and back (nullopt unless exactly
// 64 hex digits, of either case).
std::string sha256_hex(const Sha256& digest);
std::optional<Sha256> parse_sha256_hex(std::string_view text);
// The digest in base64 (as a Content-Security-Policy hash source takes it).
std::string sha256_base64(const Sha256& digest);
// Whether `a` and `b` are equal, in a time that does not depend on where
// they differ.
bool same_digest(const Sha256& a, const Sha256& b);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SERVE_DIGEST_H_
