/*
 * Runs split_words over tables of lines, comparing the words of good lines and the exact error
 * text of bad ones.
 */
#include "tool/cli/shell_words.h"

#include <gtest/gtest.h>

namespace kavex::tool {
namespace {

TEST(SplitWords, SplitsAndUnquotes) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  // The expected bytes of the \x00 case are given with their length, since a string made from the
  // bare literal would end at the zero byte.
  const std::vector<Case> cases = {
      {"", {}},
      {"   \t ", {}},
      {"put a/b hello", {"put", "a/b", "hello"}},
      {"  put   a/b\thello  ", {"put", "a/b", "hello"}},
      {R"(put a "hello world")", {"put", "a", "hello world"}},
      {R"(put a "")", {"put", "a", ""}},
      {R"(x "a\"b\\c\n\t\r")", {"x", "a\"b\\c\n\t\r"}},
      {R"(x "\x00\xff")", {"x", std::string("\x00\xff", 2)}},
      {R"(x pre"mid dle"post)", {"x", "premid dlepost"}},
      {R"(x a\b)", {"x", "a\\b"}},  // a backslash outside quotes stands for itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto words = split_words(c.line);
    ASSERT_TRUE(words.ok()) << words.error().to_string();
    EXPECT_EQ(*words, c.words);
  }
}

TEST(SplitWords, RejectsBadQuotingWithExactMessages) {
  // In `"abc\"` the backslash takes the last quote as text, so the word never closes; in `"a\x4"`
  // the quote is taken for the second hex digit and so shows up in the message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(put "abc)", "Unterminated quoted word"},
      {R"(put "abc\")", "Unterminated quoted word"},
      {R"(put "a\qb")", R"(Invalid escape sequence "\\q")"},
      {R"(put "a\x4")", R"(Invalid escape sequence "\\x4\"")"},
      {R"(put "a\)", R"(Invalid escape sequence "\\")"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    auto words = split_words(line);
    ASSERT_FALSE(words.ok());
    EXPECT_EQ(words.error().message(), message);
  }
}

}  // namespace
}  // namespace kavex::tool
