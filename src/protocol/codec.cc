#include "protocol/codec.h"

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

std::optional<uint64_t> read_varint(BufReader& reader) {
  uint64_t value = 0;
  for (unsigned i = 0; i < kMaxVarintLen; ++i) {
    const auto byte = reader.read_byte();
    if (!byte) return std::nullopt;
    // From the 10th byte only bit 0 lands inside 64 bits; the rest is dropped.
    value |= static_cast<uint64_t>(*byte & 0x7f) << (7 * i);
    if ((*byte & 0x80) == 0) return value;
  }
  // Over-long: the byte that would continue it is consumed, then the read fails.
  (void)reader.read_byte();
  return std::nullopt;
}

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

KResult<std::string> KavexCodec::read_string(BufReader& reader) const {
  const auto len = read_varint(reader);
  if (!len) return KERROR("{}", kInsufficientDataErr);
  const auto bytes = reader.read_exact(*len);
  if (!bytes) return KERROR("{}", kInsufficientDataErr);
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto err = utf8_check(text)) return KERROR("{}", err->to_string());
  return std::string(text);
}

bool write_timestamp(WBuf& out, const Timestamp& ts) {
  const KavexCodec codec;
  const size_t start = out.len();
  const size_t id_size = ts.id.size();
  const auto id_bytes = ts.id.to_le_bytes();
  if (codec.write(out, ts.time.as_u64()) && codec.write_size(out, id_size) &&
      out.write_exact(std::span<const uint8_t>(id_bytes.data(), id_size))) {
    return true;
  }
  out.truncate(start);
  return false;
}

std::optional<Timestamp> read_timestamp(BufReader& reader) {
  const auto time = read_varint(reader);
  if (!time) return std::nullopt;
  const auto size = read_varint(reader);
  if (!size) return std::nullopt;
  if (*size > ID::MAX_SIZE) {
    logger(kCodecTarget)->trace("Reading a Timestamp's ID size that exceed {} bytes: {}", ID::MAX_SIZE, *size);
    return std::nullopt;
  }
  const auto bytes = reader.read_exact(*size);
  if (!bytes) return std::nullopt;
  u128 id = 0;
  for (size_t i = bytes->size(); i-- > 0;) id = (id << 8) | (*bytes)[i];
  const auto valid_id = ID::try_from(id);
  if (!valid_id) return std::nullopt;
  return Timestamp{NTP64(*time), *valid_id};
}

}  // namespace kavex
