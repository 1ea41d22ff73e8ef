// Key expressions and selectors as they come from outside (the command line,
// a shell line, an HTTP request, an import file): checked the same way
// wherever they come from, so a bad key gets the same message everywhere.
//
// Thread-safety: pure functions; safe for concurrent use.
#ifndef KAVEX_TOOL_WIRE_KEYS_H_
#define KAVEX_TOOL_WIRE_KEYS_H_

#include <cstddef>
#include <string_view>

#include "core/kresult.h"
#include "host/interface.h"

namespace kavex::tool {

// The longest key expression the tool takes, in bytes, wherever it comes
// from: a command, a shell line, an import record or a request to the
// service. The service's URL budget (http.h) holds a key of this length in
// its path, so that every key stored with the tool is reachable through the
// service too.
inline constexpr size_t kMaxKeyBytes = 2 << 10;

// The key expression of `text`. Fails with "Invalid Key Expr of {} bytes:
// key expressions are at most 2048 bytes long" when it is longer than
// kMaxKeyBytes, "Invalid Key Expr `{}`: key expressions must be valid UTF-8
// ({})" when it is not valid UTF-8, else with the key-expression error.
KResult<OwnedKeyExpr> parse_key(std::string_view text);

// A selector text "KEYEXPR[?PARAMETERS]": the parameters kept as they are.
// Fails as parse_key on KEYEXPR.
KResult<Selector> parse_selector(std::string_view text);

// Refuses a key expression with wildcards where a single key is needed.
// Fails with "Key expression {} has wildcards: {what} needs a single key"
// followed by "; {hint}" when a hint is given (an error without source).
KResult<void> refuse_wildcards(keyexpr key, std::string_view what, std::string_view hint = "");

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_WIRE_KEYS_H_
