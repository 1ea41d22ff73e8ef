/*
 * Answers lookups on a parsed request head and decodes percent escapes. The accessors return views
 * into the head's own strings, so a view must not outlive the head or a change to it. path() and
 * query() split the raw target and leave escapes as sent; percent_decode() is a separate step that
 * builds a new string.
 */
#include "http/request.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace kavex::http {

std::optional<std::string_view> RequestHead::field(std::string_view name) const {
  for (const auto& [field_name, value] : fields) {
    if (field_name.size() == name.size() &&
        std::equal(name.begin(), name.end(), field_name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

std::string_view RequestHead::path() const {
  const std::string_view all = target;
  return all.substr(0, all.find('?'));
}

std::string_view RequestHead::query() const {
  const std::string_view all = target;
  const size_t question = all.find('?');
  return question == std::string_view::npos ? std::string_view() : all.substr(question + 1);
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%4" has size 2 and is rejected, while "%41" has size 3 and gives
    // 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace kavex::http
