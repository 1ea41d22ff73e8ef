// Fuzzes the data-info decoders on arbitrary bytes held in an exact-size heap
// block (so any read past the record is an AddressSanitizer report). The
// three decoders must agree with each other, and a decoded record, encoded
// again, must decode to the same value; into a 32-byte buffer it must fit
// exactly when its computed size allows, leaving the buffer untouched when it
// does not.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "datainfo/datainfo.h"
#include "fuzz/fuzz_support.h"
#include "protocol/codec.h"

namespace kavex::fuzz {
namespace {

constexpr std::string_view kTimestampErr = "Failed to decode data-info (timestamp)";

size_t varint_size(uint64_t value) {
  std::array<uint8_t, kMaxVarintLen> bytes;
  return encode_varint(value, bytes);
}

// The length of the canonical record of `info`.
size_t record_size(const DataInfo& info) {
  return varint_size(info.timestamp.time.as_u64()) + 1 + info.timestamp.id.size() + 1 +
         varint_size(static_cast<uint8_t>(info.encoding.prefix)) + varint_size(info.encoding.suffix.size()) +
         info.encoding.suffix.size();
}

void check_decoders_agree(std::string_view record) {
  auto full = decode_data_info(record);
  auto stamp = decode_timestamp(record);
  auto flag = decode_deleted_flag(record);
  if (!stamp.ok()) {
    FUZZ_CHECK(stamp.error().message() == kTimestampErr);
    FUZZ_CHECK(!flag.ok() && flag.error().message() == kTimestampErr);
    FUZZ_CHECK(!full.ok() && full.error().message() == kTimestampErr);
    return;
  }
  if (!flag.ok()) {
    FUZZ_CHECK(!full.ok() && full.error().message() == flag.error().message());
    return;
  }
  if (!full.ok()) return;
  FUZZ_CHECK(full->timestamp == *stamp);
  FUZZ_CHECK(full->deleted == *flag);
}

void check_round_trip(const DataInfo& info) {
  auto record = encode_data_info(info.encoding, info.timestamp, info.deleted);
  FUZZ_CHECK(record.ok());
  FUZZ_CHECK(record->size() == record_size(info));
  ExactCopy copy(record->bytes());
  auto again = decode_data_info(copy.view());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == info);

  auto fixed = WBuf::bounded(WBuf::kInlineCapacity);
  FUZZ_CHECK(fixed.write_byte(uint8_t{'x'}));
  auto into_fixed = encode_data_info_to(fixed, info.encoding, info.timestamp, info.deleted);
  const bool fits = 1 + record_size(info) <= WBuf::kInlineCapacity;
  FUZZ_CHECK(into_fixed.ok() == fits);
  if (fits) {
    FUZZ_CHECK(fixed.as_string_view().substr(1) == record->bytes());
  } else {
    FUZZ_CHECK(fixed.as_string_view() == "x");
  }
}

void check_record(std::string_view record) {
  check_decoders_agree(record);
  auto decoded = decode_data_info(record);
  if (decoded.ok()) check_round_trip(*decoded);
}

}  // namespace
}  // namespace kavex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavex::fuzz::ExactCopy input(data, size);
  kavex::fuzz::check_record(input.view());
  return 0;
}
