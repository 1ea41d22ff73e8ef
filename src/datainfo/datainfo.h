// The data-info record: the metadata stored beside each payload in the
// "data_info" column family — a timestamp, a deleted flag and an encoding.
//
// Layout (no header, length or terminator; all integers are varints):
//   time | ID size | ID bytes | deleted (0/1) | encoding prefix (0..20) |
//   suffix length | suffix bytes (UTF-8)
// The timestamp comes first so that decode_timestamp and decode_deleted_flag
// read only the leading fields.
//
// Thread-safety: pure functions and plain values; thread-compatible.
#ifndef KAVEX_DATAINFO_DATAINFO_H_
#define KAVEX_DATAINFO_DATAINFO_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/kresult.h"
#include "protocol/types.h"
#include "protocol/wbuf.h"

namespace kavex {

// The largest record encode_data_info builds: RocksDB refuses values of 2^32
// bytes or more.
inline constexpr size_t kMaxDataInfoSize = std::numeric_limits<uint32_t>::max();

// An encoded data-info record. Records of up to WBuf::kInlineCapacity (32)
// bytes are held inline, without heap allocation. Move-only.
class DataInfoRecord {
 public:
  explicit DataInfoRecord(WBuf bytes) : buf_(std::move(bytes)) {}

  // The record's bytes; valid while this object lives and is not moved.
  std::string_view bytes() const { return buf_.as_string_view(); }
  size_t size() const { return buf_.len(); }
  // Whether the record is held without a heap block.
  bool is_inline() const { return buf_.is_inline(); }

 private:
  WBuf buf_;
};

// A decoded data-info record.
struct DataInfo {
  Encoding encoding;
  Timestamp timestamp;
  bool deleted;

  friend bool operator==(const DataInfo&, const DataInfo&) = default;
};

// The record of `encoding`, `timestamp` and `deleted`. A deletion marker is
// normally written with Encoding{} (code 0, no suffix).
// Fails with "Failed to encode data-info" when the record would exceed
// kMaxDataInfoSize.
[[nodiscard]] KResult<DataInfoRecord> encode_data_info(const Encoding& encoding, const Timestamp& timestamp,
                                                       bool deleted);

// Appends the record to `out`, which limits its length.
// Fails with "Failed to encode data-info" when a field does not fit; `out` is
// then left as it was.
[[nodiscard]] KResult<void> encode_data_info_to(WBuf& out, const Encoding& encoding, const Timestamp& timestamp,
                                                bool deleted);

// Parses a whole record; bytes after the suffix are ignored.
// Fails (every decoder here, with the code InvalidData) with, checked in this
// order:
//   "Failed to decode data-info (timestamp)" — timestamp unreadable (data
//     ends early, over-long varint, ID size above 16, zero ID);
//   "Failed to decode data-info (encoding.prefix)" — deleted flag or prefix
//     varint unreadable;
//   "Failed to decode data-info (encoding.suffix)" — suffix cut short or not
//     UTF-8;
//   "Unknown encoding {code}" — prefix above 20.
// Any non-zero deleted value means deleted.
[[nodiscard]] KResult<DataInfo> decode_data_info(std::string_view record);

// The fields of a record that a listing keeps: its timestamp and deleted flag.
struct RecordHead {
  Timestamp timestamp;
  bool deleted;

  friend bool operator==(const RecordHead&, const RecordHead&) = default;
};

// Checks a whole record exactly as decode_data_info does (the same failures
// with the same messages) and gives only its timestamp and deleted flag: the
// suffix is checked in place, never copied.
[[nodiscard]] KResult<RecordHead> check_data_info(std::string_view record);

// Parses only the timestamp at the front of a record.
// Fails with "Failed to decode data-info (timestamp)".
[[nodiscard]] KResult<Timestamp> decode_timestamp(std::string_view record);

// Parses the timestamp (which must be valid) and the deleted flag.
// Fails with "Failed to decode data-info (timestamp)" or
// "Failed to decode data-info (encoding.prefix)".
[[nodiscard]] KResult<bool> decode_deleted_flag(std::string_view record);

}  // namespace kavex

#endif  // KAVEX_DATAINFO_DATAINFO_H_
