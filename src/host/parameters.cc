/*
 * Text is cut at each "&" and then at the first "=", and only then are the pieces decoded, so an
 * encoded "%26" or "%3D" lands inside a name or value and never splits one. parse_parameters
 * repairs UTF-8 on top of the exact pairs. unique_parameter searches those repaired pairs.
 */
#include "host/parameters.h"

#include "core/text.h"

namespace kavex {
namespace {

// "+" becomes a space, "%XX" its byte; a "%" not followed by two hex digits
// stays as it is.
std::string form_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 && hex_digit_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2])));
      // With the loop's own step this passes all three bytes of "%41", which gave 4 * 16 + 1 = 65,
      // "A".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_parameters_exact(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(part), std::string());
      } else {
        out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
      }
    }
    // After the last part `end` is text.size(), so `start` goes one past it and the loop ends.
    start = end + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_parameters(std::string_view text) {
  auto pairs = parse_parameters_exact(text);
  for (auto& [name, value] : pairs) {
    name = utf8_lossy(name);
    value = utf8_lossy(value);
  }
  return pairs;
}

KResult<std::optional<std::string>> unique_parameter(std::string_view text, std::string_view name) {
  std::optional<std::string> found;
  for (auto& [n, v] : parse_parameters(text)) {
    // Names are compared decoded, so "a=1&%61=2" holds `a` twice.
    if (n != name) continue;
    if (found) return KERROR("Duplicated parameter `{}` detected.", name);
    found = std::move(v);
  }
  return found;
}

}  // namespace kavex
