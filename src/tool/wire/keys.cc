/*
 * Checks key expressions and selectors that arrive as text, and refuses wildcards where a single
 * key is needed. parse_selector sends its key part through parse_key, so both apply the same
 * limits and messages.
 */
#include "tool/wire/keys.h"

#include <string>

#include <fmt/format.h>

#include "core/text.h"

namespace kavex::tool {

KResult<OwnedKeyExpr> parse_key(std::string_view text) {
  // Checked first, so an oversized text is reported by its size and not echoed in the message.
  // Exactly 2048 bytes still pass.
  if (text.size() > kMaxKeyBytes) {
    return KERROR("Invalid Key Expr of {} bytes: key expressions are at most {} bytes long", text.size(),
                  kMaxKeyBytes);
  }
  // Key expressions are UTF-8 text: a key stored with other bytes would be
  // listed and replied under another name (with replacement characters).
  if (auto bad = utf8_check(text)) {
    return KERROR("Invalid Key Expr `{}`: key expressions must be valid UTF-8 ({})", utf8_lossy(text),
                  bad->to_string());
  }
  return OwnedKeyExpr::try_from(text);
}

KResult<Selector> parse_selector(std::string_view text) {
  const auto question = text.find('?');
  const std::string_view key = text.substr(0, question);
  std::string parameters = question == std::string_view::npos ? "" : std::string(text.substr(question + 1));
  OwnedKeyExpr key_expr = KTRY(parse_key(key));
  return Selector{std::move(key_expr), std::move(parameters)};
}

KResult<void> refuse_wildcards(keyexpr key, std::string_view what, std::string_view hint) {
  if (!key.is_wild()) return ok_result();
  return KError::bare(fmt::format("Key expression {} has wildcards: {} needs a single key{}{}", key.as_str(), what,
                                  hint.empty() ? "" : "; ", hint));
}

}  // namespace kavex::tool
