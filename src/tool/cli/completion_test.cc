#include "tool/cli/completion.h"

#include <gtest/gtest.h>

namespace kavex::tool {
namespace {

// What the shell's Tab offers after the words before the cursor.
TEST(CompletionPlace, ShellGrammar) {
  struct Case {
    std::vector<std::string> before;
    std::string typed;
    std::vector<std::string> words;
    bool keys;
    bool files;
  };
  const std::vector<Case> cases = {
      {{}, "pu", {"put"}, false, false},
      {{}, "e", {"export", "exit"}, false, false},
      {{}, "zz", {}, false, false},
      {{"put"}, "", {}, true, false},                 // KEY
      {{"put", "a/b"}, "", {}, false, true},          // VALUE
      {{"put", "a/b", "v"}, "", {}, false, false},    // nothing more
      {{"put", "a/b", "v"}, "--s", {"--suffix"}, false, false},
      {{"put", "--timestamp"}, "", {}, false, true},  // an option's value
      {{"put", "--timestamp", "now"}, "", {}, true, false},
      {{"delete", "--match"}, "a/", {}, true, false},  // a flag takes no value
      {{"get"}, "demo/", {}, true, false},             // SELECTOR
      {{"keyexpr"}, "in", {"intersects", "includes"}, false, false},
      {{"keyexpr", "join"}, "", {}, false, true},
      {{"import"}, "", {}, false, true},
      {{"list"}, "--lin", {"--lines"}, false, false},
      {{"list"}, "", {}, true, false},  // KEYEXPR
      {{"get", "--output"}, "t", {"table"}, false, false},  // an option's choices
  };
  const GrammarNode tree = CommandLine(Grammar::kShell).tree();
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& word : c.before) shown += word + " ";
    SCOPED_TRACE(shown + "|" + c.typed);
    const CompletionPlace place = completion_place(tree, c.before, c.typed);
    EXPECT_EQ(place.words, c.words);
    EXPECT_EQ(place.keys, c.keys);
    EXPECT_EQ(place.files, c.files);
  }
}

// The program's grammar has the faces and the global options the shell's
// has not.
TEST(CompletionPlace, ProgramGrammar) {
  const GrammarNode tree = CommandLine(Grammar::kProgram).tree();
  EXPECT_EQ(completion_place(tree, {}, "s").words, (std::vector<std::string>{"shell", "serve", "status"}));
  EXPECT_EQ(completion_place(tree, {}, "--co").words, (std::vector<std::string>{"--config"}));
  EXPECT_TRUE(completion_place(tree, {"--config"}, "").files);
  EXPECT_EQ(completion_place(tree, {"--config", "c.json", "serve"}, "--li").words,
            (std::vector<std::string>{"--listen"}));
  EXPECT_EQ(completion_place(tree, {"completion"}, "").words, (std::vector<std::string>{}));
}

}  // namespace
}  // namespace kavex::tool
