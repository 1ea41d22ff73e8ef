/*
 * Wraps OpenSSL's one-shot SHA-256 and its constant-time comparison around a fixed 32-byte array,
 * with conversions to hex and base64 and a strict parser from hex.
 */
#include "tool/serve/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/text.h"

namespace kavex::tool {

Sha256 sha256(std::string_view bytes) {
  Sha256 out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string sha256_hex(const Sha256& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (const uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<Sha256> parse_sha256_hex(std::string_view text) {
  Sha256 out{};
  if (text.size() != 2 * out.size()) return std::nullopt;
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit_value(text[2 * i]);
    const int low = hex_digit_value(text[2 * i + 1]);
    // A negative value marks a character that is no hex digit, and one such character refuses the
    // whole text.
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return out;
}

std::string sha256_base64(const Sha256& digest) {
  // For 32 bytes this is 4 * 11 + 1 = 45: 44 base64 characters and the NUL that EVP_EncodeBlock
  // appends but leaves out of n.
  unsigned char out[4 * ((sizeof(Sha256) + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

bool same_digest(const Sha256& a, const Sha256& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace kavex::tool
