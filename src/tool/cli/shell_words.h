// Splits one line of the interactive shell into words, quoted as a POSIX
// shell quotes them, so that a line typed at `sh` works here too:
//
//   - Words are separated by runs of spaces or tabs.
//   - A backslash outside quotes keeps the next character as it is (`\ `,
//     `\'`, `\"`, `\\`, `\#`).
//   - Single quotes keep every character up to the next single quote as it
//     is; a single quote cannot stand inside them ('it'\''s').
//   - Double quotes keep every character up to the next unescaped double
//     quote; inside them a backslash escapes only `$`, `` ` ``, `"` and `\`,
//     and stands for itself before any other character.
//   - `$'...'` (dollar-single quotes) takes the escapes \n \r \t \\ \' \"
//     \a \b \e \f \v and \xHH (one or two hexadecimal digits), so that any
//     byte can be typed.
//   - Quoted and unquoted parts next to each other form one word; '' and ""
//     are an empty word.
//   - A `#` that begins a word starts a comment up to the end of the line.
//
// Nothing is expanded: `$NAME`, `*`, `~` and back quotes outside the forms
// above stand for themselves.
//
// Thread-safety: pure function; safe for concurrent use.
#ifndef KAVEX_TOOL_CLI_SHELL_WORDS_H_
#define KAVEX_TOOL_CLI_SHELL_WORDS_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/kresult.h"

namespace kavex::tool {

// The words of `line`. Fails with "The single quote at column {} is not
// closed" (likewise "double quote", "$' quote"; columns count bytes from 1),
// with "A backslash ends the line: nothing follows it to escape", and with
// "Invalid escape sequence {}" (the sequence in quoted form) for an unknown
// escape inside $'...'.
KResult<std::vector<std::string>> split_words(std::string_view line);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_CLI_SHELL_WORDS_H_
