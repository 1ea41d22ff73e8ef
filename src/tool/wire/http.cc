/*
 * Builds request targets out of keys, selectors and command options, and reads query strings and
 * import replies back into values. Targets start from key_path or a fixed path, and the text added
 * to them passes through query_text or query_component. These three encoders share percent_encode
 * and differ only in the bytes they leave alone. The readers take the query string still encoded
 * and get its parameters from parse_parameters_exact. No state is kept between calls.
 */
#include "tool/wire/http.h"

#include <fmt/format.h>

#include "host/parameters.h"

namespace kavex::tool::http {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, not by character, so a two-byte UTF-8 letter such as é becomes %C3%A9. The
// percent sign gets no special treatment here: whether it is escaped depends on `keep`.
template <typename Keep>
std::string percent_encode(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The cast makes bytes from 0x80 up compare and print as 128 to 255 even where char is signed.
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// A percent sign in a key is encoded too, so the server's single decoding gives the key back: "a%b
// c" becomes "/a%25b%20c".
std::string key_path(std::string_view key) {
  return "/" + percent_encode(key, [](unsigned char c) {
           return is_unreserved(c) || kPathKeptCharacters.find(static_cast<char>(c)) != std::string_view::npos;
         });
}

std::string query_text(std::string_view parameters) {
  return percent_encode(parameters, [](unsigned char c) {
    // The percent sign is kept, because the text may already hold %XX: encoding it again would
    // turn %41 into %2541 and change the value. & and = stay as well, since they separate the
    // parameters.
    return c > 0x20 && c < 0x7f && std::string_view("\"#<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
  });
}

std::string query_component(std::string_view value) { return percent_encode(value, is_unreserved); }

nlohmann::json import_reply(const IngestCounts& counts) {
  nlohmann::json reply = counts_json(counts);
  // Created as an array so that an import without failures reports [] and not null.
  nlohmann::json failures = nlohmann::json::array();
  // Each inner pair begins with a string, so the JSON library builds an object from the list, not
  // an array of arrays.
  for (const auto& failure : counts.failures) failures.push_back({{"line", failure.line}, {"error", failure.error}});
  reply["failures"] = std::move(failures);
  return reply;
}

KResult<IngestCounts> import_reply_counts(const nlohmann::json& reply) {
  // at() throws when a member is missing or the reply is no object, and get() throws on a type it
  // cannot convert; the catch turns both into an error result, so no JSON exception leaves here.
  try {
    IngestCounts counts;
    counts.stored = reply.at("stored").get<size_t>();
    counts.stale = reply.at("stale").get<size_t>();
    counts.failed = reply.at("failed").get<size_t>();
    for (const auto& failure : reply.at("failures")) {
      counts.failures.push_back(
          ImportFailure{failure.at("line").get<size_t>(), failure.at("error").get<std::string>()});
    }
    return counts;
  } catch (const nlohmann::json::exception& e) {
    return KERROR("Invalid reply to an import: {}", e.what());
  }
}

std::string get_target(std::string_view selector) {
  const auto question = selector.find('?');
  std::string target = key_path(selector.substr(0, question));
  if (question != std::string_view::npos) target += "?" + query_text(selector.substr(question + 1));
  return target;
}

std::string put_target(std::string_view key, const Encoding& encoding, const std::optional<std::string>& timestamp) {
  std::string target = key_path(key);
  // The first parameter written takes the question mark and the next ones &, so the separator must
  // change only after something was added.
  char separator = '?';
  if (timestamp) {
    target += fmt::format("{}{}={}", separator, kTimestampParameter, query_component(*timestamp));
    separator = '&';
  }
  // The suffix is sent even when it is empty: key "a" with code 0, no suffix and no timestamp
  // gives "/a?encoding=0&suffix=".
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
  // The match parameter is a bare name without "=", which has_query_parameter is enough to detect.
  if (match) {
    target += fmt::format("{}{}", separator, kMatchParameter);
    separator = '&';
  }
  if (timestamp) target += fmt::format("{}{}={}", separator, kTimestampParameter, query_component(*timestamp));
  return target;
}

std::string checkpoint_target(std::string_view dir) {
  return fmt::format("{}?{}={}", kCheckpointPath, kDirParameter, query_component(dir));
}

std::string list_target(const ListArgs& args) {
  std::string target(kListPath);
  char separator = '?';
  // Captures target and separator by reference, so an absent value changes neither and the first
  // one present gets the question mark. With only limit "10" and after "a/b" the result is
  // "/@list?limit=10&after=a%2Fb".
  const auto add = [&](std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    target += fmt::format("{}{}={}", separator, name, query_component(*value));
    separator = '&';
  };
  add(kListKeyExprParameter, args.key_expr);
  add(kLimitParameter, args.limit);
  add(kAfterParameter, args.after);
  if (args.count) target += fmt::format("{}{}", separator, kCountParameter);
  return target;
}

// The reverse of list_target. The limit stays text here and is not checked as a number; count is
// true whenever its name occurs, whatever value it carries.
KResult<ListArgs> list_args_of(std::string_view query) {
  ListArgs args;
  args.key_expr = KTRY(query_parameter(query, kListKeyExprParameter));
  args.limit = KTRY(query_parameter(query, kLimitParameter));
  args.after = KTRY(query_parameter(query, kAfterParameter));
  args.count = has_query_parameter(query, kCountParameter);
  return args;
}

KResult<std::optional<std::string>> query_parameter(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  bool duplicated = false;
  // The loop runs to the end instead of stopping at the first match, since only that reveals a
  // second one. After a duplicate, `found` holds the last value but is discarded for the error.
  for (auto& [key, value] : parse_parameters_exact(query)) {
    if (key != name) continue;
    if (found) duplicated = true;
    found = std::move(value);
  }
  if (duplicated) return KERROR("Duplicated parameter `{}` detected.", name);
  return found;
}

bool has_query_parameter(std::string_view query, std::string_view name) {
  for (const auto& [key, value] : parse_parameters_exact(query)) {
    if (key == name) return true;
  }
  return false;
}

}  // namespace kavex::tool::http
