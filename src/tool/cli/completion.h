// Completion of kavex-host's words, made from its grammar (command_line.h's
// GrammarNode, itself built from the command catalogue): the scripts that
// `kavex-host completion bash|zsh` prints, and the candidates the shell
// offers on Tab.
//
// Both walk the words before the cursor the same way: a command name goes
// down to that command, an option that takes a value skips its value, any
// other word is a positional argument. At the cursor they offer the
// commands below (or, for a word starting with "-", the options); after an
// option that takes a value, its choices (--output) or else file names; where
// a command wants a positional argument, file names (the scripts) or stored
// keys (the shell, for KEY, SELECTOR and KEYEXPR).
//
// Thread-safety: pure functions.
#ifndef KAVEX_TOOL_CLI_COMPLETION_H_
#define KAVEX_TOOL_CLI_COMPLETION_H_

#include <string>
#include <string_view>
#include <vector>

#include "tool/cli/command_line.h"

namespace kavex::tool {

// The completion script for `shell` ("bash" or "zsh") of the program's
// grammar `program`: bash's is read with `source <(kavex-host completion
// bash)` or installed in bash-completion's directory; zsh's with `source
// <(kavex-host completion zsh)` (after compinit) or installed as
// `_kavex-host` in a directory of $fpath. REQUIRES: shell is "bash" or "zsh".
std::string completion_script(const GrammarNode& program, std::string_view shell);

// What may stand at the cursor after `before` (the complete words of the
// line before the word being typed, without the program name) whose typed
// part is `typed`.
struct CompletionPlace {
  std::vector<std::string> words;  // the commands or options that begin with `typed`
  bool keys = false;               // a KEY, SELECTOR or KEYEXPR argument: stored keys fit
  bool files = false;              // an option's value or a positional argument: file names fit
};
CompletionPlace completion_place(const GrammarNode& root, const std::vector<std::string>& before,
                                 std::string_view typed);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_CLI_COMPLETION_H_
