/*
 * Checks the varint, string and timestamp codecs in both directions, against literal byte tables
 * and by round trips. Values are written into a WBuf, and the bytes are read back through a
 * BufReader. Many tests compare the reader's position or what it has left as well as the value,
 * since a read that consumes the wrong number of bytes would spoil the field after it. Varint
 * reads are also compared with a plain byte-at-a-time model on generated input. Bounded buffers
 * show that a write that does not fit leaves no partial bytes behind.
 */
#include "protocol/codec.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging_testing.h"

namespace kavex {
namespace {

using Bytes = std::vector<uint8_t>;

// The view borrows the vector's bytes, so the vector must outlive any reader built on it.
std::string_view as_sv(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Bytes bytes_of(const WBuf& buf) { return Bytes(buf.as_bytes().begin(), buf.as_bytes().end()); }

// Each byte is followed by a space, the last one too, so a trace can append text directly.
std::string hex(const Bytes& b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x} ", x);
  return out;
}

Bytes varint_bytes(uint64_t v) {
  WBuf buf;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
  // functions.
  EXPECT_TRUE(KavexCodec().write(buf, v));
  return bytes_of(buf);
}

// The varint length by its definition: one byte per started 7-bit group.
size_t expected_varint_len(uint64_t v) { return v == 0 ? 1 : (std::bit_width(v) + 6) / 7; }

TEST(VarintTest, KnownForms) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16383, {0xff, 0x7f}},
      {16384, {0x80, 0x80, 0x01}},
      {0x180000000, {0x80, 0x80, 0x80, 0x80, 0x18}},
      {uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {~uint64_t{0}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  // The table serves both directions. For 300, the low seven bits are 0x2c, stored as 0xac with
  // the continuation bit, and 300 >> 7 leaves 0x02. For 0x180000000 the low 28 bits are zero,
  // hence four 0x80 bytes before 0x18.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(varint_bytes(c.value), c.bytes);
    BufReader r(as_sv(c.bytes));
    EXPECT_EQ(read_varint(r), c.value);
    EXPECT_FALSE(r.can_read());
  }
}

// Every value next to a power of two, in one stream, read back in order.
TEST(VarintTest, RoundTripsNearEveryPowerOfTwo) {
  std::vector<uint64_t> values;
  for (int power = 0; power < 64; ++power) {
    const uint64_t p = uint64_t{1} << power;
    // These are the values where the length changes: 127 takes one byte, 128 and 129 take two.
    // Nothing wraps, as the largest sum is 2^63 + 1; the maximum is added separately below.
    values.insert(values.end(), {p - 1, p, p + 1});
  }
  values.push_back(~uint64_t{0});
  WBuf buf;
  const KavexCodec codec;
  for (uint64_t v : values) {
    const size_t before = buf.len();
    ASSERT_TRUE(codec.write(buf, v));
    EXPECT_EQ(buf.len() - before, expected_varint_len(v)) << v;
  }
  BufReader r(buf.as_string_view());
  for (uint64_t v : values) {
    // All values share one stream, so lengths are taken as differences of position, and one
    // misread length would shift every value after it.
    const size_t before = r.position();
    EXPECT_EQ(read_varint(r), v);
    EXPECT_EQ(r.position() - before, expected_varint_len(v)) << v;
  }
  EXPECT_FALSE(r.can_read());
}

TEST(VarintTest, EveryTruncatedPrefixFails) {
  for (uint64_t v : {uint64_t{128}, uint64_t{1} << 35, uint64_t{1} << 63, ~uint64_t{0}}) {
    const Bytes full = varint_bytes(v);
    // Starting at 0 includes empty input, and stopping short of the full size leaves out the one
    // byte without a top bit, so no prefix contains an end.
    for (size_t n = 0; n < full.size(); ++n) {
      const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      SCOPED_TRACE(hex(cut));
      BufReader r(as_sv(cut));
      EXPECT_FALSE(read_varint(r).has_value());
    }
  }
}

TEST(VarintTest, TenBytesAreAcceptedElevenAreNot) {
  struct Case {
    Bytes bytes;
    uint64_t value;
  } accepted[] = {
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, ~uint64_t{0}},
      // Bits beyond bit 63 of the 10th byte are dropped.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, ~uint64_t{0}},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7e}, 0},
      // Non-minimal forms.
      {{0x80, 0x00}, 0},
      {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 1},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(hex(c.bytes));
    BufReader r(as_sv(c.bytes));
    EXPECT_EQ(read_varint(r), c.value);
  }

  const Bytes rejected[] = {
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},  // ends after the 10th
  };
  for (const auto& bytes : rejected) {
    SCOPED_TRACE(hex(bytes));
    Bytes with_tail = bytes;
    // The third form has just ten bytes, so this extra byte serves as its eleventh. For the longer
    // forms the tail must stay unread.
    with_tail.push_back(0x42);
    BufReader r(as_sv(with_tail));
    EXPECT_FALSE(read_varint(r).has_value());
    // The byte after the 10th is consumed before the read fails.
    EXPECT_EQ(r.position(), std::min<size_t>(11, bytes.size() + 1));
  }
}

// The read by its definition, one byte at a time: the value, or nullopt, and
// the bytes consumed.
std::pair<std::optional<uint64_t>, size_t> reference_read(const Bytes& bytes, size_t from) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxVarintLen; ++i) {
    // When the data ends first, every byte seen counts as consumed: two continuation bytes and
    // then the end give nullopt and 2.
    if (from + i == bytes.size()) return {std::nullopt, i};
    value |= static_cast<uint64_t>(bytes[from + i] & 0x7f) << (7 * i);
    if ((bytes[from + i] & 0x80) == 0) return {value, i + 1};
  }
  // Over-long: the 11th byte, when there is one, is consumed too.
  return {std::nullopt, std::min(kMaxVarintLen + 1, bytes.size() - from)};
}

// Byte strings of every length up to 14 with runs of continuation bytes of
// every length, read from every offset: the fast paths (one byte, an 8-byte
// load, 9 and 10 bytes after it) and the byte-wise one agree with the
// definition on the value and on the bytes consumed, near the data's end too.
TEST(VarintTest, EveryReadMatchesTheByteWiseDefinition) {
  // The fixed seed, with an engine whose output the standard defines, gives the same byte strings
  // on each run, so the check on `read_lengths` can't fail by chance.
  std::mt19937_64 rng(5);
  std::set<size_t> read_lengths;  // of the reads that succeeded
  for (int round = 0; round < 4000; ++round) {
    Bytes bytes(rng() % 15);
    const size_t run = rng() % 12;  // leading bytes with the top bit set
    for (size_t i = 0; i < bytes.size(); ++i) {
      const auto b = static_cast<uint8_t>(rng());
      // After the run, half of the bytes have the top bit cleared outright and the others keep a
      // random one, so varints both end soon and carry on past the run.
      bytes[i] = i < run ? (b | 0x80) : (rng() % 2 ? b : (b & 0x7f));
    }
    // The last offset equals the size, which tests a reader with nothing left.
    for (size_t from = 0; from <= bytes.size(); ++from) {
      SCOPED_TRACE(hex(bytes) + "from " + std::to_string(from));
      BufReader r(as_sv(bytes));
      r.skip(from);
      const auto [value, consumed] = reference_read(bytes, from);
      EXPECT_EQ(read_varint(r), value);
      EXPECT_EQ(r.position() - from, consumed);
      if (value) read_lengths.insert(consumed);
    }
  }
  // Guards the test itself: without a success at each length from 1 to 10, some read path might
  // have gone unchecked. One byte is read inline, 2 to 8 can come from the 8-byte load, and 9 and
  // 10 have branches of their own.
  EXPECT_EQ(read_lengths, (std::set<size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(VarintTest, WriteIntoAFullBufferWritesNothing) {
  auto buf = WBuf::bounded(4);
  ASSERT_TRUE(buf.write_exact(std::string_view("ab")));
  EXPECT_FALSE(KavexCodec().write(buf, uint64_t{1} << 14));  // 3 bytes, 2 free
  EXPECT_EQ(buf.as_string_view(), "ab");
  // 300 takes two bytes and fills the buffer exactly, which works only if the refused write used
  // up no room.
  EXPECT_TRUE(KavexCodec().write(buf, uint64_t{300}));
  EXPECT_EQ(buf.len(), 4u);
}

TEST(StringCodecTest, WritesLengthThenBytes) {
  struct Case {
    std::string in;
    size_t header;
  } cases[] = {{"", 1}, {"abc", 1}, {std::string(127, 'x'), 1}, {std::string(128, 'y'), 2},
               {"\xC3\xA9t\xC3\xA9", 1}, {std::string(20000, 'z'), 3}};
  const KavexCodec codec;
  // The header grows with the byte length: 127 fits one varint byte, 128 needs two, and 20000 is
  // past 16383 and needs three. The accented text counts as five bytes, not three characters.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    WBuf buf;
    ASSERT_TRUE(codec.write(buf, std::string_view(c.in)));
    ASSERT_EQ(buf.len(), c.header + c.in.size());
    EXPECT_EQ(buf.as_string_view().substr(c.header), c.in);
    BufReader r(buf.as_string_view());
    EXPECT_EQ(read_varint(r), c.in.size());
    BufReader again(buf.as_string_view());
    auto read = codec.read_string(again);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(*read, c.in);
    EXPECT_FALSE(again.can_read());
    // The view form reads the same bytes in place.
    BufReader in_place(buf.as_string_view());
    auto view = codec.read_string_view(in_place);
    ASSERT_TRUE(view.ok()) << view.error().to_string();
    EXPECT_EQ(*view, c.in);
    // The same address proves that nothing was copied, so the view is usable only as long as the
    // buffer's bytes stay in place.
    EXPECT_EQ(view->data(), buf.as_string_view().data() + c.header);
    EXPECT_FALSE(in_place.can_read());
  }
}

TEST(StringCodecTest, StringThatDoesNotFitWritesNothing) {
  auto buf = WBuf::bounded(4);
  EXPECT_FALSE(KavexCodec().write(buf, std::string_view("abcd")));  // 1 + 4 bytes
  // The length byte alone would have fitted, so an empty buffer shows that the room for both parts
  // is checked before either is written.
  EXPECT_TRUE(buf.empty());
  EXPECT_TRUE(KavexCodec().write(buf, std::string_view("abc")));
  // The literal is split because a, b and c are hex digits and would otherwise be taken into the
  // \x escape.
  EXPECT_EQ(buf.as_string_view(), "\x03" "abc");
}

TEST(StringCodecTest, RejectedInputs) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"no data", {}, "InsufficientDataErr"},
      {"cut after the length", {0x03}, "InsufficientDataErr"},
      {"cut inside the bytes", {0x03, 'a', 'b'}, "InsufficientDataErr"},
      {"cut inside the length", {0x80}, "InsufficientDataErr"},
      // A damaged length far beyond the data must fail, not reserve memory.
      {"huge length", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 'a'}, "InsufficientDataErr"},
      {"11-byte length", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "InsufficientDataErr"},
      {"invalid byte", {0x03, 'a', 0xff, 'b'}, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"unfinished sequence", {0x03, 'a', 'b', 0xe2}, "incomplete utf-8 byte sequence from index 2"},
  };
  // Indexes in the UTF-8 messages count from the string's first byte, not from the length byte:
  // 0xe2 is the fourth byte of its input but is reported at index 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufReader r(as_sv(c.bytes));
    auto read = KavexCodec().read_string(r);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), c.message);
    // The error arises in read_string_view and reaches read_string's caller through KTRY, still
    // naming the codec's source file.
    EXPECT_EQ(read.error().file(), "src/protocol/codec.cc");
    BufReader again(as_sv(c.bytes));
    auto view = KavexCodec().read_string_view(again);
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error().message(), c.message);
  }
}

// The ID is dereferenced unchecked, so `id` must be a value that ID::try_from accepts.
Timestamp ts(uint64_t time, u128 id) { return Timestamp{NTP64(time), *ID::try_from(id)}; }

TEST(TimestampCodecTest, WritesTheIdWithoutHighOrderZeroBytes) {
  struct Case {
    Timestamp in;
    Bytes bytes;
  } cases[] = {
      {ts(0, 1), {0x00, 0x01, 0x01}},
      {ts(0x180000000, 0x2a), {0x80, 0x80, 0x80, 0x80, 0x18, 0x01, 0x2a}},
      {ts(5, 0x0201), {0x05, 0x02, 0x01, 0x02}},
      {ts(127, u128{0xab} << 120),
       {0x7f, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab}},
  };
  // Only zeros above the highest used byte are dropped. 0x0201 is stored as size 2 and bytes 01
  // 02, whereas 0xab in the top byte keeps all fifteen zeros below it and has size 16.
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    WBuf buf;
    ASSERT_TRUE(write_timestamp(buf, c.in));
    EXPECT_EQ(bytes_of(buf), c.bytes);
    BufReader r(buf.as_string_view());
    EXPECT_EQ(read_timestamp(r), c.in);
    EXPECT_FALSE(r.can_read());
  }
}

TEST(TimestampCodecTest, HighOrderZeroBytesAreReadAndDroppedOnRewrite) {
  const Bytes padded = {0x09, 0x03, 0x01, 0x00, 0x00};
  BufReader r(as_sv(padded));
  const auto read = read_timestamp(r);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, ts(9, 1));
  WBuf buf;
  ASSERT_TRUE(write_timestamp(buf, *read));
  // Three ID bytes were read but one is written: the padding is not part of the ID's value, so a
  // rewritten timestamp can be shorter than its source.
  EXPECT_EQ(bytes_of(buf), (Bytes{0x09, 0x01, 0x01}));
}

TEST(TimestampCodecTest, RejectedInputs) {
  struct Case {
    std::string name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"cut after the time", {0x05}},
      {"cut inside the time", {0x85}},
      {"cut inside the ID", {0x05, 0x02, 0x01}},
      {"size 0", {0x05, 0x00, 0x01}},
      {"zero ID", {0x05, 0x01, 0x00}},
      {"zero ID of size 16", {0x05, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"11-byte time", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0x01}},
      {"11-byte size", {0x05, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}},
  };
  // One capture spans all the cases, since none of them may log. Even the 11-byte size fails as a
  // varint, before the size limit is looked at.
  testing::ScopedLogCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufReader r(as_sv(c.bytes));
    EXPECT_FALSE(read_timestamp(r).has_value());
  }
  EXPECT_TRUE(capture.sink().lines().empty());
}

TEST(TimestampCodecTest, IdSizeAbove16IsLoggedAndRejected) {
  struct Case {
    Bytes bytes;
    std::string line;
  } cases[] = {
      {{0x05, 0x11, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       "Reading a Timestamp's ID size that exceed 16 bytes: 17"},
      {{0x05, 0xac, 0x02}, "Reading a Timestamp's ID size that exceed 16 bytes: 300"},
  };
  // The second case has no ID bytes at all and still logs 300, which shows that the size is judged
  // before the data is. A new capture per case keeps each line apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testing::ScopedLogCapture capture;
    BufReader r(as_sv(c.bytes));
    EXPECT_FALSE(read_timestamp(r).has_value());
    EXPECT_EQ(capture.sink().messages(kCodecTarget, spdlog::level::trace), std::vector<std::string>{c.line});
  }
}

TEST(TimestampCodecTest, TimestampThatDoesNotFitLeavesTheBufferUnchanged) {
  const Timestamp big = ts(~uint64_t{0}, ~u128{0});  // 10 + 1 + 16 = 27 bytes
  for (size_t room = 0; room < 27; ++room) {
    SCOPED_TRACE(room);
    // The extra byte holds a marker, leaving exactly `room` bytes free. Finding the marker alone
    // afterwards shows that no field was written, even where the time by itself would have fitted.
    auto buf = WBuf::bounded(room + 1);
    ASSERT_TRUE(buf.write_byte(0x77));
    EXPECT_FALSE(write_timestamp(buf, big));
    EXPECT_EQ(bytes_of(buf), Bytes{0x77});
  }
  // With exactly 27 bytes the same timestamp goes in, so the refusals above come from lack of room
  // alone.
  auto exact = WBuf::bounded(27);
  EXPECT_TRUE(write_timestamp(exact, big));
}

}  // namespace
}  // namespace kavex
