/*
 * Pins down the byte format of data-info records by comparing exact bytes, sizes and error
 * messages. Hand-written byte strings fix the layout first, tables of odd or damaged records then
 * show where each decoder stops, and a seeded random sweep checks that decoding undoes encoding.
 * In the tables the expected result of the full decode also gives the one for check_data_info,
 * while the timestamp and flag decoders have their own, since they can succeed on a record whose
 * later fields are broken. The tests share nothing but constants, so their order does not matter.
 */
#include "datainfo/datainfo.h"

#include <bit>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging_testing.h"

namespace kavex {

// Readable failure output for the record types.
void PrintTo(const Timestamp& t, std::ostream* os) { *os << fmt::format("{:#x}/{}", t.time.as_u64(), t.id.to_hex()); }
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// record types, outside the unnamed one below. The suffix is printed with `{:?}`, which quotes and
// escapes it, so an empty or unprintable suffix still shows up.
void PrintTo(const DataInfo& d, std::ostream* os) {
  *os << fmt::format("{{code {}, suffix {:?}, ", static_cast<int>(d.encoding.prefix), d.encoding.suffix);
  PrintTo(d.timestamp, os);
  *os << (d.deleted ? ", deleted}" : ", stored}");
}

namespace {

using Bytes = std::vector<uint8_t>;

// The view points into `b` and must not outlive it.
std::string_view as_sv(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// `n` must not exceed `b.size()`, or the end iterator runs past the buffer.
Bytes prefix_of(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }
// Takes `a` by value and appends to that copy, so the shared example constants can be passed
// without being changed.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::string hex(const Bytes& b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x} ", x);
  return out;
}

// Dereferences the result of try_from without a check, so `id` must be one that ID accepts; a zero
// ID, for one, is refused by the decoder tests below.
Timestamp ts(uint64_t time, u128 id) { return Timestamp{NTP64(time), *ID::try_from(id)}; }

// Time 1.5 s after the epoch, ID 0x2A.
const Timestamp kExampleTs = ts((uint64_t{1} << 32) | (uint64_t{1} << 31), 0x2a);
// The time is 0x180000000, written as a varint with the lowest 7 bits first. Bits 0 to 27 are zero
// and give four 0x80 bytes; bits 31 and 32 land on bits 3 and 4 of the fifth group, giving 0x18.
// Then come the ID size 1 and the ID byte 0x2a.
const Bytes kExampleTsBytes = {0x80, 0x80, 0x80, 0x80, 0x18, 0x01, 0x2a};
// After the timestamp: flag 0 (stored), encoding prefix 5, suffix length 3 and the suffix, 13
// bytes in all. It is built from kExampleTsBytes, which must stay defined above it because globals
// in one source file are initialised in order.
const Bytes kExampleRecord = concat(kExampleTsBytes, {0x00, 0x05, 0x03, 'a', 'b', 'c'});
const Bytes kExampleMarker = concat(kExampleTsBytes, {0x01, 0x00, 0x00});

constexpr std::string_view kTimestampErr = "Failed to decode data-info (timestamp)";
// Also the message for a missing or overlong deletion flag, which has no text of its own.
constexpr std::string_view kPrefixErr = "Failed to decode data-info (encoding.prefix)";
constexpr std::string_view kSuffixErr = "Failed to decode data-info (encoding.suffix)";

TEST(DataInfoTest, WorkedExamplesGiveExactlyTheirBytes) {
  struct Case {
    std::string name;
    Encoding encoding;
    bool deleted;
    Bytes bytes;
  } cases[] = {
      {"record", Encoding{KnownEncoding::AppJson, "abc"}, false, kExampleRecord},
      {"deletion marker", Encoding{}, true, kExampleMarker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoder is compared with literal bytes, and the decoder below is fed those same literals
    // rather than the encoder's output, so matching mistakes in the two cannot cancel out.
    auto record = encode_data_info(c.encoding, kExampleTs, c.deleted);
    ASSERT_TRUE(record.ok()) << record.error().to_string();
    EXPECT_EQ(bytes_of(record->bytes()), c.bytes);
    EXPECT_EQ(record->size(), c.bytes.size());
    EXPECT_TRUE(record->is_inline());
    auto decoded = decode_data_info(as_sv(c.bytes));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, (DataInfo{c.encoding, kExampleTs, c.deleted}));
  }
}

TEST(DataInfoTest, EncodingWithoutSuffixEndsWithAZeroLength) {
  auto record = encode_data_info(Encoding{KnownEncoding::TextPlain, ""}, ts(7, 1), false);
  ASSERT_TRUE(record.ok());
  // Time 7, ID size 1, ID 1, flag 0, prefix 3, length 0: the length byte is written even when
  // there is no suffix.
  EXPECT_EQ(bytes_of(record->bytes()), (Bytes{0x07, 0x01, 0x01, 0x00, 0x03, 0x00}));
  auto decoded = decode_data_info(record->bytes());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->encoding, (Encoding{KnownEncoding::TextPlain, ""}));
}

// A present-day time (9-byte varint) and a 16-byte ID leave 3 bytes of a
// 32-byte record for the suffix.
TEST(DataInfoTest, ThirtyTwoByteBoundary) {
  // The ID expression sets all 128 bits, so the ID takes its full 16 bytes. The size without a
  // suffix is 9 (time) + 1 (ID size) + 16 + 1 (flag) + 1 (prefix) + 1 (length) = 29.
  const Timestamp now_ts{NTP64::from_unix_duration(1'760'000'000, 123'456'789), *ID::try_from(~u128{0} >> 1 | u128{1} << 127)};
  struct Case {
    std::string suffix;
    size_t size;
    bool fits_32;
  } cases[] = {{"", 29, true}, {"abc", 32, true}, {"abcd", 33, false}, {";charset=utf-8", 43, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const Encoding enc{KnownEncoding::TextPlain, c.suffix};
    auto record = encode_data_info(enc, now_ts, false);
    ASSERT_TRUE(record.ok()) << record.error().to_string();
    EXPECT_EQ(record->size(), c.size);
    EXPECT_EQ(record->is_inline(), c.fits_32);
    auto decoded = decode_data_info(record->bytes());
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, (DataInfo{enc, now_ts, false}));

    // In a buffer of fixed capacity 32 the longer records cannot be written,
    // and nothing of them is left behind.
    auto fixed = WBuf::bounded(32);
    // The same record goes through the variant that writes into a caller's buffer, which must
    // agree with the owning one on both the bytes and the 32-byte limit.
    auto into_fixed = encode_data_info_to(fixed, enc, now_ts, false);
    EXPECT_EQ(into_fixed.ok(), c.fits_32);
    if (c.fits_32) {
      EXPECT_EQ(fixed.as_string_view(), record->bytes());
    } else {
      EXPECT_EQ(into_fixed.error().message(), "Failed to encode data-info");
      EXPECT_EQ(into_fixed.error().file(), "src/datainfo/datainfo.cc");
      EXPECT_TRUE(fixed.empty());
    }
  }
  // A deletion marker always fits: at most 30 bytes.
  const Timestamp widest = ts(~uint64_t{0}, ~u128{0});
  auto marker = encode_data_info(Encoding{}, widest, true);
  ASSERT_TRUE(marker.ok());
  // Ten bytes of time, 1 of ID size, 16 of ID, then one each for flag, prefix and suffix length.
  EXPECT_EQ(marker->size(), 30u);
  EXPECT_TRUE(marker->is_inline());
}

TEST(DataInfoTest, LongSuffixesRoundTrip) {
  // 127 and 128 lie on either side of the point where the length varint grows from one byte to
  // two.
  for (size_t len : {size_t{100}, size_t{127}, size_t{128}, size_t{5000}}) {
    SCOPED_TRACE(len);
    // Filled to exactly `len` bytes: a two-byte character goes in at sizes divisible by 5 if it
    // still fits, otherwise a single `x`, so no character is split at the end.
    std::string suffix;
    while (suffix.size() < len) suffix += (suffix.size() % 5 == 0 && suffix.size() + 2 <= len) ? "\xC3\xA9" : "x";
    const Encoding enc{KnownEncoding::AppCustom, suffix};
    const Timestamp t = ts(0x1234'5678'9abc'def0, u128{0xfeed} << 100);
    auto record = encode_data_info(enc, t, false);
    ASSERT_TRUE(record.ok()) << record.error().to_string();
    const size_t len_bytes = suffix.size() < 128 ? 1 : 2;
    // The time has 61 significant bits, hence 9 bytes. The ID's top bit is bit 115, hence 15
    // bytes. The single ones are the ID size, the flag and the prefix.
    EXPECT_EQ(record->size(), 9u + 1 + 15 + 1 + 1 + len_bytes + suffix.size());
    EXPECT_EQ(record->bytes().substr(record->size() - suffix.size()), suffix);
    auto decoded = decode_data_info(record->bytes());
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, (DataInfo{enc, t, false}));
  }
}

// Outcome of one decode function on one input: a value or an error message.
template <typename T>
struct Outcome {
  // Set means success is expected and `error` is ignored; empty means failure with exactly the
  // text in `error`.
  std::optional<T> value;
  std::string error;
};
template <typename T>
Outcome<T> ok(T v) {
  return {std::move(v), ""};
}
template <typename T>
Outcome<T> err(std::string_view message) {
  return {std::nullopt, std::string(message)};
}

// The ASSERT macros return from this function only, so after a mismatch the caller still goes on
// to the other decoders; `what` tells in the trace which one failed.
template <typename T>
void expect_outcome(const KResult<T>& got, const Outcome<T>& want, std::string_view what) {
  SCOPED_TRACE(what);
  if (want.value) {
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, *want.value);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), want.error);
    EXPECT_EQ(got.error().file(), "src/datainfo/datainfo.cc");
    // A decode error must stand alone, with no underlying error attached as its source.
    EXPECT_EQ(got.error().source(), nullptr);
  }
}

// One input with the result wanted from each decoder. They differ because each partial decoder
// reads no further than the field it needs.
struct DecodeCase {
  std::string name;
  Bytes bytes;
  Outcome<DataInfo> full;
  Outcome<Timestamp> timestamp;
  Outcome<bool> deleted;
};

void run_decode_cases(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + hex(c.bytes));
    // Compared at the end to show that no decoder wrote into its input.
    const Bytes before = c.bytes;
    expect_outcome(decode_data_info(as_sv(c.bytes)), c.full, "decode_data_info");
    // check_data_info fails exactly where the whole decode fails.
    const Outcome<RecordHead> checked = c.full.value ? ok(RecordHead{c.full.value->timestamp, c.full.value->deleted})
                                                     : err<RecordHead>(c.full.error);
    expect_outcome(check_data_info(as_sv(c.bytes)), checked, "check_data_info");
    expect_outcome(decode_timestamp(as_sv(c.bytes)), c.timestamp, "decode_timestamp");
    expect_outcome(decode_deleted_flag(as_sv(c.bytes)), c.deleted, "decode_deleted_flag");
    EXPECT_EQ(c.bytes, before);
  }
}

// A varint of value 0 stretched to eleven bytes. Ten bytes already hold any 64-bit number, so it
// has to be refused for its length, not its value.
const Bytes kEleven80 = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};

TEST(DataInfoDecodeTest, RejectedRecords) {
  // The size byte 0x11 announces 17 ID bytes and all 17 are present, so the record fails on the ID
  // size and not because it is cut short.
  const Bytes id17 = concat({0x80, 0x80, 0x80, 0x80, 0x18, 0x11}, Bytes(17, 0x01));
  // A bad field spoils only the decoders that reach it: a broken timestamp fails all of them, a
  // broken flag leaves decode_timestamp working, and a broken prefix or suffix leaves the flag
  // readable too. Prefix 300 is the varint 0xac 0x02, since 0x2c + 2 * 128 = 300.
  run_decode_cases({
      {"empty", {}, err<DataInfo>(kTimestampErr), err<Timestamp>(kTimestampErr), err<bool>(kTimestampErr)},
      {"cut after the timestamp", kExampleTsBytes, err<DataInfo>(kPrefixErr), ok(kExampleTs), err<bool>(kPrefixErr)},
      {"cut after the flag", prefix_of(kExampleRecord, 8), err<DataInfo>(kPrefixErr), ok(kExampleTs), ok(false)},
      {"cut after the prefix", prefix_of(kExampleRecord, 9), err<DataInfo>(kSuffixErr), ok(kExampleTs), ok(false)},
      {"cut inside the suffix", prefix_of(kExampleRecord, 12), err<DataInfo>(kSuffixErr), ok(kExampleTs), ok(false)},
      {"ID size 17", concat(id17, {0x00, 0x05, 0x00}), err<DataInfo>(kTimestampErr), err<Timestamp>(kTimestampErr),
       err<bool>(kTimestampErr)},
      {"zero ID", {0x05, 0x01, 0x00, 0x00, 0x05, 0x00}, err<DataInfo>(kTimestampErr), err<Timestamp>(kTimestampErr),
       err<bool>(kTimestampErr)},
      {"ID size 0", {0x05, 0x00, 0x00, 0x05, 0x00}, err<DataInfo>(kTimestampErr), err<Timestamp>(kTimestampErr),
       err<bool>(kTimestampErr)},
      {"11-byte time", concat(kEleven80, {0x01, 0x2a, 0x00, 0x05, 0x00}), err<DataInfo>(kTimestampErr),
       err<Timestamp>(kTimestampErr), err<bool>(kTimestampErr)},
      {"11-byte flag", concat(kExampleTsBytes, concat(kEleven80, {0x05, 0x00})), err<DataInfo>(kPrefixErr),
       ok(kExampleTs), err<bool>(kPrefixErr)},
      {"11-byte prefix", concat(kExampleTsBytes, concat({0x00}, concat(kEleven80, {0x00}))), err<DataInfo>(kPrefixErr),
       ok(kExampleTs), ok(false)},
      {"non-UTF-8 suffix", concat(kExampleTsBytes, {0x00, 0x05, 0x03, 'a', 0xff, 'c'}), err<DataInfo>(kSuffixErr),
       ok(kExampleTs), ok(false)},
      {"suffix length beyond the record", concat(kExampleTsBytes, {0x00, 0x05, 0xff, 0xff, 0xff, 0x0f, 'a'}),
       err<DataInfo>(kSuffixErr), ok(kExampleTs), ok(false)},
      {"prefix 21", concat(kExampleTsBytes, {0x00, 0x15, 0x00}), err<DataInfo>("Unknown encoding 21"), ok(kExampleTs),
       ok(false)},
      {"prefix 300", concat(kExampleTsBytes, {0x01, 0xac, 0x02, 0x00}), err<DataInfo>("Unknown encoding 300"),
       ok(kExampleTs), ok(true)},
      // The suffix is read before the prefix is checked.
      {"prefix 21 and a cut suffix", concat(kExampleTsBytes, {0x00, 0x15, 0x03, 'a'}), err<DataInfo>(kSuffixErr),
       ok(kExampleTs), ok(false)},
  });
}

TEST(DataInfoDecodeTest, AcceptedRecords) {
  // Input the decoder takes although the encoder would write it differently or not at all: a
  // non-zero flag other than 1, bytes after the suffix, and an ID padded with zero bytes. In that
  // last case `2a 00 00` equals ID 0x2a because the ID is stored lowest byte first.
  run_decode_cases({
      {"prefix 20", concat(kExampleTsBytes, {0x00, 0x14, 0x00}),
       ok(DataInfo{Encoding{KnownEncoding::ImageGif, ""}, kExampleTs, false}), ok(kExampleTs), ok(false)},
      {"flag 2 means deleted", concat(kExampleTsBytes, {0x02, 0x00, 0x00}), ok(DataInfo{Encoding{}, kExampleTs, true}),
       ok(kExampleTs), ok(true)},
      {"flag 300 means deleted", concat(kExampleTsBytes, {0xac, 0x02, 0x00, 0x00}),
       ok(DataInfo{Encoding{}, kExampleTs, true}), ok(kExampleTs), ok(true)},
      {"trailing bytes", concat(kExampleRecord, {0xff, 0x00, 0x15}),
       ok(DataInfo{Encoding{KnownEncoding::AppJson, "abc"}, kExampleTs, false}), ok(kExampleTs), ok(false)},
      {"10-byte time", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x01, 0x2a, 0x00, 0x05, 0x00},
       ok(DataInfo{Encoding{KnownEncoding::AppJson, ""}, ts(~uint64_t{0}, 0x2a), false}), ok(ts(~uint64_t{0}, 0x2a)),
       ok(false)},
      {"ID with high-order zero bytes", {0x05, 0x03, 0x2a, 0x00, 0x00, 0x00, 0x05, 0x00},
       ok(DataInfo{Encoding{KnownEncoding::AppJson, ""}, ts(5, 0x2a), false}), ok(ts(5, 0x2a)), ok(false)},
      {"multi-byte UTF-8 suffix", concat(kExampleTsBytes, {0x00, 0x03, 0x02, 0xc3, 0xa9}),
       ok(DataInfo{Encoding{KnownEncoding::TextPlain, "\xC3\xA9"}, kExampleTs, false}), ok(kExampleTs), ok(false)},
  });
}

TEST(DataInfoDecodeTest, EveryTruncatedPrefixOfTheWorkedExamplesFails) {
  for (const Bytes* full : {&kExampleRecord, &kExampleMarker}) {
    // Stops one short of the full size, as the complete record decodes.
    for (size_t n = 0; n < full->size(); ++n) {
      const Bytes cut = prefix_of(*full, n);
      SCOPED_TRACE(hex(cut));
      // Both examples have a 7-byte timestamp, then one byte each of flag and prefix, so the same
      // limits serve for both. At n = 7 the flag is missing and at n = 8 the prefix, which share a
      // message; from 9 on the suffix length or its bytes are missing.
      const std::string_view want = n < 7 ? kTimestampErr : n < 9 ? kPrefixErr : kSuffixErr;
      auto decoded = decode_data_info(as_sv(cut));
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().message(), want);
      auto checked = check_data_info(as_sv(cut));
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message(), want);
      EXPECT_EQ(decode_timestamp(as_sv(cut)).ok(), n >= 7);
      // The flag is byte 7, so eight bytes are enough even though the full decode still fails
      // there.
      EXPECT_EQ(decode_deleted_flag(as_sv(cut)).ok(), n >= 8);
    }
  }
}

TEST(DataInfoDecodeTest, IdSizeAbove16LogsTheTraceLine) {
  // Must exist before the decode call, or the line would be logged before anything captures it.
  testing::ScopedLogCapture capture;
  const Bytes record = concat(concat({0x80, 0x80, 0x80, 0x80, 0x18, 0x11}, Bytes(17, 0x01)), {0x00, 0x05, 0x00});
  auto decoded = decode_timestamp(as_sv(record));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message(), kTimestampErr);
  // Comparing the whole list also shows that the line is logged exactly once.
  EXPECT_EQ(capture.sink().messages(kCodecTarget, spdlog::level::trace),
            std::vector<std::string>{"Reading a Timestamp's ID size that exceed 16 bytes: 17"});
}

// A random valid UTF-8 text of `len` bytes (1- to 4-byte sequences).
std::string random_utf8(std::mt19937_64& rng, size_t len) {
  static const std::string_view kPieces[] = {"a", "Z", ";", "=", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::string out;
  while (out.size() < len) {
    auto piece = kPieces[rng() % std::size(kPieces)];
    // A piece that would overshoot is replaced by one byte, so the text ends at exactly `len`:
    // with 3 of 5 bytes written, a 4-byte piece becomes `x`.
    if (out.size() + piece.size() > len) piece = "x";
    out += piece;
  }
  return out;
}

// Rounds the bit count up to groups of 7: 127 has 7 bits and takes 1 byte, 128 has 8 and takes 2,
// the largest value has 64 and takes 10. Zero has no bits but still needs a byte, hence the
// special case.
size_t varint_len(uint64_t v) { return v == 0 ? 1 : (std::bit_width(v) + 6) / 7; }

TEST(DataInfoPropertyTest, DecodeOfEncodeGivesBackTheRecord) {
  std::mt19937_64 rng(0x6b617665);  // fixed seed: failures are reproducible
  const uint64_t special_times[] = {0, 1, 127, 128, ~uint64_t{0}, uint64_t{1} << 63};
  size_t inline_records = 0, heap_records = 0;
  for (size_t id_size = 1; id_size <= ID::kMaxSize; ++id_size) {
    for (uint8_t code = 0; code <= kKnownEncodingMax; ++code) {
      for (bool deleted : {false, true}) {
        for (int round = 0; round < 4; ++round) {
          u128 id = (u128{rng()} << 64 | rng());
          // Clears everything above the low id_size bytes. A 16-byte ID is left out because
          // shifting a 128-bit value by 128 is undefined.
          if (id_size < 16) id &= (u128{1} << (8 * id_size)) - 1;
          id |= u128{1 + rng() % 255} << (8 * (id_size - 1));  // top byte non-zero: exactly id_size bytes
          // Two rounds take edge values. The others shift a random number right by 0 to 63 bits,
          // which spreads the times over the varint lengths instead of leaving nearly all of them
          // at 9 or 10 bytes.
          const uint64_t time = round < 2 ? special_times[rng() % std::size(special_times)] : rng() >> (rng() % 64);
          // About a third of the suffixes are empty, a third have up to 7 bytes and a third up to
          // 299, which reaches both one- and two-byte lengths.
          const size_t suffix_len = rng() % 3 == 0 ? 0 : rng() % 2 == 0 ? rng() % 8 : rng() % 300;
          const Timestamp t{NTP64(time), *ID::try_from(id)};
          const Encoding enc{static_cast<KnownEncoding>(code), random_utf8(rng, suffix_len)};
          SCOPED_TRACE(fmt::format("time {} id {} code {} deleted {} suffix {:?}", time, t.id.to_hex(), code, deleted,
                                   enc.suffix));
          // Guards the size sums below, which count on the ID having exactly id_size bytes.
          ASSERT_EQ(t.id.size(), id_size);

          auto record = encode_data_info(enc, t, deleted);
          ASSERT_TRUE(record.ok()) << record.error().to_string();
          // Worked out from the format, apart from the encoder: time, ID size, ID, flag, prefix,
          // suffix length, suffix.
          const size_t want_size =
              varint_len(time) + 1 + id_size + 1 + 1 + varint_len(enc.suffix.size()) + enc.suffix.size();
          EXPECT_EQ(record->size(), want_size);
          EXPECT_EQ(record->is_inline(), want_size <= 32);
          (record->is_inline() ? inline_records : heap_records)++;

          auto full = decode_data_info(record->bytes());
          ASSERT_TRUE(full.ok()) << full.error().to_string();
          EXPECT_EQ(*full, (DataInfo{enc, t, deleted}));
          // The three lighter decoders must agree with the full one on the same bytes.
          auto checked = check_data_info(record->bytes());
          ASSERT_TRUE(checked.ok()) << checked.error().to_string();
          EXPECT_EQ(*checked, (RecordHead{t, deleted}));
          auto only_ts = decode_timestamp(record->bytes());
          ASSERT_TRUE(only_ts.ok());
          EXPECT_EQ(*only_ts, full->timestamp);
          auto only_flag = decode_deleted_flag(record->bytes());
          ASSERT_TRUE(only_flag.ok());
          EXPECT_EQ(*only_flag, full->deleted);
        }
      }
    }
  }
  // Both storage paths of the record were exercised.
  EXPECT_GT(inline_records, 100u);
  // Depends on the mix of suffix lengths above: with a 1-byte ID and a 9-byte time the fixed part
  // is 14 bytes, so only suffixes of 19 bytes or more leave the inline storage.
  EXPECT_GT(heap_records, 100u);
}

}  // namespace
}  // namespace kavex
