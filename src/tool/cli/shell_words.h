// Splits one line of the interactive shell into words.
//
// Words are separated by runs of spaces or tabs. A double quote starts a
// quoted part that runs to the next unescaped double quote; inside it a
// backslash escapes the next character: \" \\ \n \r \t, and \xNN for any
// byte. Quoted and unquoted parts next to each other form one word, and ""
// is an empty word. Outside quotes every character but space, tab and the
// double quote stands for itself.
//
// Thread-safety: pure function; safe for concurrent use.
#ifndef KAVEX_TOOL_CLI_SHELL_WORDS_H_
#define KAVEX_TOOL_CLI_SHELL_WORDS_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/kresult.h"

namespace kavex::tool {

// The words of `line`. Fails with "Unterminated quoted word" when a quote
// is not closed, and with "Invalid escape sequence {}" (the sequence in
// quoted form) on an unknown or truncated escape.
KResult<std::vector<std::string>> split_words(std::string_view line);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_CLI_SHELL_WORDS_H_
