#include "tool/wire/http.h"

#include <fmt/format.h>

#include "core/text.h"

namespace kavex::tool::http {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

template <typename Keep>
std::string percent_encode(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "+" becomes a space, "%XX" its byte; a "%" not followed by two hex digits
// stays as it is. Nothing else is changed.
std::string form_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 && hex_digit_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Calls `each` with every name=value pair of `query`, both decoded.
template <typename Each>
void for_each_parameter(std::string_view query, Each each) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view part = query.substr(start, end - start);
    if (!part.empty()) {
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        each(form_decode(part), std::string());
      } else {
        each(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
}

}  // namespace

std::string key_path(std::string_view key) {
  return "/" + percent_encode(key, [](unsigned char c) {
           return is_unreserved(c) || kPathKeptCharacters.find(static_cast<char>(c)) != std::string_view::npos;
         });
}

std::string query_text(std::string_view parameters) {
  return percent_encode(parameters, [](unsigned char c) {
    return c > 0x20 && c < 0x7f && std::string_view("\"#<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
  });
}

std::string query_component(std::string_view value) { return percent_encode(value, is_unreserved); }

std::string get_target(std::string_view selector) {
  const auto question = selector.find('?');
  std::string target = key_path(selector.substr(0, question));
  if (question != std::string_view::npos) target += "?" + query_text(selector.substr(question + 1));
  return target;
}

std::string put_target(std::string_view key, const Encoding& encoding, const std::optional<std::string>& timestamp) {
  std::string target = key_path(key);
  char separator = '?';
  if (timestamp) {
    target += fmt::format("{}{}={}", separator, kTimestampParameter, query_component(*timestamp));
    separator = '&';
  }
  target += fmt::format("{}{}={}&{}={}", separator, kEncodingParameter, static_cast<int>(encoding.prefix),
                        kSuffixParameter, query_component(encoding.suffix));
  return target;
}

std::string put_content_type(const Encoding& encoding) {
  std::string mime(known_encoding_mime(encoding.prefix));
  return mime.empty() ? "application/octet-stream" : mime;
}

std::string delete_target(std::string_view key, const std::optional<std::string>& timestamp, bool match) {
  std::string target = key_path(key);
  char separator = '?';
  if (match) {
    target += fmt::format("{}{}", separator, kMatchParameter);
    separator = '&';
  }
  if (timestamp) target += fmt::format("{}{}={}", separator, kTimestampParameter, query_component(*timestamp));
  return target;
}

KResult<std::optional<std::string>> query_parameter(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  bool duplicated = false;
  for_each_parameter(query, [&](std::string key, std::string value) {
    if (key != name) return;
    if (found) duplicated = true;
    found = std::move(value);
  });
  if (duplicated) return KERROR("Duplicated parameter `{}` detected.", name);
  return found;
}

bool has_query_parameter(std::string_view query, std::string_view name) {
  bool found = false;
  for_each_parameter(query, [&](const std::string& key, const std::string&) { found = found || key == name; });
  return found;
}

}  // namespace kavex::tool::http
