/*
 * Feeds word lists to the two grammars and compares the resulting Invocation, or the wording of
 * the refusal, with what is expected. Some parsed commands are also run through value_of, so their
 * words are checked by the JSON value they lead to. Tests named ParseInvocation build a grammar
 * for each line, while those named CommandLine keep one object over many lines, where values left
 * from an earlier parse would show. The shell's direct parse has no table of expected results: the
 * program's grammar parses the same words and serves as the reference. The last test compares a
 * parsed configuration with a status document and parses no command line.
 */
#include "tool/cli/command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "tool/command/catalogue.h"
#include "tool/command/dispatch.h"

namespace kavex::tool {
namespace {

// The value of a parsed command, run in `session`.
KResult<nlohmann::json> value_of(const Invocation& invocation, HostSession& session) {
  std::ostringstream unused;
  // Reads the command through its pointer, which is null by default in an Invocation, so a caller
  // first makes sure that the parse succeeded and gave a catalogue command.
  auto value = run_command(*invocation.command, invocation.args, session, nullptr, unused, false);
  if (!value.ok()) return std::move(value).error();
  // The result holds an optional value; a command that gives none comes out as JSON null, so a
  // test can compare every outcome as JSON.
  return value->value_or(nullptr);
}

TEST(ParseInvocation, ProgramOptionsAndSpecialCommands) {
  // The program's options stand before the face and the face's own option, --listen, after it.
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
  // An option that was not given stays an empty optional, which can be told from a path given as
  // an empty word.
  EXPECT_FALSE(shell->host.config_path.has_value());
}

TEST(ParseInvocation, ShellGrammarHasNoProgramOptionsOrNestedModes) {
  // The first element spells out its type because the element type of the list is deduced from it;
  // bare braces give deduction nothing to work with.
  for (std::vector<std::string> words : {std::vector<std::string>{"shell"}, {"serve"}, {"--config", "x", "list"}}) {
    SCOPED_TRACE(words.front());
    auto parsed = parse_invocation(words, Grammar::kShell);
    ASSERT_FALSE(parsed.ok());
    // Only the ending is compared, since the text before it depends on which word was refused.
    EXPECT_TRUE(parsed.error().message().ends_with("; run with --help for the usage")) << parsed.error().message();
  }
}

TEST(ParseInvocation, PureCommandsRunWithTheirArguments) {
  // Default options are enough here: the keyexpr and datainfo commands below work on their
  // arguments alone and need no configured storage.
  HostSession unused(HostOptions{});
  struct Case {
    std::vector<std::string> words;
    nlohmann::json output;
  };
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
    // Reads two words, so each case needs a group and a command name.
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    auto parsed = parse_invocation(c.words, Grammar::kShell);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    auto output = value_of(*parsed, unused);
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(*output, c.output);
  }
}

TEST(ParseInvocation, MissingArgumentsAndHelp) {
  // Messages are compared whole. put takes its value from exactly one of VALUE and --file, so
  // giving neither and giving both are refused with different texts. The refusal of - ends with
  // its own advice and carries no usage suffix.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"put", "a"}, "VALUE or --file is required; run with --help for the usage"},
      {{"put", "a", "v", "--file", "f"}, "Only one of VALUE and --file may be given; run with --help for the usage"},
      {{"put", "a", "-"},
       "VALUE - (standard input) does not work in the shell, whose standard input is its commands: use --file FILE"},
      {{"get", "a", "-o", "yaml"}, "--output: yaml not in {json,lines,table,value}; run with --help for the usage"},
  };
  for (const auto& [words, message] : refused) {
    auto missing = parse_invocation(words, Grammar::kShell);
    ASSERT_FALSE(missing.ok()) << words.back();
    EXPECT_EQ(missing.error().message(), message);
  }
  // The program's own standard input may be read.
  EXPECT_TRUE(parse_invocation({"put", "a", "-"}, Grammar::kProgram).ok());
  // Asking for help is a successful parse, even though put's required arguments are absent. The
  // text is that of the command, hence the search for one of its options.
  auto help = parse_invocation({"put", "--help"}, Grammar::kShell);
  ASSERT_TRUE(help.ok());
  EXPECT_EQ(help->kind, Invocation::Kind::kHelp);
  EXPECT_NE(help->help.find("--timestamp"), std::string::npos);
}

TEST(CommandLine, OneGrammarParsesManyLinesWithoutCarryingValuesOver) {
  HostSession unused(HostOptions{});
  CommandLine shell(Grammar::kShell);
  struct Case {
    std::vector<std::string> words;
    nlohmann::json output;  // null: the parse fails
  };
  // The order of the cases matters. The first line sets every option that the second leaves out,
  // and each failing line is followed by a good one, which shows that a refused parse leaves the
  // grammar usable. A stale positional would show too, as a/b in place of c/d.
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
    // One case has a single word, so the second is read only if it exists.
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    auto parsed = shell.parse(c.words);
    // Null marks a line that must fail, so a command that succeeds without a value could not be
    // listed here: value_of returns null for it as well.
    if (c.output.is_null()) {
      EXPECT_FALSE(parsed.ok());
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    auto output = value_of(*parsed, unused);
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(*output, c.output);
  }
}

// Whether `shell` and `program` parsed a line alike: both failing with one
// message, or both giving the same command with the same words.
void expect_same_parse(const KResult<Invocation>& shell, const KResult<Invocation>& program, const std::string& line) {
  // The trace names the line in each failure below. An ASSERT leaves only this function, so the
  // caller goes on to its next line.
  SCOPED_TRACE(line);
  // The one difference: the shell's standard input is its commands.
  if (program.ok() && program->command != nullptr) {
    for (const Argument& argument : program->command->arguments) {
      // For put a/b - the program accepts the word and the shell must refuse it, naming the
      // argument. Nothing is left to compare after that, hence the return.
      if (argument.standard_input && program->args.value(argument.name) == "-") {
        ASSERT_FALSE(shell.ok());
        EXPECT_TRUE(shell.error().message().starts_with(argument.name + " - (standard input) does not work"));
        return;
      }
    }
  }
  // If just one side failed, the choice picks that side, so error() is asked of the result that
  // has one. The streamed part is evaluated only when the assertion fails.
  ASSERT_EQ(shell.ok(), program.ok()) << (shell.ok() ? program : shell).error().message();
  if (!shell.ok()) {
    EXPECT_EQ(shell.error().message(), program.error().message());
    return;
  }
  ASSERT_EQ(shell->kind, program->kind);
  // This compares addresses, so both grammars must point into the same catalogue; equal names in
  // two copies would not do.
  ASSERT_EQ(shell->command, program->command);
  // A line such as one asking for help names no command and has no arguments to compare.
  if (shell->command == nullptr) return;
  for (const Argument& argument : shell->command->arguments) {
    // Each argument is asked for both its value and its flag, whichever kind it is, so the check
    // needs no knowledge of the kinds.
    EXPECT_EQ(shell->args.value(argument.name), program->args.value(argument.name)) << argument.name;
    EXPECT_EQ(shell->args.flag(argument.name), program->args.flag(argument.name)) << argument.name;
  }
}

// The shell takes its plain lines without the command-line library; every
// line, plain or not, must come out as the program's grammar (which always
// goes through the library) parses the same words, one grammar of each
// parsing every line in turn.
TEST(CommandLine, ShellLinesParseAsTheProgramParsesThem) {
  CommandLine shell(Grammar::kShell);
  CommandLine program(Grammar::kProgram);
  // These are shapes where a direct parse could part from the library: options before, between and
  // after positionals, repeated or lacking a value, the = form, a short and a long name for one
  // option, an empty word, a bare -- and a value that is also a command's name.
  const std::vector<std::vector<std::string>> lines = {
      {"put", "a/b", "v", "--timestamp", "1/1"},
      {"put", "--timestamp", "1/1", "a/b", "v"},
      {"put", "a/b", "v", "--timestamp", "1/1", "--timestamp", "2/1"},
      {"put", "a/b", "v", "w"},
      {"put", "a/b"},
      {"put", "a/b", "v", "--file", "f"},
      {"put", "a/b", "--timestamp"},
      {"put", "a/b", "--timestamp=1/1", "v"},
      {"put", "a/b", "v", "--timestamp", "--encoding"},
      {"put", "a/b", "list"},
      {"put", "a/b", ""},
      {"put", "a/b", "v", "--nope", "x"},
      {"put", "a/b", "v", "--", "w"},
      {"get", "a/**", "-o", "lines"},
      {"get", "a/**", "--output", "yaml"},
      {"get", "a/**", "-o", "value", "--output", "json"},
      {"list", "--lines", "--lines"},
      {"list", "--lines"},
      {"keyexpr", "join", "a", "b"},
      {"keyexpr", "join", "a"},
      {"keyexpr", "nope", "a"},
      {"datainfo", "encode", "--timestamp", "1/2a", "--deleted", "--encoding", "5"},
  };
  for (const auto& words : lines) {
    std::string line;
    for (const auto& word : words) line += word + " ";
    expect_same_parse(shell.parse(words), program.parse(words), line);
  }
  // Lines made of each command's words, its arguments' names and values
  // and words the library treats apart, a few thousand in a fixed order.
  std::mt19937 random(26);
  for (const Command& command : catalogue().commands) {
    std::vector<std::string> vocabulary = {"a/b", "1/1", "x", "", "-", "--", "++", "-5", "help", "put", "--help=x"};
    for (const Argument& argument : command.arguments) {
      // Names of positionals go in as well and act as ordinary words; choices give options a
      // chance of a valid value.
      vocabulary.push_back(argument.name);
      if (!argument.short_name.empty()) vocabulary.push_back(argument.short_name);
      vocabulary.insert(vocabulary.end(), argument.choices.begin(), argument.choices.end());
    }
    for (int n = 0; n < 150; ++n) {
      // A grouped command needs two words, such as keyexpr join; an ungrouped one is its name
      // alone.
      std::vector<std::string> words = {command.group.empty() ? command.name : command.group};
      if (!command.group.empty()) words.push_back(command.name);
      // Gives 0 to 5 further words, so the bare command is tried too.
      const size_t count = random() % 6;
      for (size_t i = 0; i < count; ++i) words.push_back(vocabulary[random() % vocabulary.size()]);
      std::string line;
      // The brackets make empty words visible in the trace.
      for (const auto& word : words) line += "[" + word + "] ";
      expect_same_parse(shell.parse(words), program.parse(words), line);
    }
  }
}

TEST(CommandLine, ShellHasHelpAndExitAndTheProgramHasVersion) {
  CommandLine shell(Grammar::kShell);
  EXPECT_EQ(shell.parse({"exit"}).value().kind, Invocation::Kind::kExit);
  EXPECT_EQ(shell.parse({"quit"}).value().kind, Invocation::Kind::kExit);
  const auto help = shell.parse({"help"});
  ASSERT_TRUE(help.ok());
  EXPECT_EQ(help->kind, Invocation::Kind::kHelp);
  for (const char* command : {"put", "delete", "get", "list", "keyexpr", "help", "exit"}) {
    // The line break and two spaces tie the match to the start of an entry, so a name inside a
    // description does not count.
    EXPECT_NE(help->help.find(std::string("\n  ") + command), std::string::npos) << command << help->help;
  }
  CommandLine program(Grammar::kProgram);
  EXPECT_EQ(program.parse({"--version"}).value().kind, Invocation::Kind::kVersion);
  // --version wins over a command that follows it.
  EXPECT_EQ(program.parse({"--version", "list"}).value().kind, Invocation::Kind::kVersion);
  const auto verbose = program.parse({"--verbose", "list"});
  ASSERT_TRUE(verbose.ok());
  EXPECT_TRUE(verbose->verbose);
  // The same object has just parsed --verbose, so this also shows the flag falling back to false.
  EXPECT_FALSE(program.parse({"list"}).value().verbose);
  EXPECT_TRUE(program.parse({"shell", "--stop-on-error"}).value().stop_on_error);
  EXPECT_FALSE(program.parse({"exit"}).ok());
}

TEST(ParseInvocation, CommandsOnTheStoragesAreMarked) {
  const struct {
    std::vector<std::string> words;
    std::string name;
    bool on_storages;
  } cases[] = {
      {{"put", "a", "1"}, "put", true},   {{"get", "a"}, "get", true},
      {{"import", "f"}, "import", true},  {{"export"}, "export", true},
      {{"compact"}, "compact", true},     {{"checkpoint", "d"}, "checkpoint", true},
      {{"inspect"}, "inspect", true},     {{"keyexpr", "canonize", "a"}, "canonize", false},
      {{"datainfo", "decode", "00"}, "decode", false},
  };
  // The commands are parsed and never run, so the file and directory words need not exist.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_invocation(c.words, Grammar::kShell);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_EQ(parsed->command->name, c.name);
    // A grouped command is found under its own name, without the group, and its reach alone tells
    // whether it works on storages.
    EXPECT_EQ(parsed->command->reach != Reach::kNoStorage, c.on_storages);
  }
  auto shell = parse_invocation({"--server", "http://127.0.0.1:1", "shell"}, Grammar::kProgram);
  ASSERT_TRUE(shell.ok()) << shell.error().to_string();
  EXPECT_EQ(shell->kind, Invocation::Kind::kShell);
  EXPECT_EQ(shell->server, "http://127.0.0.1:1");
}

TEST(StorageDifferences, NamesEachDifferenceOnce) {
  auto config = parse_host_config(R"({"storages": {
      "a": {"key_expr": "a/**", "volume": {"id": "rocksdb", "dir": "a"}},
      "b": {"key_expr": "b/**", "strip_prefix": "b", "volume": {"id": "rocksdb", "dir": "b"}}}})");
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  // The status carries the service's root beside its storages; that extra member must not count as
  // a difference.
  const nlohmann::json same = {{"volume", {{"root", "/r"}}},
                               {"storages",
                                {{"a", {{"key_expr", "a/**"}, {"volume", {{"id", "rocksdb"}, {"dir", "a"}}}}},
                                 {"b",
                                  {{"key_expr", "b/**"},
                                   {"strip_prefix", "b"},
                                   {"volume", {{"id", "rocksdb"}, {"dir", "b"}}}}}}}};
  EXPECT_EQ(storage_differences(*config, same), std::nullopt);

  struct Case {
    std::string what;
    std::function<void(nlohmann::json&)> change;
    std::string differences;
  };
  // Each text gives the configuration's side first, then the service's, and several differences
  // are joined by a semicolon. A member missing on one side reads as none. A volume is compared
  // and printed as a whole, with its keys sorted, so create_db comes before dir and id.
  const std::vector<Case> cases = {
      {"key_expr", [](nlohmann::json& s) { s["storages"]["a"]["key_expr"] = "x/**"; },
       R"(storage "a": key_expr "a/**" in --config, "x/**" in the service)"},
      {"strip_prefix gone", [](nlohmann::json& s) { s["storages"]["b"].erase("strip_prefix"); },
       R"(storage "b": strip_prefix "b" in --config, none in the service)"},
      {"volume", [](nlohmann::json& s) { s["storages"]["a"]["volume"]["create_db"] = true; },
       R"(storage "a": volume {"dir":"a","id":"rocksdb"} in --config, {"create_db":true,"dir":"a","id":"rocksdb"} in the service)"},
      {"missing and extra",
       [](nlohmann::json& s) {
         s["storages"].erase("a");
         // The new entry equals b in content and is still reported: storages are matched by name.
         s["storages"]["c"] = s["storages"]["b"];
       },
       R"(storage "a" only in --config; storage "c" only in the service)"},
      {"no storages member", [](nlohmann::json& s) { s.erase("storages"); },
       R"(storage "a" only in --config; storage "b" only in --config)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one change from leaking into the next.
    nlohmann::json status = same;
    c.change(status);
    EXPECT_EQ(storage_differences(*config, status), c.differences);
  }
}

}  // namespace
}  // namespace kavex::tool
