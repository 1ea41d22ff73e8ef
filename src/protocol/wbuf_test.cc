/*
 * Exercises WBuf around its two thresholds, the 32 inline bytes and the size limit, and then
 * BufReader on a four-byte input. Contents are compared after growth, refused writes, moves and
 * truncation, since each of these could lose or misplace bytes while the length still looked
 * right. The is_inline checks confirm where the content lives, not just what it is.
 */
#include "protocol/wbuf.h"

#include <string>

#include <gtest/gtest.h>

#include "protocol/buf_reader.h"

namespace kavex {
namespace {

// Repeats the alphabet, so a lost or shifted piece shows up as a mismatch unless it is off by a
// multiple of 26.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(WBufTest, HoldsThirtyTwoBytesInlineThenGrowsKeepingContent) {
  for (size_t total : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{64}, size_t{65}, size_t{1000},
                       size_t{100000}}) {
    SCOPED_TRACE(total);
    WBuf buf;
    const std::string want = pattern(total);
    // Written in uneven pieces so that growth happens in the middle of a write.
    for (size_t pos = 0; pos < total;) {
      // Seven does not divide 32: the fifth piece starts at 28 and ends at 35, so it has to carry
      // the inline bytes to the heap and append itself whole.
      const size_t n = std::min<size_t>(7, total - pos);
      ASSERT_TRUE(buf.write_exact(std::string_view(want).substr(pos, n)));
      pos += n;
    }
    EXPECT_EQ(buf.as_string_view(), want);
    EXPECT_EQ(buf.len(), total);
    EXPECT_EQ(buf.is_inline(), total <= WBuf::kInlineCapacity);
    EXPECT_GE(buf.capacity(), total);
  }
}

TEST(WBufTest, BoundedBufferRefusesWritesPastItsLimitWritingNothing) {
  auto buf = WBuf::bounded(32);
  ASSERT_TRUE(buf.write_exact(pattern(30)));
  EXPECT_FALSE(buf.write_exact(std::string_view("xyz")));  // 33 > 32: nothing of it is written
  EXPECT_EQ(buf.as_string_view(), pattern(30));
  EXPECT_TRUE(buf.write_exact(std::string_view("xy")));
  EXPECT_FALSE(buf.write_byte('z'));
  EXPECT_EQ(buf.len(), 32u);
  EXPECT_EQ(buf.as_string_view(), pattern(30) + "xy");
  EXPECT_TRUE(buf.is_inline());
  // The buffer is full here, yet zero bytes are not more than the zero bytes left, so the write
  // succeeds without trying to grow.
  EXPECT_TRUE(buf.write_exact(std::string_view()));  // an empty write always fits
}

TEST(WBufTest, EveryLimitIsHonouredByteForByte) {
  for (size_t limit : {size_t{0}, size_t{1}, size_t{4}, size_t{31}, size_t{32}, size_t{33}, size_t{100}}) {
    SCOPED_TRACE(limit);
    auto buf = WBuf::bounded(limit);
    // A limit below 32 also lowers the starting capacity. Otherwise, with limit 4, a fifth byte
    // would fit the inline array and skip the limit check.
    EXPECT_LE(buf.capacity(), limit);
    for (size_t i = 0; i < limit; ++i) ASSERT_TRUE(buf.write_byte(static_cast<uint8_t>(i)));
    EXPECT_FALSE(buf.write_byte(0xee));
    EXPECT_FALSE(buf.has_room_for(1));
    EXPECT_EQ(buf.len(), limit);
    EXPECT_EQ(buf.is_inline(), limit <= WBuf::kInlineCapacity);
    for (size_t i = 0; i < limit; ++i) ASSERT_EQ(buf.data()[i], static_cast<uint8_t>(i));
  }
}

TEST(WBufTest, BoundedBufferAboveInlineCapacityGrowsOnlyToItsLimit) {
  auto buf = WBuf::bounded(40);
  // One byte more than fits inline. Doubling 32 would give 64, so the limit has to cap the new
  // block at 40, which leaves room for exactly the seven bytes written next.
  ASSERT_TRUE(buf.write_exact(pattern(33)));
  EXPECT_FALSE(buf.is_inline());
  EXPECT_LE(buf.capacity(), 40u);
  ASSERT_TRUE(buf.write_exact(std::string_view("1234567")));
  EXPECT_FALSE(buf.write_byte('8'));
  EXPECT_EQ(buf.as_string_view(), pattern(33) + "1234567");
}

TEST(WBufTest, MoveKeepsInlineAndHeapContentAndEmptiesTheSource) {
  for (size_t total : {size_t{5}, size_t{32}, size_t{50}}) {
    SCOPED_TRACE(total);
    WBuf a;
    ASSERT_TRUE(a.write_exact(pattern(total)));
    WBuf b(std::move(a));
    EXPECT_EQ(b.as_string_view(), pattern(total));
    EXPECT_EQ(a.len(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    // The target already holds content, so the assignment has to replace it rather than append to
    // it.
    WBuf c;
    ASSERT_TRUE(c.write_exact(std::string_view("old")));
    c = std::move(b);
    EXPECT_EQ(c.as_string_view(), pattern(total));
    // Shows that capacity and limit moved along with the bytes: at 32 bytes this write must grow
    // from inline to heap, at 50 it fits the block taken over.
    ASSERT_TRUE(c.write_byte('!'));
    EXPECT_EQ(c.as_string_view(), pattern(total) + "!");
  }
}

TEST(WBufTest, TruncateDropsTheTail) {
  WBuf buf;
  ASSERT_TRUE(buf.write_exact(pattern(40)));
  // Only the length changes; the 40 bytes had moved to the heap, and the next write must land at
  // position 3.
  buf.truncate(3);
  EXPECT_EQ(buf.as_string_view(), "abc");
  ASSERT_TRUE(buf.write_byte('z'));
  EXPECT_EQ(buf.as_string_view(), "abcz");
}

TEST(BufReaderTest, ReadsSequentiallyAndFailsWithoutConsumingWhenShort) {
  // The explicit length makes the input exactly four bytes, without the literal's terminating
  // zero.
  BufReader r(std::string_view("\x01\x02\x03\x04", 4));
  EXPECT_EQ(r.read_byte(), 1);
  EXPECT_FALSE(r.read_exact(4).has_value());  // 3 remain
  // The refused read left the position alone, so the next read starts at byte 2.
  EXPECT_EQ(r.position(), 1u);
  auto two = r.read_exact(2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((std::vector<uint8_t>(two->begin(), two->end())), (std::vector<uint8_t>{2, 3}));
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.read_byte(), 4);
  EXPECT_FALSE(r.can_read());
  EXPECT_FALSE(r.read_byte().has_value());
  EXPECT_FALSE(r.read_exact(1).has_value());
  // A read of nothing succeeds even at the end, unlike the one-byte read before it.
  EXPECT_TRUE(r.read_exact(0).has_value());
  EXPECT_EQ(r.position(), 4u);
}

}  // namespace
}  // namespace kavex
