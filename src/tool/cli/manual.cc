/*
 * Builds the manual page by appending roff to one string, in the order in which the page is read.
 * Words taken from the grammar are escaped before font changes and macros are put around them,
 * while the bodies of hand-written sections go in verbatim, being roff already. The tree is walked
 * recursively, and each command without commands below it gets its usage, help, arguments and
 * examples. The section parser stands apart and supplies the hand-written part.
 */
#include "tool/cli/manual.h"

#include <cctype>

#include <fmt/format.h>

namespace kavex::tool {
namespace {

std::string lower_first(std::string text) {
  // The cast matters: `std::tolower` is undefined for a negative `char`.
  if (!text.empty()) text.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(text.front())));
  return text;
}

// Used to keep --help out of every usage and argument list; `manual_page` writes its one entry by
// hand.
bool is_help(const GrammarNode::Word& option) { return option.name == "--help"; }

// A word of the usage or of an argument's title: a positional in italics, an
// option in bold with its value in italics.
std::string word_title(const GrammarNode::Word& word, bool option) {
  if (!option) return fmt::format("\\fI{}\\fR", roff_text(word.name));
  if (!word.takes_value) return fmt::format("\\fB{}\\fR", roff_text(word.name));
  return fmt::format("\\fB{}\\fR \\fI{}\\fR", roff_text(word.name), roff_text(word.value_name));
}

// The option names of a node, long forms only (a short one is shown beside
// its long one).
std::vector<const GrammarNode::Word*> long_options(const GrammarNode& node) {
  std::vector<const GrammarNode::Word*> options;
  for (const auto& option : node.options) {
    if (option.name.starts_with("--") && !is_help(option)) options.push_back(&option);
  }
  return options;
}

std::string short_form(const GrammarNode::Word& option) {
  return option.short_name.empty() ? "" : fmt::format("\\fB{}\\fR, ", roff_text(option.short_name));
}

void arguments_of(const GrammarNode& node, std::string& out) {
  for (const auto& positional : node.positionals) {
    if (positional.help.empty()) continue;  // named in the usage
    out += fmt::format(".TP\n{}\n{}\n", word_title(positional, false), roff_text(positional.help));
  }
  for (const auto* option : long_options(node)) {
    std::string help = option->help;
    // The choices, unless the help names each.
    std::string choices;
    // Starts true so that an option without choices adds nothing. One choice missing from the help
    // adds the whole list: "json" and "table" with the help "As json" give "As json (json,
    // table)". The test is for a substring, so "json" also counts as named by "jsonl".
    bool named = true;
    for (const auto& choice : option->choices) {
      choices += (choices.empty() ? "" : ", ") + choice;
      named = named && help.find(choice) != std::string::npos;
    }
    if (!named) help += " (" + choices + ")";
    out += fmt::format(".TP\n{}{}\n{}\n", short_form(*option), word_title(*option, true), roff_text(help));
  }
}

// The usage line: "kavex-host put KEY [VALUE] [--file FILE] ...".
std::string usage_of(const GrammarNode& node, const std::string& full_name) {
  std::string usage = fmt::format(".B kavex-host {}\n", roff_text(full_name));
  for (const auto& positional : node.positionals) {
    const std::string title = word_title(positional, false);
    // Each word stands on an input line of its own, and roff fills these into one usage line.
    usage += positional.required ? title + "\n" : "[" + title + "]\n";
  }
  for (const auto* option : long_options(node)) usage += fmt::format("[{}]\n", word_title(*option, true));
  return usage;
}

void command_sections(const GrammarNode& node, const std::string& prefix, std::string& out) {
  for (const auto& sub : node.commands) {
    const std::string full_name = prefix.empty() ? sub.name : prefix + " " + sub.name;
    // A command that only groups others gets no subsection: "keyexpr" just becomes the prefix of
    // "keyexpr join".
    if (!sub.commands.empty()) {
      command_sections(sub, full_name, out);
      continue;
    }
    out += fmt::format(".SS \"{}\"\n", roff_text(full_name));
    out += usage_of(sub, full_name);
    // The full stop is added here, so a help text that brought its own would end in two.
    out += fmt::format(".PP\n{}.\n", roff_text(sub.help));
    arguments_of(sub, out);
    if (!sub.examples.empty()) {
      out += ".PP\nExamples:\n.RS\n";
      for (const auto& example : sub.examples) {
        out += fmt::format(".TP\n\\fB{}\\fR\n{}\n", roff_text(example.command_line), roff_text(example.what));
      }
      out += ".RE\n";
    }
  }
}

}  // namespace

std::string roff_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out.push_back(c);
    }
  }
  // At the start of a line roff takes "." or "'" for a request; the zero-width "\&" in front
  // prevents that. Only the start of `text` is guarded, so pass one line at a time.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

KResult<std::vector<ManualSection>> parse_manual_sections(std::string_view text) {
  std::vector<ManualSection> sections;
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // "[]" is too short to be a title and counts as ordinary text. A body line wholly in brackets
    // starts a new section.
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      sections.push_back(ManualSection{std::string(line.substr(1, line.size() - 2)), ""});
      continue;
    }
    if (sections.empty()) {
      // Blank lines before the first title are dropped but still counted, so the error gives the
      // line's true number.
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      return KERROR("Line {}: text before the first [SECTION]", line_number);
    }
    // Every body line ends in a newline, even an unfinished last one, so the next macro starts on
    // its own line.
    sections.back().body += std::string(line) + "\n";
  }
  return sections;
}

std::string manual_page(const GrammarNode& program, std::string_view version,
                        const std::vector<ManualSection>& sections) {
  std::string out = fmt::format(
      ".TH KAVEX-HOST 1 \"\" \"kavex-host {}\" \"User Commands\"\n"
      ".SH NAME\nkavex-host \\- {}\n"
      ".SH SYNOPSIS\n.B kavex-host\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGUMENTS\\fR]\n",
      version, roff_text(lower_first(program.help)));
  for (const auto& section : sections) {
    if (section.title == "DESCRIPTION") out += ".SH DESCRIPTION\n" + section.body;
  }
  out += ".SH OPTIONS\nBefore the command:\n";
  arguments_of(program, out);
  out += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nThe usage, of the program or of the command it follows.\n";
  out += ".SH COMMANDS\n";
  command_sections(program, "", out);
  for (const auto& section : sections) {
    if (section.title != "DESCRIPTION") out += fmt::format(".SH {}\n{}", section.title, section.body);
  }
  return out;
}

}  // namespace kavex::tool
