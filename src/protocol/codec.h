// KavexCodec and the timestamp codec: the variable-length integer (unsigned
// LEB128), string and timestamp forms used in stored records.
//
// Varint: 7-bit groups, least significant first, every byte but the last with
// its top bit set; a 64-bit value takes 1 to 10 bytes. A varint is written in
// one buffer write, so it is written whole or not at all. Reading accepts
// non-minimal forms and drops the bits that fall beyond bit 63.
//
// String: the varint of the byte length, then the bytes (UTF-8).
//
// Timestamp: the time as a varint, the ID size as a varint, then the ID's
// little-endian bytes without its high-order zero bytes (1 to 16 bytes).
//
// Thread-safety: stateless functions and values; safe for concurrent use.
#ifndef KAVEX_PROTOCOL_CODEC_H_
#define KAVEX_PROTOCOL_CODEC_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/kresult.h"
#include "protocol/buf_reader.h"
#include "protocol/types.h"
#include "protocol/wbuf.h"

namespace kavex {

inline constexpr size_t kMaxVarintLen = 10;

// The message of a read that runs out of data (or meets an over-long varint).
inline constexpr std::string_view kInsufficientDataErr = "InsufficientDataErr";

// The varint form of `value`: fills the front of `out`, returns its length
// (1 to kMaxVarintLen).
size_t encode_varint(uint64_t value, std::array<uint8_t, kMaxVarintLen>& out);

// Reads one varint. Fails (nullopt) when the data ends before a byte without
// top bit, or when the 10th byte still has its top bit set; in that case an
// 11th byte is consumed before failing.
[[nodiscard]] inline std::optional<uint64_t> read_varint(BufReader& reader);
// The same reading into `value`; false, `value` untouched, where read_varint
// gives nullopt. For hot paths: an optional merged from the two paths below
// is copied through memory by g++ (two narrow stores, one wide load: a
// store-forwarding stall per field).
[[nodiscard]] inline bool read_varint_to(BufReader& reader, uint64_t& value);

namespace codec_internal {

// read_varint of a varint longer than one byte (or of no byte at all).
[[nodiscard]] std::optional<uint64_t> read_long_varint(BufReader& reader);

}  // namespace codec_internal

// Records read a varint per field, most of them one byte long: that case is
// read inline.
inline bool read_varint_to(BufReader& reader, uint64_t& value) {
  const auto rest = reader.rest();
  if (!rest.empty() && rest[0] < 0x80) {
    reader.skip(1);
    value = rest[0];
    return true;
  }
  const auto long_one = codec_internal::read_long_varint(reader);
  if (!long_one) return false;
  value = *long_one;
  return true;
}

inline std::optional<uint64_t> read_varint(BufReader& reader) {
  uint64_t value = 0;
  if (!read_varint_to(reader, value)) return std::nullopt;
  return value;
}

class KavexCodec {
 public:
  // Appends the varint of `value`; false, writing nothing, when it does not fit.
  [[nodiscard]] bool write(WBuf& out, uint64_t value) const;
  // Appends the varint of a size or length (same form as write(uint64_t)).
  [[nodiscard]] bool write_size(WBuf& out, size_t size) const;
  // Appends the varint of bytes.size() and then the bytes (an empty string is
  // the single byte 0x00); false, writing nothing, when they do not fit.
  [[nodiscard]] bool write(WBuf& out, std::string_view bytes) const;

  // Reads a string: its length varint, then exactly that many bytes, which
  // must be UTF-8. The length is checked against the remaining bytes before
  // any memory is reserved.
  // Fails with "InsufficientDataErr" when the data ends early (a length
  // beyond the remaining bytes included) or the length varint is longer than
  // 10 bytes; with the UTF-8 decoder's message (e.g. "invalid utf-8 sequence
  // of 1 bytes from index 2") when the bytes are not UTF-8.
  [[nodiscard]] KResult<std::string> read_string(BufReader& reader) const;
  // The same, as a view into the reader's bytes (nothing is copied).
  [[nodiscard]] KResult<std::string_view> read_string_view(BufReader& reader) const;

  // Reads one varint (see read_varint).
  [[nodiscard]] std::optional<uint64_t> read_u64(BufReader& reader) const {
    return read_varint(reader);
  }
};

// Appends fields time, ID size and ID of `ts`; false, leaving `out`
// unchanged, when they do not all fit.
[[nodiscard]] bool write_timestamp(WBuf& out, const Timestamp& ts);

// Reads a timestamp written by write_timestamp. nullopt when the data ends
// early, a varint is longer than 10 bytes, the ID size exceeds 16 (logged at
// trace level under "kavex_protocol::io::codec") or the ID is zero (size 0
// included). High-order zero ID bytes are accepted.
[[nodiscard]] std::optional<Timestamp> read_timestamp(BufReader& reader);

}  // namespace kavex

#endif  // KAVEX_PROTOCOL_CODEC_H_
