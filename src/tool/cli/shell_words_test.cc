#include "tool/cli/shell_words.h"

#include <gtest/gtest.h>

namespace kavex::tool {
namespace {

// Each line splits as `sh -c 'printf "%s\n" LINE'` would split it (the
// $'...' rows as POSIX.1-2024 and bash do).
TEST(SplitWords, SplitsAsPosixShellQuoting) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   \t ", {}},
      {"put a/b hello", {"put", "a/b", "hello"}},
      {"  put   a/b\thello  ", {"put", "a/b", "hello"}},
      // The README's lines.
      {R"(put demo/example/a/c '{"n": 1}' --encoding application/json)",
       {"put", "demo/example/a/c", R"({"n": 1})", "--encoding", "application/json"}},
      {R"(get 'demo/example/a/*')", {"get", "demo/example/a/*"}},
      // Single quotes: everything literal, backslashes and $ included.
      {R"(x 'a\b $HOME "q"')", {"x", R"(a\b $HOME "q")"}},
      {R"(x 'it'\''s')", {"x", "it's"}},
      {"x '' \"\"", {"x", "", ""}},
      // Double quotes: \ escapes only $ ` " and \.
      {R"(x "a\"b\\c\$d\`e")", {"x", "a\"b\\c$d`e"}},
      {R"(x "a\nb\qc")", {"x", R"(a\nb\qc)"}},
      {R"(x "it's")", {"x", "it's"}},
      {R"(x "hello world")", {"x", "hello world"}},
      // A backslash outside quotes keeps the next character.
      {R"(x a\ b \'q\' \"d\" \\ \#)", {"x", "a b", "'q'", "\"d\"", "\\", "#"}},
      {R"(x a\b)", {"x", "ab"}},
      // Parts next to each other make one word.
      {R"(x pre"mid dle"'post'\ end)", {"x", "premid dlepost end"}},
      // $'...' for any byte.
      {R"(x $'a\tb\n\x00\xff\x7' $'\'\\\"')", {"x", std::string("a\tb\n\x00\xff\x07", 7), "'\\\""}},
      // Nothing is expanded.
      {R"(x $HOME * ~ `y`)", {"x", "$HOME", "*", "~", "`y`"}},
      // A # at the start of a word starts a comment; elsewhere it is a byte.
      {"# a comment", {}},
      {"put a b # the rest", {"put", "a", "b"}},
      {"x a#b '#c'", {"x", "a#b", "#c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto words = split_words(c.line);
    ASSERT_TRUE(words.ok()) << words.error().to_string();
    EXPECT_EQ(*words, c.words);
  }
}

TEST(SplitWords, RejectsUnclosedQuotesWithTheirColumn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(put a 'abc)", "The single quote at column 7 is not closed"},
      {R"(put a 'it\'s')", "The single quote at column 13 is not closed"},
      {R"(put "abc)", "The double quote at column 5 is not closed"},
      {R"(put "abc\")", "The double quote at column 5 is not closed"},
      {R"(put $'abc)", "The $' quote at column 5 is not closed"},
      {R"(put abc\)", "A backslash ends the line: nothing follows it to escape"},
      {R"(put $'a\qb')", R"(Invalid escape sequence "\\q")"},
      {R"(put $'a\xg')", R"(Invalid escape sequence "\\xg")"},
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
