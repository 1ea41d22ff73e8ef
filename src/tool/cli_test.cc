/*
 * Checks how words become an Invocation under the two grammars, kProgram for the command line and
 * kShell for a shell line, and what the commands that need no storage then answer. Some tests
 * parse through parse_invocation, while others keep one CommandLine for several lines to show that
 * no value is carried from one to the next.
 */
#include "tool/cli.h"

#include <gtest/gtest.h>

namespace kavex::tool {
namespace {

TEST(ParseInvocation, ProgramOptionsAndSpecialCommands) {
  auto serve = parse_invocation({"--config", "c.json", "--plugin", "p.so", "serve", "--listen", "127.0.0.1:0"},
                                Grammar::kProgram);
  ASSERT_TRUE(serve.ok()) << serve.error().to_string();
  EXPECT_EQ(serve->kind, Invocation::Kind::kServe);
  EXPECT_EQ(serve->listen, "127.0.0.1:0");
  EXPECT_EQ(serve->host.config_path, std::filesystem::path("c.json"));
  EXPECT_EQ(serve->host.plugin_path, std::filesystem::path("p.so"));

  auto shell = parse_invocation({"shell"}, Grammar::kProgram);
  ASSERT_TRUE(shell.ok());
  EXPECT_EQ(shell->kind, Invocation::Kind::kShell);
  EXPECT_FALSE(shell->host.config_path.has_value());
}

TEST(ParseInvocation, ShellGrammarHasNoProgramOptionsOrNestedModes) {
  // The last list fails although `list` itself is a shell command, because --config belongs to the
  // program's grammar.
  for (std::vector<std::string> words : {std::vector<std::string>{"shell"}, {"serve"}, {"--config", "x", "list"}}) {
    SCOPED_TRACE(words.front());
    auto parsed = parse_invocation(words, Grammar::kShell);
    ASSERT_FALSE(parsed.ok());
    // Only the ending is compared, so the parser's own wording before it may change.
    EXPECT_TRUE(parsed.error().message().ends_with("; run with --help for the usage")) << parsed.error().message();
  }
}

TEST(ParseInvocation, PureCommandsRunWithTheirArguments) {
  // The run wants a session, but these commands work on no storage, so default options are enough.
  HostSession unused(HostOptions{});
  struct Case {
    std::vector<std::string> words;
    nlohmann::json output;
  };
  // The time 6442450944 is 1.5 times 2^32 and comes back as 1.5 seconds after the start of 1970:
  // the upper 32 bits are whole seconds, the lower 32 the fraction.
  const std::vector<Case> cases = {
      {{"keyexpr", "validate", "a/b"}, {{"ok", true}}},
      {{"keyexpr", "canonize", "a/**/**"}, "a/**"},
      {{"keyexpr", "intersects", "a/*", "a/b"}, true},
      {{"keyexpr", "includes", "a/b", "a/*"}, false},
      {{"keyexpr", "strip-prefix", "demo/example/a/b", "demo/example"}, nlohmann::json::array({"a/b"})},
      {{"keyexpr", "join", "a", "b/c"}, "a/b/c"},
      {{"datainfo", "encode", "--timestamp", "6442450944/2a", "--encoding", "5", "--suffix", "abc"},
       "8080808018012a000503616263"},
      {{"datainfo", "encode", "--timestamp", "6442450944/2a", "--deleted"}, "8080808018012a010000"},
      {{"datainfo", "decode", "8080808018012a000503616263"},
       nlohmann::json::parse(R"({"timestamp": {"time": 6442450944, "id": "2a", "utc": "1970-01-01T00:00:01.500000000Z"},
                                 "deleted": false,
                                 "encoding": {"prefix": 5, "mime": "application/json", "suffix": "abc"}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    auto parsed = parse_invocation(c.words, Grammar::kShell);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    auto output = parsed->run(unused);
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(*output, c.output);
  }
}

TEST(ParseInvocation, MissingArgumentsAndHelp) {
  // `put a` gives the key but no value, so the message names VALUE.
  auto missing = parse_invocation({"put", "a"}, Grammar::kShell);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "VALUE is required; run with --help for the usage");
  // --help wins over the missing key and value, so the parse succeeds.
  auto help = parse_invocation({"put", "--help"}, Grammar::kShell);
  ASSERT_TRUE(help.ok());
  EXPECT_EQ(help->kind, Invocation::Kind::kHelp);
  EXPECT_NE(help->help.find("--timestamp"), std::string::npos);
}

TEST(CommandLine, OneGrammarParsesManyLinesWithoutCarryingValuesOver) {
  HostSession unused(HostOptions{});
  // Shared by the cases below, whose order therefore matters: the second line would show the
  // encoding, suffix and deleted flag of the first if they stayed in the grammar.
  CommandLine shell(Grammar::kShell);
  struct Case {
    std::vector<std::string> words;
    nlohmann::json output;  // null: the parse fails
  };
  const std::vector<Case> cases = {
      {{"datainfo", "encode", "--timestamp", "1/2a", "--encoding", "5", "--suffix", "abc", "--deleted"},
       "01012a010503616263"},
      // Nothing of the line before: no encoding, suffix or deleted flag.
      {{"datainfo", "encode", "--timestamp", "1/2a"}, "01012a000100"},
      {{"datainfo", "encode"}, nullptr},
      {{"keyexpr", "join", "a", "b"}, "a/b"},
      {{"frobnicate"}, nullptr},
      {{"keyexpr", "join", "c", "d"}, "c/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    auto parsed = shell.parse(c.words);
    // Failed parses sit between good ones to show that the grammar still works after an error.
    if (c.output.is_null()) {
      EXPECT_FALSE(parsed.ok());
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    auto output = parsed->run(unused);
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(*output, c.output);
  }
}

TEST(CommandLine, ShellHasHelpAndExitAndTheProgramHasVersion) {
  CommandLine shell(Grammar::kShell);
  EXPECT_EQ(shell.parse({"exit"}).value().kind, Invocation::Kind::kExit);
  EXPECT_EQ(shell.parse({"quit"}).value().kind, Invocation::Kind::kExit);
  const auto help = shell.parse({"help"});
  ASSERT_TRUE(help.ok());
  EXPECT_EQ(help->kind, Invocation::Kind::kHelp);
  // The line break and two spaces pin the name to the start of a help entry, so the same word in
  // the middle of a help text does not count.
  for (const char* command : {"put", "delete", "get", "list", "keyexpr", "help", "exit"}) {
    EXPECT_NE(help->help.find(std::string("\n  ") + command), std::string::npos) << command << help->help;
  }
  CommandLine program(Grammar::kProgram);
  EXPECT_EQ(program.parse({"--version"}).value().kind, Invocation::Kind::kVersion);
  // --version is enough on its own, and a command after it does not change the kind.
  EXPECT_EQ(program.parse({"--version", "list"}).value().kind, Invocation::Kind::kVersion);
  const auto verbose = program.parse({"--verbose", "list"});
  ASSERT_TRUE(verbose.ok());
  EXPECT_TRUE(verbose->verbose);
  // The same grammar object has just parsed --verbose, so this also shows that the flag was
  // cleared.
  EXPECT_FALSE(program.parse({"list"}).value().verbose);
  EXPECT_TRUE(program.parse({"shell", "--stop-on-error"}).value().stop_on_error);
  EXPECT_FALSE(program.parse({"exit"}).ok());
}

}  // namespace
}  // namespace kavex::tool
