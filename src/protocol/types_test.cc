#include "protocol/types.h"

#include <gtest/gtest.h>

namespace kavex {
namespace {

// One second in NTP64 units, and also the first count of seconds that no longer fits the high 32
// bits.
constexpr uint64_t kSec = uint64_t{1} << 32;

TEST(NTP64Test, FromUnixDurationIsOneUnitAboveTheExactTime) {
  struct Case {
    uint64_t secs;
    uint32_t nanos;
    uint64_t want;
  } cases[] = {
      {0, 0, 1},
      {5, 0, 5 * kSec + 1},
      {1, 500'000'000, kSec + (kSec >> 1) + 1},
      {0, 1, 4 + 1},  // 2^32 / 10^9 = 4.29...: floor to 4
      {0, 999'999'999, 4294967291u + 1},
      {kSec - 1, 999'999'999, (kSec - 1) * kSec + 4294967291u + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.secs << "s " << c.nanos << "ns");
    const NTP64 t = NTP64::from_unix_duration(c.secs, c.nanos);
    EXPECT_EQ(t.as_u64(), c.want);
    // The added unit must not carry into the seconds: the largest fraction, 4294967291, plus 1 is
    // still below 2^32.
    EXPECT_EQ(t.seconds(), static_cast<uint32_t>(c.secs));
  }
}

// The first slice is held apart from the others: the slices read back as
// they were given, however the payload was made.
TEST(KBufTest, SlicesReadBackInOrder) {
  struct Case {
    const char* name;
    KBuf buf;
    std::vector<std::string> want;
  } cases[] = {
      {"none", KBuf(), {}},
      {"none from a list", KBuf(std::vector<std::string>{}), {}},
      {"one empty slice", KBuf(std::string()), {""}},
      {"one", KBuf(std::string("abc")), {"abc"}},
      {"a list", KBuf(std::vector<std::string>{"ab", "", "cde"}), {"ab", "", "cde"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> slices(c.buf.slices().begin(), c.buf.slices().end());
    EXPECT_EQ(slices, c.want);
    EXPECT_EQ(c.buf.slices().size(), c.want.size());
    EXPECT_EQ(c.buf.slices().empty(), c.want.empty());
    std::string joined;
    for (const auto& s : c.want) joined += s;
    EXPECT_EQ(c.buf.contiguous(), joined);
    std::string scratch;
    EXPECT_EQ(c.buf.view(scratch), joined);
    EXPECT_EQ(c.buf.size(), joined.size());
    // A slice pushed goes after the others, the first one included.
    c.buf.push_slice("z");
    EXPECT_EQ(c.buf.slices().size(), c.want.size() + 1);
    EXPECT_EQ(c.buf.slices()[c.want.size()], "z");
    EXPECT_EQ(c.buf.slices().front(), c.want.empty() ? "z" : c.want.front());
    EXPECT_EQ(c.buf.contiguous(), joined + "z");
  }
}

// A payload assigned another gives its own bytes back (the storage releases
// a sample's payload so once its write batch holds a copy).
TEST(KBufTest, AssigningAnotherPayloadFreesTheBytesHeld) {
  KBuf buf(std::string(4096, 'x'));
  buf = KBuf(std::string("a"));
  ASSERT_EQ(buf.slices().size(), 1u);
  EXPECT_EQ(buf.slices().front(), "a");
  EXPECT_LT(buf.slices().front().capacity(), 4096u);
  buf = KBuf();
  EXPECT_TRUE(buf.slices().empty());
  EXPECT_EQ(buf.size(), 0u);
}

// The smallest and the largest rejected seconds; unchecked, the 32-bit shift would silently lose
// their high bits.
TEST(NTP64DeathTest, DurationBeyondTheTimeFormatStopsTheProcess) {
  EXPECT_DEATH((void)NTP64::from_unix_duration(kSec, 0), "assertion failed: secs <= MAX_NB_SEC");
  EXPECT_DEATH((void)NTP64::from_unix_duration(~uint64_t{0}, 0), "assertion failed: secs <= MAX_NB_SEC");
}

TEST(IDTest, SizeLeavesOutHighOrderZeroBytes) {
  struct Case {
    u128 value;
    // Pairs sit on either side of a byte boundary; 2^63 is the last size taken from the low half
    // alone, 2^64 the first taken from the high half.
    size_t size;
  } cases[] = {
      {1, 1}, {0xff, 1}, {0x100, 2}, {0xffff, 2}, {u128{1} << 63, 8}, {u128{1} << 64, 9},
      {u128{1} << 127, 16}, {~u128{0}, 16},
  };
  for (const auto& c : cases) {
    const auto id = ID::try_from(c.value);
    ASSERT_TRUE(id.has_value());
    SCOPED_TRACE(id->to_hex());
    EXPECT_EQ(id->size(), c.size);
  }
  EXPECT_FALSE(ID::try_from(0).has_value());
}

// Little-endian bytes, high-order zeros optional: every size from 1 to 16
// reads back the value it was cut from; none, all zeros or 17 bytes do not.
TEST(IDTest, FromLittleEndianBytesOfEverySize) {
  const u128 full = (u128{0x8f1e2d3c4b5a6978} << 64) | 0x0123456789abcdef;
  for (size_t size = 1; size <= ID::kMaxSize; ++size) {
    // Size 16 is split off because shifting a 128-bit one by 128 is undefined. Size 2 keeps
    // 0xcdef.
    const u128 value = size == ID::kMaxSize ? full : full & ((u128{1} << (8 * size)) - 1);
    const auto bytes = ID::try_from(value)->to_le_bytes();
    SCOPED_TRACE(size);
    const auto id = ID::try_from_le_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), size));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->as_u128(), value);
    const std::string padded = std::string(reinterpret_cast<const char*>(bytes.data()), size) + std::string(16 - size, '\0');
    EXPECT_EQ(ID::try_from_le_bytes(padded)->as_u128(), value);
  }
  EXPECT_FALSE(ID::try_from_le_bytes("").has_value());
  EXPECT_FALSE(ID::try_from_le_bytes(std::string(5, '\0')).has_value());
  // Non-zero bytes, so that only the length can be the reason for refusal.
  EXPECT_FALSE(ID::try_from_le_bytes(std::string(17, '\1')).has_value());
}

// Timestamps order by time, then by ID as 128-bit numbers: the high 64 bits
// outweigh any low ones.
TEST(IDTest, OrderIsTheOrderOfTheValue) {
  // The neighbours 2^64 - 1 and 2^64 matter most: the smaller one has the larger low half, so
  // comparing low halves first would order them wrongly.
  const u128 values[] = {1, 2, ~uint64_t{0}, u128{1} << 64, (u128{1} << 64) + 1, u128{2} << 64, ~u128{0}};
  for (const u128 a : values) {
    for (const u128 b : values) {
      SCOPED_TRACE(ID::try_from(a)->to_hex() + " " + ID::try_from(b)->to_hex());
      EXPECT_EQ(*ID::try_from(a) <=> *ID::try_from(b), a <=> b);
      EXPECT_EQ(ID::try_from(a)->as_u128(), a);
      // Equal times leave the decision to the ID.
      EXPECT_EQ((Timestamp{NTP64(), *ID::try_from(a)} < Timestamp{NTP64(), *ID::try_from(b)}), a < b);
    }
  }
}

}  // namespace
}  // namespace kavex
