/*
 * Pins the exact output of the quoting, the lossy conversion and the UTF-8 check on small tables
 * of byte strings, and the wording of the two error messages. The position test moves a fault
 * through the text to exercise both the word-wise and the bytewise steps of the check.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace kavex {
namespace {

// The explicit length of 8 keeps the trailing NUL, which a plain literal would lose.
TEST(TextTest, QuotedEscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a/b", "\"a/b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("n\nr\rt\tz\0", 8), "\"n\\nr\\rt\\tz\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      {"bad\xFF", "\"bad\\xFF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoted_form(c.in), c.out);
    // Formatting through Quoted must match the direct call.
    EXPECT_EQ(fmt::format("{}", Quoted{c.in}), c.out);
  }
}

TEST(TextTest, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},          // truncated 3-byte sequence: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Holds because no input contains U+FFFD itself: valid text comes back unchanged, and a fault
    // always alters it.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(TextTest, Utf8CheckFindsTheFirstBadByteWhereverItSits) {
  // ASCII runs of every length before and after the fault, so the fault falls
  // at every place of an eight-byte word.
  for (size_t before = 0; before < 20; ++before) {
    for (size_t after : {size_t{0}, size_t{3}, size_t{9}}) {
      SCOPED_TRACE(before);
      SCOPED_TRACE(after);
      const std::string head(before, 'a');
      const std::string tail(after, 'z');
      EXPECT_FALSE(utf8_check(head + tail).has_value());
      // With 6 ASCII bytes ahead, the first word ends after E2 82 and AC lies beyond it.
      EXPECT_FALSE(utf8_check(head + "\xE2\x82\xAC" + tail).has_value());  // a valid sequence across words
      auto bad = utf8_check(head + "\xFF" + tail);
      ASSERT_TRUE(bad.has_value());
      EXPECT_EQ(bad->valid_up_to, before);
      EXPECT_EQ(bad->error_len, std::optional<size_t>(1));
      auto cut = utf8_check(head + "\xE2\x82" + tail);
      ASSERT_TRUE(cut.has_value());
      EXPECT_EQ(cut->valid_up_to, before);
      // The same two bytes are an incomplete sequence at the end of the text, with no length, but
      // a 2-byte fault once a 'z' follows.
      EXPECT_EQ(cut->error_len, after == 0 ? std::nullopt : std::optional<size_t>(2));
    }
  }
}

// Indexes count bytes from zero, so the fault after "ab" is at 2.
TEST(TextTest, Utf8ErrorText) {
  auto e = utf8_check("ab\xFF");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->to_string(), "invalid utf-8 sequence of 1 bytes from index 2");
  auto t = utf8_check("ab\xE2\x82");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->to_string(), "incomplete utf-8 byte sequence from index 2");
}

}  // namespace
}  // namespace kavex
