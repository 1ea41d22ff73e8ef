#include "protocol/types.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace kavex {
namespace {

constexpr std::string_view kMimes[] = {
    "",
    "application/octet-stream",
    "application/custom",
    "text/plain",
    "application/properties",
    "application/json",
    "application/sql",
    "application/integer",
    "application/float",
    "application/xml",
    "application/xhtml+xml",
    "application/x-www-form-urlencoded",
    "text/json",
    "text/html",
    "text/xml",
    "text/css",
    "text/csv",
    "text/javascript",
    "image/jpeg",
    "image/png",
    "image/gif",
};
// A table shorter than the enum's range would let known_encoding_mime read past its end; this
// stops the build instead.
static_assert(std::size(kMimes) == kKnownEncodingMax + 1);

}  // namespace

void NTP64::abort_beyond_range() {
  std::fputs("assertion failed: secs <= MAX_NB_SEC\n", stderr);
  std::fflush(stderr);
  std::abort();
}

std::optional<NTP64> NTP64::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Must precede the casts: -1 ns leaves remainder -1, which would become 4294967295 nanos and
  // break from_unix_duration's precondition.
  if (ns < 0) return std::nullopt;
  const auto secs = static_cast<uint64_t>(ns / 1'000'000'000);
  const auto nanos = static_cast<uint32_t>(ns % 1'000'000'000);
  return from_unix_duration(secs, nanos);
}

std::optional<ID> ID::try_from_le_bytes(std::string_view bytes) {
  static_assert(std::endian::native == std::endian::little);
  if (bytes.size() > kMaxSize) return std::nullopt;
  // The zero fill supplies the high-order bytes a short input leaves out: bytes 01 02 become
  // 0x0201.
  std::array<uint8_t, kMaxSize> padded{};
  if (!bytes.empty()) std::memcpy(padded.data(), bytes.data(), bytes.size());
  return try_from(std::bit_cast<u128>(padded));
}

std::optional<ID> ID::try_from_hex(std::string_view hex) {
  // At most 32 digits of 4 bits fill 128 bits exactly, so the shift below never drops a digit.
  if (hex.empty() || hex.size() > 32) return std::nullopt;
  u128 v = 0;
  for (char c : hex) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  return try_from(v);
}

size_t ID::size() const {
  // An ID is never zero, so lz is at most 127 and the size at least 1. For 0x100, lz is 64 + 55 =
  // 119, and 16 - 119 / 8 = 2.
  const int lz = hi_ != 0 ? std::countl_zero(hi_) : 64 + std::countl_zero(lo_);
  return kMaxSize - static_cast<size_t>(lz) / 8;
}

std::array<uint8_t, ID::kMaxSize> ID::to_le_bytes() const {
  static_assert(std::endian::native == std::endian::little);
  return std::bit_cast<std::array<uint8_t, kMaxSize>>(as_u128());
}

std::string ID::to_hex() const {
  if (hi_ == 0) return fmt::format("{:x}", lo_);
  // The low half keeps its leading zeros: without the padding 2^64 would print as "10", the same
  // as 16.
  return fmt::format("{:x}{:016x}", hi_, lo_);
}

Timestamp new_reception_timestamp() {
  return Timestamp{NTP64::now().value_or(NTP64()), *ID::try_from(1)};
}

std::optional<KnownEncoding> known_encoding_from_code(uint64_t code) {
  // Checked before narrowing to the 8-bit enum, where 256 would wrap to code 0.
  if (code > kKnownEncodingMax) return std::nullopt;
  return static_cast<KnownEncoding>(code);
}

std::string_view known_encoding_mime(KnownEncoding e) { return kMimes[static_cast<uint8_t>(e)]; }

std::optional<KnownEncoding> known_encoding_from_mime(std::string_view mime) {
  for (size_t i = 0; i < std::size(kMimes); ++i) {
    if (kMimes[i] == mime) return static_cast<KnownEncoding>(i);
  }
  return std::nullopt;
}

KBuf::KBuf(std::vector<std::string> slices) {
  if (slices.empty()) return;
  first_ = std::move(slices.front());
  has_first_ = true;
  slices.erase(slices.begin());
  rest_ = std::move(slices);
}

KBuf& KBuf::operator=(KBuf&& other) noexcept {
  KBuf taken(std::move(other));
  first_.swap(taken.first_);
  rest_.swap(taken.rest_);
  std::swap(has_first_, taken.has_first_);
  return *this;
}

void KBuf::push_slice(std::string bytes) {
  if (!has_first_) {
    first_ = std::move(bytes);
    has_first_ = true;
    return;
  }
  rest_.push_back(std::move(bytes));
}

size_t KBuf::size() const {
  size_t n = first_.size();
  for (const auto& s : rest_) n += s.size();
  return n;
}

std::string_view KBuf::view(std::string& joined) const {
  if (has_first_ && rest_.empty()) return first_;
  joined = contiguous();
  return joined;
}

std::string KBuf::contiguous() const {
  if (rest_.empty()) return first_;
  std::string out;
  out.reserve(size());
  out += first_;
  for (const auto& s : rest_) out += s;
  return out;
}

}  // namespace kavex
