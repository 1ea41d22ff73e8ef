#include "datainfo/datainfo.h"

#include <optional>

#include "protocol/buf_reader.h"
#include "protocol/codec.h"

namespace kavex {
namespace {

constexpr std::string_view kTimestampErr = "Failed to decode data-info (timestamp)";
constexpr std::string_view kPrefixErr = "Failed to decode data-info (encoding.prefix)";
constexpr std::string_view kSuffixErr = "Failed to decode data-info (encoding.suffix)";

KResult<Timestamp> read_record_timestamp(BufReader& reader) {
  auto ts = read_timestamp(reader);
  if (!ts) return KERROR("{}", kTimestampErr).with_code(ErrorCode::InvalidData);
  return *ts;
}

KResult<bool> read_deleted_flag(BufReader& reader) {
  const auto flag = read_varint(reader);
  if (!flag) return KERROR("{}", kPrefixErr).with_code(ErrorCode::InvalidData);
  return *flag != 0;
}

}  // namespace

KResult<void> encode_data_info_to(WBuf& out, const Encoding& encoding, const Timestamp& timestamp, bool deleted) {
  const KavexCodec codec;
  const size_t start = out.len();
  if (write_timestamp(out, timestamp) && codec.write(out, uint64_t{deleted ? 1u : 0u}) &&
      codec.write(out, uint64_t{static_cast<uint8_t>(encoding.prefix)}) &&
      codec.write(out, std::string_view(encoding.suffix))) {
    return ok_result();
  }
  out.truncate(start);
  return KERROR("Failed to encode data-info");
}

KResult<DataInfoRecord> encode_data_info(const Encoding& encoding, const Timestamp& timestamp, bool deleted) {
  auto buf = WBuf::bounded(kMaxDataInfoSize);
  KTRY(encode_data_info_to(buf, encoding, timestamp, deleted));
  return DataInfoRecord(std::move(buf));
}

namespace {

// The fields of a whole record, its suffix a view into the record.
struct RecordFields {
  Timestamp timestamp;
  bool deleted;
  KnownEncoding prefix;
  std::string_view suffix;
};

// What makes a record unreadable, in the order the fields are read.
enum class RecordFault { kNone, kTimestamp, kPrefix, kSuffix, kUnknownEncoding };

// Parses and checks a whole record into `out`: the one reader behind
// decode_data_info and check_data_info, so both fail alike. Builds no error
// (an enumeration reads millions of records); `code` is the prefix read.
RecordFault parse_record(std::string_view record, std::optional<RecordFields>& out, uint64_t& code) {
  BufReader reader(record);
  const auto timestamp = read_timestamp(reader);
  if (!timestamp) return RecordFault::kTimestamp;
  uint64_t deleted = 0;
  uint64_t prefix = 0;
  if (!read_varint_to(reader, deleted) || !read_varint_to(reader, prefix)) return RecordFault::kPrefix;
  // Most encodings have no suffix: its length byte is 0, and an empty text
  // needs no reading.
  std::string_view suffix;
  if (const auto rest = reader.rest(); !rest.empty() && rest[0] == 0) {
    reader.skip(1);
  } else {
    const auto read = KavexCodec().read_string_view(reader);
    if (!read.ok()) return RecordFault::kSuffix;
    suffix = *read;
  }
  // The prefix is checked only after the suffix, so a damaged suffix reports
  // the suffix error whatever the prefix.
  code = prefix;
  const auto known = known_encoding_from_code(prefix);
  if (!known) return RecordFault::kUnknownEncoding;
  out.emplace(RecordFields{*timestamp, deleted != 0, *known, suffix});
  return RecordFault::kNone;
}

KResult<RecordFields> read_record(std::string_view record) {
  std::optional<RecordFields> fields;
  uint64_t code = 0;
  switch (parse_record(record, fields, code)) {
    case RecordFault::kNone:
      return *fields;
    case RecordFault::kTimestamp:
      return KERROR("{}", kTimestampErr).with_code(ErrorCode::InvalidData);
    case RecordFault::kPrefix:
      return KERROR("{}", kPrefixErr).with_code(ErrorCode::InvalidData);
    case RecordFault::kSuffix:
      return KERROR("{}", kSuffixErr).with_code(ErrorCode::InvalidData);
    case RecordFault::kUnknownEncoding:
      break;
  }
  return KERROR("Unknown encoding {}", code).with_code(ErrorCode::InvalidData);
}

}  // namespace

KResult<DataInfo> decode_data_info(std::string_view record) {
  const RecordFields fields = KTRY(read_record(record));
  return DataInfo{Encoding{fields.prefix, std::string(fields.suffix)}, fields.timestamp, fields.deleted};
}

KResult<RecordHead> check_data_info(std::string_view record) {
  std::optional<RecordFields> fields;
  uint64_t code = 0;
  if (parse_record(record, fields, code) == RecordFault::kNone) return RecordHead{fields->timestamp, fields->deleted};
  return read_record(record).error();
}

KResult<Timestamp> decode_timestamp(std::string_view record) {
  BufReader reader(record);
  return read_record_timestamp(reader);
}

KResult<bool> decode_deleted_flag(std::string_view record) {
  BufReader reader(record);
  KTRY(read_record_timestamp(reader));
  return read_deleted_flag(reader);
}

}  // namespace kavex
