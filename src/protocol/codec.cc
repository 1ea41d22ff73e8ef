#include "protocol/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/logging.h"
#include "core/text.h"

namespace kavex {

size_t encode_varint(uint64_t value, std::array<uint8_t, kMaxVarintLen>& out) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value) | 0x80;
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

namespace codec_internal {
namespace {

// The 7-bit groups of the eight bytes of `word` (first byte lowest), packed
// into 56 bits; the top bit of each byte is ignored.
constexpr uint64_t pack_varint_groups(uint64_t word) {
  word &= 0x7f7f7f7f7f7f7f7f;
  word = (word & 0x007f007f007f007f) | ((word & 0x7f007f007f007f00) >> 1);
  word = (word & 0x00003fff00003fff) | ((word & 0x3fff00003fff0000) >> 2);
  return (word & 0x000000000fffffff) | ((word & 0x0fffffff00000000) >> 4);
}
static_assert(pack_varint_groups(0x0102030405060708) == 0x0002081840a18388);
static_assert(pack_varint_groups(0xffffffffffffffff) == 0x00ffffffffffffff);

// The whole contract one byte at a time, every case.
std::optional<uint64_t> read_varint_bytewise(BufReader& reader) {
  const auto rest = reader.rest();
  const size_t available = std::min(rest.size(), kMaxVarintLen);
  uint64_t value = 0;
  for (size_t i = 0; i < available; ++i) {
    // From the 10th byte only bit 0 lands inside 64 bits; the rest is dropped.
    value |= static_cast<uint64_t>(rest[i] & 0x7f) << (7 * i);
    if ((rest[i] & 0x80) == 0) {
      reader.skip(i + 1);
      return value;
    }
  }
  reader.skip(available);
  // Over-long: the byte that would continue it is consumed, then the read fails.
  if (available == kMaxVarintLen) (void)reader.read_byte();
  return std::nullopt;
}

}  // namespace

// The time of a timestamp takes nine bytes: with eight bytes readable, they
// come from one 8-byte load; near the data's end, and for over-long forms,
// the byte-wise way.
std::optional<uint64_t> read_long_varint(BufReader& reader) {
  const auto rest = reader.rest();
  if constexpr (std::endian::native == std::endian::little) {
    if (rest.size() >= 8) {
      uint64_t word;
      std::memcpy(&word, rest.data(), sizeof word);
      const uint64_t ends = ~word & 0x8080808080808080;
      if (ends != 0) {
        const size_t len = static_cast<size_t>(std::countr_zero(ends)) / 8 + 1;  // 1 to 8
        const uint64_t mine = len == 8 ? word : word & ((uint64_t{1} << (8 * len)) - 1);
        reader.skip(len);
        return pack_varint_groups(mine);
      }
      const uint64_t low = pack_varint_groups(word);
      if (rest.size() > 8 && rest[8] < 0x80) {
        reader.skip(9);
        return low | (uint64_t{rest[8]} << 56);
      }
      if (rest.size() > 9 && rest[9] < 0x80) {
        // Of the 10th byte only bit 0 lands inside 64 bits.
        reader.skip(10);
        return low | (uint64_t{rest[8] & 0x7fu} << 56) | (uint64_t{rest[9]} << 63);
      }
    }
  }
  return read_varint_bytewise(reader);
}

}  // namespace codec_internal

bool KavexCodec::write(WBuf& out, uint64_t value) const {
  std::array<uint8_t, kMaxVarintLen> bytes;
  const size_t n = encode_varint(value, bytes);
  return out.write_exact(std::span<const uint8_t>(bytes.data(), n));
}

bool KavexCodec::write_size(WBuf& out, size_t size) const {
  return write(out, static_cast<uint64_t>(size));
}

bool KavexCodec::write(WBuf& out, std::string_view bytes) const {
  std::array<uint8_t, kMaxVarintLen> len;
  const size_t n = encode_varint(bytes.size(), len);
  if (bytes.size() > WBuf::kUnlimited - n || !out.has_room_for(n + bytes.size())) return false;
  return out.write_exact(std::span<const uint8_t>(len.data(), n)) && out.write_exact(bytes);
}

KResult<std::string_view> KavexCodec::read_string_view(BufReader& reader) const {
  const auto len = read_varint(reader);
  if (!len) return KERROR("{}", kInsufficientDataErr);
  // The empty string (an encoding without suffix, say) needs no check.
  if (*len == 0) return std::string_view(reinterpret_cast<const char*>(reader.rest().data()), 0);
  const auto bytes = reader.read_exact(*len);
  if (!bytes) return KERROR("{}", kInsufficientDataErr);
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto err = utf8_check(text)) return KERROR("{}", err->to_string());
  return text;
}

KResult<std::string> KavexCodec::read_string(BufReader& reader) const {
  return std::string(KTRY(read_string_view(reader)));
}

bool write_timestamp(WBuf& out, const Timestamp& ts) {
  // The three fields are assembled here and go out in one write, so the
  // timestamp is written whole or not at all.
  std::array<uint8_t, kMaxVarintLen + 1 + ID::kMaxSize> fields;
  std::array<uint8_t, kMaxVarintLen> time;
  const size_t time_len = encode_varint(ts.time.as_u64(), time);
  const size_t id_size = ts.id.size();
  const auto id_bytes = ts.id.to_le_bytes();
  std::memcpy(fields.data(), time.data(), time_len);
  fields[time_len] = static_cast<uint8_t>(id_size);  // 1..16: a one-byte varint
  std::memcpy(fields.data() + time_len + 1, id_bytes.data(), id_size);
  return out.write_exact(std::span<const uint8_t>(fields.data(), time_len + 1 + id_size));
}

std::optional<Timestamp> read_timestamp(BufReader& reader) {
  const auto time = read_varint(reader);
  if (!time) return std::nullopt;
  const auto size = read_varint(reader);
  if (!size) return std::nullopt;
  if (*size > ID::kMaxSize) {
    logger(kCodecTarget)->trace("Reading a Timestamp's ID size that exceed {} bytes: {}", ID::kMaxSize, *size);
    return std::nullopt;
  }
  const auto bytes = reader.read_exact(*size);
  if (!bytes) return std::nullopt;
  const auto valid_id = ID::try_from_le_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!valid_id) return std::nullopt;
  return Timestamp{NTP64(*time), *valid_id};
}

}  // namespace kavex
