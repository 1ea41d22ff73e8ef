// The command-line grammar of kavex-host, shared by the program's own
// arguments and by the lines of its shell, built from the command catalogue
// (command/catalogue.h): parses a list of words into an Invocation that says
// which face to start (shell, serve) or which command to run with which
// arguments.
//
// The program accepts --config FILE, --plugin PATH, --server URL,
// --token-file FILE, --verbose and --version before the command, and the
// faces shell, serve and completion (the completion script of bash or zsh,
// cli/completion.h) ($KAVEX_CONFIG stands for a --config not given, and
// $KAVEX_SERVER for a --server not given to a command that --server applies
// to; $KAVEX_TOKEN for a --token-file not given); shell
// lines accept the catalogue's commands (the session's configuration is
// fixed) and `help` and `exit`.
//
// A CommandLine builds its grammar once and parses any number of word lists
// with it, one at a time; the shell keeps one for its whole session. In the
// shell's grammar a plain line (a command with its arguments given as the
// command-line library takes them without doubt) is parsed straight from the
// catalogue's descriptions, with the result the library would give; every
// other line goes through the library.
//
// Thread-safety: a CommandLine is not thread-safe (parsing writes the
// values its options bind to); an Invocation is a value of its own.
// parse_invocation is safe for concurrent use.
#ifndef KAVEX_TOOL_CLI_COMMAND_LINE_H_
#define KAVEX_TOOL_CLI_COMMAND_LINE_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kresult.h"
#include "tool/command/command.h"
#include "tool/local/host_session.h"
#include "tool/serve/http_settings.h"

namespace kavex::tool {

enum class Grammar { kProgram, kShell };

struct Invocation {
  enum class Kind { kCommand, kShell, kServe, kWatch, kCompletion, kHelp, kVersion, kExit };
  Kind kind = Kind::kCommand;
  HostOptions host;      // kProgram only
  bool verbose = false;  // kProgram: --verbose (errors with source locations)
  // kCommand: the catalogue's command and the words it was given.
  const Command* command = nullptr;
  CommandArgs args;
  // kCommand, kShell: --server URL, the service to send the commands to.
  std::optional<std::string> server;
  // kCommand, kShell: --token-file, the file of the token to send to it.
  std::optional<std::filesystem::path> token_file;
  // kCommand, kShell: --cacert, the certificates an https service's chains to.
  std::optional<std::filesystem::path> cacert;
  std::string listen = "127.0.0.1:8000";  // kServe
  HttpSettings http;                      // kServe
  bool stop_on_error = false;             // kShell: --stop-on-error
  std::string help;                       // kHelp: the text to print
  std::string completion_shell;           // kCompletion: "bash" or "zsh"
  std::string watch_selector;             // kWatch: the key expression watched
};

// The grammar as a tree of words, for completion scripts, the shell's
// completion and the manual page: the program (or the shell) at the root,
// its commands below, each with its options and positional arguments.
struct GrammarNode {
  struct Word {
    std::string name;  // "--encoding", "KEY"
    std::string help;
    bool takes_value = false;  // an option followed by its value
    std::vector<std::string> choices = {};  // the values it takes, when they are few
    std::string short_name = {};            // "-o" beside "--output" (also a Word of its own)
    bool required = false;                  // a positional argument that must be given
    std::string value_name = {};            // an option's value in a usage: "FILE", "N"
  };
  std::string name;  // "" at the root
  std::string help;
  std::vector<Word> options;
  std::vector<Word> positionals;
  std::vector<GrammarNode> commands;
  // The catalogue's command, for a node that is one.
  const Command* command = nullptr;
  // The command's examples (or the face's: shell, serve, completion).
  std::vector<Example> examples;

  // The command `name` among `commands`, or nullptr.
  const GrammarNode* find(std::string_view name) const;
  // The option `name` among `options`, or nullptr.
  const Word* find_option(std::string_view name) const;
};

class CommandLine {
 public:
  explicit CommandLine(Grammar grammar);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  ~CommandLine();

  // Parses `words` (without the program name). Every failure is a usage
  // error: "Unknown command {}; the commands are: ..." for a word that names
  // no command, "--server applies to {the service's commands} and shell only"
  // for --server with another command, "{A or B} is required" and "Only one
  // of {A and B} may be given" for a command's one_of, "VALUE -
  // (standard input) does not work in the shell, ..." for a standard-input
  // word in the shell grammar, otherwise the parser's message; each
  // followed by "; run with --help for the usage".
  KResult<Invocation> parse(std::vector<std::string> words);

  // The help text of the whole grammar.
  std::string help() const;

  // The grammar's tree (the faces shell, serve and completion, and the
  // catalogue's commands, in the order of the help).
  GrammarNode tree() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One parse with a grammar built for it.
KResult<Invocation> parse_invocation(std::vector<std::string> words, Grammar grammar);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_CLI_COMMAND_LINE_H_
