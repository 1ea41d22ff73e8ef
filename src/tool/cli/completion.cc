/*
 * Renders the grammar tree as a bash or zsh completion script and, separately, works out the
 * candidates for a line directly in C++. Both scripts are assembled from the same generated
 * pieces, which pass results on in shell variables: the walk leaves `node`, `valued` and `i`, and
 * the pieces after it read them, so their order matters. The C++ lookup makes the same walk on the
 * tree and also counts positional arguments, which the scripts don't.
 */
#include "tool/cli/completion.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kavex::tool {
namespace {

using PathedNodes = std::vector<std::pair<std::string, const GrammarNode*>>;

// The pointers put in `out` aim into the caller's tree, which must outlive them unchanged. The
// root's empty path gives "put" for its command, not "/put".
void walk(const GrammarNode& node, const std::string& path, PathedNodes& out) {
  out.emplace_back(path, &node);
  for (const auto& sub : node.commands) walk(sub, path.empty() ? sub.name : path + "/" + sub.name, out);
}

// Each node of the tree with its path ("keyexpr/join"; "" for the root),
// parents before children.
PathedNodes nodes_of(const GrammarNode& program) {
  PathedNodes nodes;
  walk(program, "", nodes);
  return nodes;
}

std::vector<std::string> command_names(const GrammarNode& node) {
  std::vector<std::string> names;
  for (const auto& sub : node.commands) names.push_back(sub.name);
  return names;
}

std::vector<std::string> option_names(const GrammarNode& node) {
  std::vector<std::string> names;
  for (const auto& option : node.options) names.push_back(option.name);
  return names;
}

// The shared walk of both scripts, in the syntax both shells read: the
// words of the shell's `array` from index `first` up to `cursor`; sets
// `node` (the command reached, as "keyexpr/join"), and `i` past `cursor` and
// `valued` (as "put:--timestamp") when the cursor stands on an option's
// value.
std::string walk_words(const GrammarNode& program, std::string_view array, std::string_view first,
                       std::string_view cursor) {
  const PathedNodes nodes = nodes_of(program);
  std::string out = fmt::format(
      "  local node=\"\" valued=\"\" i word\n"
      "  for ((i = {}; i < {}; i++)); do\n"
      "    word=\"${{{}[i]}}\"\n"
      "    case \"$node:$word\" in\n",
      first, cursor, array);
  std::vector<std::string> valued;
  for (const auto& [path, node] : nodes) {
    for (const auto& option : node->options) {
      if (option.takes_value) valued.push_back(fmt::format("\"{}:{}\"", path, option.name));
    }
  }
  // `valued` keeps the option whose value the cursor may stand on.
  if (!valued.empty()) out += fmt::format("      {}) valued=\"$node:$word\"; ((i++)) ;;\n", fmt::join(valued, "|"));
  for (const auto& [path, node] : nodes) {
    for (const auto& sub : node->commands) {
      // "keyexpr:join" matches only once `node` is "keyexpr". A word that fits no arm, such as a
      // positional argument, leaves `node` as it was.
      out += fmt::format("      \"{}:{}\") node=\"{}\" ;;\n", path, sub.name,
                         path.empty() ? sub.name : path + "/" + sub.name);
    }
  }
  out += "    esac\n  done\n";
  return out;
}

// `case "$valued" in` arms that set `commands` to the choices of each option
// that has some.
std::string choices_of_options(const GrammarNode& program) {
  const PathedNodes nodes = nodes_of(program);
  std::string out = "  local commands=\"\"\n  case \"$valued\" in\n";
  for (const auto& [path, node] : nodes) {
    for (const auto& option : node->options) {
      if (!option.choices.empty()) {
        // Both shells split this list on spaces, so a choice has to be a single word.
        out += fmt::format("    \"{}:{}\") commands=\"{}\" ;;\n", path, option.name, fmt::join(option.choices, " "));
      }
    }
  }
  out += "  esac\n";
  return out;
}

// `case "$node" in` arms that set `commands` and `options` for each node.
std::string words_of_nodes(const GrammarNode& program) {
  const PathedNodes nodes = nodes_of(program);
  std::string out = "  local commands=\"\" options=\"\"\n  case \"$node\" in\n";
  for (const auto& [path, node] : nodes) {
    out += fmt::format("    \"{}\") commands=\"{}\"; options=\"{}\" ;;\n", path, fmt::join(command_names(*node), " "),
                       fmt::join(option_names(*node), " "));
  }
  out += "  esac\n";
  return out;
}

std::string bash_script(const GrammarNode& program) {
  std::string out =
      "# bash completion for kavex-host (made by `kavex-host completion bash`):\n"
      "#   source <(kavex-host completion bash)\n"
      "_kavex_host() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += walk_words(program, "COMP_WORDS", "1", "COMP_CWORD");
  out +=
      "  COMPREPLY=()\n"
      "  # An option's value: its choices, else file names (complete -o default).\n"
      "  if ((i > COMP_CWORD)); then\n";
  // An option without choices leaves `commands` and so `COMPREPLY` empty, and `-o default` then
  // falls back to file names.
  out += choices_of_options(program);
  out +=
      "    COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
      "    return 0\n"
      "  fi\n";
  out += words_of_nodes(program);
  out +=
      "  local fitting=\"$commands\"\n"
      "  [[ \"$cur\" == -* ]] && fitting=\"$options\"\n"
      "  # Nothing fits (a positional argument): file names.\n"
      "  COMPREPLY=($(compgen -W \"$fitting\" -- \"$cur\"))\n"
      "  return 0\n"
      "}\n"
      "complete -o default -F _kavex_host kavex-host\n";
  return out;
}

std::string zsh_script(const GrammarNode& program) {
  std::string out =
      "#compdef kavex-host\n"
      "# zsh completion for kavex-host (made by `kavex-host completion zsh`): installed as\n"
      "# _kavex-host in a directory of $fpath, or read with source <(kavex-host completion zsh)\n"
      "# after compinit.\n"
      "_kavex_host() {\n"
      "  local cur=\"${words[CURRENT]}\"\n";
  // The program's name comes first in both arrays, but zsh counts from 1 and bash from 0, hence 2
  // here.
  out += walk_words(program, "words", "2", "CURRENT");
  out +=
      "  # An option's value: its choices, else file names.\n"
      "  if ((i > CURRENT)); then\n";
  out += choices_of_options(program);
  // zsh doesn't split an unquoted variable into words unless asked with `${=...}`. `compadd`
  // matches against the typed part itself.
  out +=
      "    if [[ -n \"$commands\" ]]; then compadd -- ${=commands}; else _files; fi\n"
      "    return\n"
      "  fi\n";
  out += words_of_nodes(program);
  // The last lines serve both ways of loading: autoloaded from $fpath, the file's body runs as the
  // function `_kavex-host` and must complete at once; when sourced, it only registers
  // `_kavex_host`.
  out +=
      "  local -a fitting\n"
      "  fitting=(${=commands})\n"
      "  [[ \"$cur\" == -* ]] && fitting=(${=options})\n"
      "  # Nothing fits (a positional argument): file names.\n"
      "  if ((${#fitting})); then compadd -- \"${fitting[@]}\"; else _files; fi\n"
      "}\n"
      "if [[ \"${funcstack[1]}\" == \"_kavex-host\" ]]; then\n"
      "  _kavex_host \"$@\"\n"
      "else\n"
      "  compdef _kavex_host kavex-host\n"
      "fi\n";
  return out;
}

}  // namespace

std::string completion_script(const GrammarNode& program, std::string_view shell) {
  return shell == "zsh" ? zsh_script(program) : bash_script(program);
}

CompletionPlace completion_place(const GrammarNode& root, const std::vector<std::string>& before,
                                 std::string_view typed) {
  const GrammarNode* node = &root;
  size_t positional = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    const std::string& word = before[i];
    if (word.starts_with("-")) {
      const auto* option = node->find_option(word);
      // `++i` steps over the value, and runs only for an option that takes one. After {"put",
      // "--timestamp"} it reaches 2, the size, so the cursor is on the value; with "now" added the
      // size is 3 and the walk goes on.
      if (option != nullptr && option->takes_value && ++i == before.size()) {
        CompletionPlace value{.words = {}, .keys = false, .files = option->choices.empty()};
        for (const auto& choice : option->choices) {
          if (choice.starts_with(typed)) value.words.push_back(choice);
        }
        return value;
      }
      continue;
    }
    if (const GrammarNode* sub = node->find(word)) {
      node = sub;
      // Positions are counted per command, so each step down starts again at 0.
      positional = 0;
      continue;
    }
    ++positional;
  }
  CompletionPlace place;
  const auto fitting = typed.starts_with("-") ? option_names(*node) : command_names(*node);
  for (const auto& word : fitting) {
    if (word.starts_with(typed)) place.words.push_back(word);
  }
  // After {"put", "a/b"} the count is 1 and the second positional is wanted; one more word makes
  // it 2, past the end, and nothing is offered.
  if (!typed.starts_with("-") && node->commands.empty() && positional < node->positionals.size()) {
    const auto& name = node->positionals[positional].name;
    // Decided by the argument's exact name: a key argument named otherwise in the grammar would be
    // completed with file names.
    place.keys = name == "KEY" || name == "SELECTOR" || name == "KEYEXPR";
    place.files = !place.keys;
  }
  return place;
}

}  // namespace kavex::tool
