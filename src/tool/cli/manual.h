// The manual page of kavex-host, kavex-host(1), made from its grammar
// (command_line.h's GrammarNode, built from the command catalogue) at build
// time: NAME, SYNOPSIS, DESCRIPTION, OPTIONS, a COMMANDS section with a
// subsection per command (its usage, what it does, its arguments and its
// examples), then the sections written by hand (ENVIRONMENT, FILES, EXIT
// STATUS, ...).
//
// Thread-safety: pure functions.
#ifndef KAVEX_TOOL_CLI_MANUAL_H_
#define KAVEX_TOOL_CLI_MANUAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/kresult.h"
#include "tool/cli/command_line.h"

namespace kavex::tool {

// A section written by hand, in roff: its title ("FILES") and its body.
struct ManualSection {
  std::string title;
  std::string body;
};

// The sections of `text`: each starts at a line "[TITLE]" and runs to the
// next; DESCRIPTION goes after the SYNOPSIS, the others after the COMMANDS,
// in the order given. Fails with "Line {}: text before the first
// [SECTION]" for a line with text before any title.
KResult<std::vector<ManualSection>> parse_manual_sections(std::string_view text);

// The page, in roff (man macros), for version `version`.
std::string manual_page(const GrammarNode& program, std::string_view version,
                        const std::vector<ManualSection>& sections);

// `text` as roff prints it literally on a line of its own: backslashes and
// hyphens escaped, a leading "." or "'" guarded.
std::string roff_text(std::string_view text);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_CLI_MANUAL_H_
