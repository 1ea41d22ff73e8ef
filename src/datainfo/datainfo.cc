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
  if (!ts) return KERROR("{}", kTimestampErr);
  return *ts;
}

KResult<bool> read_deleted_flag(BufReader& reader) {
  const auto flag = read_varint(reader);
  if (!flag) return KERROR("{}", kPrefixErr);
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

// Parses and checks a whole record: the one reader behind decode_data_info
// and check_data_info, so both fail alike.
KResult<RecordFields> read_record(std::string_view record) {
  BufReader reader(record);
  const Timestamp timestamp = KTRY(read_record_timestamp(reader));
  const bool deleted = KTRY(read_deleted_flag(reader));
  const auto prefix = read_varint(reader);
  if (!prefix) return KERROR("{}", kPrefixErr);
  const auto suffix = KavexCodec().read_string_view(reader);
  if (!suffix.ok()) return KERROR("{}", kSuffixErr);
  // The prefix is checked only after the suffix, so a damaged suffix reports
  // the suffix error whatever the prefix.
  const auto known = known_encoding_from_code(*prefix);
  if (!known) return KERROR("Unknown encoding {}", *prefix);
  return RecordFields{timestamp, deleted, *known, *suffix};
}

}  // namespace

KResult<DataInfo> decode_data_info(std::string_view record) {
  const RecordFields fields = KTRY(read_record(record));
  return DataInfo{Encoding{fields.prefix, std::string(fields.suffix)}, fields.timestamp, fields.deleted};
}

KResult<RecordHead> check_data_info(std::string_view record) {
  const RecordFields fields = KTRY(read_record(record));
  return RecordHead{fields.timestamp, fields.deleted};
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
