/*
 * Converts samples, timestamps, encodings and list entries to JSON and text, and parses the same
 * forms back from JSON, command arguments and content types. Small strict readers at the top
 * (digits, integers, RFC 3339 dates) serve the public parsers, which report bad input as a KResult
 * error. The two views work on the JSON that the writers here produce, so a renamed member has to
 * change in both places. The only state that changes is one process-wide flag, which error_text
 * reads to choose its form.
 */
#include "tool/wire/forms.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "core/text.h"
#include "tool/wire/keys.h"

namespace kavex::tool {
namespace {

// A character's index is its digit value, used in both directions: 'A' is 0 and '/' is 63.
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_digit(char c) {
  const auto pos = kBase64Alphabet.find(c);
  // '=' is not in the alphabet and gives -1 too, so padding in the wrong place is refused by
  // base64_decode.
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12x" stops early, "+5" and " 5" do not start, and
  // 18446744073709551616 is out of range; all give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A non-negative JSON integer, whichever way the JSON library holds it.
std::optional<uint64_t> json_u64(const nlohmann::json& json) {
  if (json.is_number_unsigned()) return json.get<uint64_t>();
  // A value built from a signed C++ integer is held as signed even when it is positive, while a
  // parsed 5 is held as unsigned. A float such as 5.0 is refused.
  if (json.is_number_integer() && json.get<int64_t>() >= 0) return static_cast<uint64_t>(json.get<int64_t>());
  return std::nullopt;
}

// Reads `n` decimal digits at `pos`, advancing it.
std::optional<uint32_t> take_digits(std::string_view text, size_t& pos, size_t n) {
  // On failure `pos` stays where it was. `n` is at most 4 in the calls here, so the value cannot
  // overflow 32 bits.
  if (pos + n > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  pos += n;
  return value;
}

bool take_char(std::string_view text, size_t& pos, std::string_view allowed) {
  // `pos` moves only on a match, so a false result can also mean that an optional part, such as
  // the fraction, is absent.
  if (pos >= text.size() || allowed.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// Seconds and nanoseconds since the UNIX epoch of an RFC 3339 date-time
// (section 5.6, with "T" or "t" between date and time); nullopt for anything
// else, a time before the epoch, or one the 64-bit time cannot hold.
std::optional<std::pair<uint64_t, uint32_t>> parse_rfc3339(std::string_view text) {
  size_t pos = 0;
  const auto year = take_digits(text, pos, 4);
  if (!year || !take_char(text, pos, "-")) return std::nullopt;
  const auto month = take_digits(text, pos, 2);
  if (!month || !take_char(text, pos, "-")) return std::nullopt;
  const auto day = take_digits(text, pos, 2);
  if (!day || !take_char(text, pos, "Tt")) return std::nullopt;
  const auto hour = take_digits(text, pos, 2);
  if (!hour || !take_char(text, pos, ":")) return std::nullopt;
  const auto minute = take_digits(text, pos, 2);
  if (!minute || !take_char(text, pos, ":")) return std::nullopt;
  const auto second = take_digits(text, pos, 2);
  // Second 60, a leap second, is refused.
  if (!second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  uint32_t nanos = 0;
  if (take_char(text, pos, ".")) {
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is refused, not rounded; nine digits are at most 999,999,999, which fits 32
      // bits.
      if (++digits > 9) return std::nullopt;
      nanos = nanos * 10 + static_cast<uint32_t>(text[pos++] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" is read as 5 with one digit, then multiplied by ten
    // eight times to 500,000,000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (!take_char(text, pos, "Zz")) {
    // The sign has to be looked at before take_char moves past it.
    const bool east = pos < text.size() && text[pos] == '+';
    if (!take_char(text, pos, "+-")) return std::nullopt;
    const auto off_hour = take_digits(text, pos, 2);
    if (!off_hour || !take_char(text, pos, ":")) return std::nullopt;
    const auto off_minute = take_digits(text, pos, 2);
    if (!off_minute || *off_hour > 23 || *off_minute > 59) return std::nullopt;
    offset = (east ? 1 : -1) * (int64_t{*off_hour} * 3600 + int64_t{*off_minute} * 60);
  }
  // Text after the zone makes the whole form invalid.
  if (pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                                         std::chrono::day(*day)};
  // The digits alone allow month 13 or 30 February; the calendar check refuses them.
  if (!date.ok()) return std::nullopt;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // A zone east of UTC is ahead of it, so its offset is subtracted: 1970-01-02T01:00:00+02:00 is
  // 86400 + 3600 - 7200 = 82800. The sum is signed so that a time before the epoch shows as
  // negative.
  const int64_t secs = days * 86400 + int64_t{*hour} * 3600 + int64_t{*minute} * 60 + *second - offset;
  if (secs < 0 || secs > int64_t{UINT32_MAX}) return std::nullopt;
  return std::pair<uint64_t, uint32_t>(static_cast<uint64_t>(secs), nanos);
}

}  // namespace

std::string ntp64_to_rfc3339(NTP64 time) {
  const std::chrono::sys_days day{std::chrono::days(time.seconds() / 86400)};
  const std::chrono::year_month_day date{day};
  const uint32_t in_day = time.seconds() % 86400;
  // The fraction counts units of 2^-32 seconds: 0x80000000 gives 500,000,000 ns. The product stays
  // below 2^64, and rounding down keeps the result under one second, so nine digits are enough.
  const uint64_t nanos = (uint64_t{time.fraction()} * 1'000'000'000u) >> 32;
  // The letters are placeholders that `digits` overwrites by position; the separators stay as they
  // are.
  std::string text = "YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ";
  // Writes `value` as the `n` decimal digits that end at `end`.
  const auto digits = [&text](size_t end, uint64_t value, size_t n) {
    // Fills from the right, which pads with zeros: digits(7, 3, 2) writes "03" at indexes 5 and 6.
    for (size_t i = 0; i < n; ++i, value /= 10) text[end - 1 - i] = static_cast<char>('0' + value % 10);
  };
  digits(4, static_cast<uint64_t>(static_cast<int>(date.year())), 4);  // 1900 to 2106: four digits
  digits(7, static_cast<unsigned>(date.month()), 2);
  digits(10, static_cast<unsigned>(date.day()), 2);
  // For 3725 seconds into the day these three lines give 01, 02 and 05.
  digits(13, in_day / 3600, 2);
  digits(16, in_day / 60 % 60, 2);
  digits(19, in_day % 60, 2);
  digits(29, nanos, 9);
  return text;
}

nlohmann::json timestamp_to_json(const Timestamp& ts) {
  // "time" is the exact 64-bit value and the one timestamp_from_json reads back; "utc" is rounded
  // down to nanoseconds and serves the reader.
  return {{"time", ts.time.as_u64()}, {"id", ts.id.to_hex()}, {"utc", ntp64_to_rfc3339(ts.time)}};
}

nlohmann::json encoding_to_json(const Encoding& encoding) {
  // encoding_from_json reads back "prefix" and "suffix"; "mime" is there for display.
  return {{"prefix", static_cast<int>(encoding.prefix)},
          {"mime", std::string(known_encoding_mime(encoding.prefix))},
          {"suffix", encoding.suffix}};
}

nlohmann::json sample_to_json(const Sample& sample) {
  std::string joined;
  const std::string_view payload = sample.value.payload.view(joined);
  nlohmann::json out = nlohmann::json::object();
  out["key"] = std::string(sample.key_expr.as_str());
  out["value"] = utf8_lossy(payload);
  // The member appears only when "value" had to replace invalid bytes, so its presence tells
  // payload_of and reply_view that the text is not the real payload.
  if (!is_valid_utf8(payload)) out["value_base64"] = base64_encode(payload);
  out["encoding"] = encoding_to_json(sample.value.encoding);
  out["timestamp"] = sample.timestamp ? timestamp_to_json(*sample.timestamp) : nlohmann::json();
  return out;
}

// Builds the text directly, without a JSON tree in between. A member added to sample_to_json must
// be added here as well, at its place in the order by name.
std::string sample_json_text(const Sample& sample) {
  // sample_to_json's members in the order json_text writes them (by name).
  std::string joined;
  const std::string_view payload = sample.value.payload.view(joined);
  const bool valid = is_valid_utf8(payload);
  std::string out;
  // An estimate, not a limit: the string still grows when escapes need more room. An invalid
  // payload is written twice, as replaced text and as base64, hence the larger factor.
  out.reserve(160 + sample.key_expr.as_str().size() + sample.value.encoding.suffix.size() +
              payload.size() * (valid ? 1 : 3));
  out += R"({"encoding":{"mime":)";
  append_json_string(out, known_encoding_mime(sample.value.encoding.prefix));
  out += R"(,"prefix":)";
  out += std::to_string(static_cast<int>(sample.value.encoding.prefix));
  out += R"(,"suffix":)";
  append_json_string(out, sample.value.encoding.suffix);
  out += R"(},"key":)";
  append_json_string(out, sample.key_expr.as_str());
  out += R"(,"timestamp":)";
  if (sample.timestamp) {
    out += R"({"id":)";
    append_json_string(out, sample.timestamp->id.to_hex());
    out += R"(,"time":)";
    out += std::to_string(sample.timestamp->time.as_u64());
    out += R"(,"utc":)";
    append_json_string(out, ntp64_to_rfc3339(sample.timestamp->time));
    out += '}';
  } else {
    out += "null";
  }
  out += R"(,"value":)";
  if (valid) {
    append_json_string(out, payload);
  } else {
    append_json_string(out, utf8_lossy(payload));
    out += R"(,"value_base64":)";
    append_json_string(out, base64_encode(payload));
  }
  out += '}';
  return out;
}

nlohmann::json watch_event_json(const Sample& sample) {
  nlohmann::json out = sample_to_json(sample);
  out["deleted"] = sample.kind == SampleKind::Delete;
  return out;
}

nlohmann::json entry_to_json(const ListedEntry& entry, std::string_view storage) {
  return {{"key", std::string(entry.key.as_str())},
          {"timestamp", timestamp_to_json(entry.timestamp)},
          {"deleted", entry.deleted},
          {"storage", std::string(storage)}};
}

KResult<Timestamp> parse_timestamp(std::string_view text, NTP64 now) {
  // The last slash parts the time from the ID. Without one, `slash` is npos and substr gives the
  // whole text.
  const auto slash = text.rfind('/');
  const std::string_view time_text = text.substr(0, slash);
  // The ID used when the text names none. One that is given but does not parse leaves `id` empty,
  // and the whole timestamp is refused.
  std::optional<ID> id = ID::try_from(1);
  if (slash != std::string_view::npos) id = ID::try_from_hex(text.substr(slash + 1));
  std::optional<NTP64> time;
  if (time_text == "now") {
    // With an ID, "now/ab" joins the caller's current time with ID ab.
    time = now;
  } else if (auto since_epoch = parse_rfc3339(time_text)) {
    time = NTP64::from_unix_duration(since_epoch->first, since_epoch->second);
  } else if (slash != std::string_view::npos) {
    // The decimal form keeps its ID: a bare number is too easily a typo.
    if (auto raw = parse_u64(time_text)) time = NTP64(*raw);
  }
  if (!time || !id) return KERROR("Invalid timestamp {}: expected {}", quoted_form(text), kTimestampSyntax);
  return Timestamp{*time, *id};
}

KResult<Timestamp> parse_timestamp(std::string_view text) {
  // If the clock gives no time, a default NTP64 stands in, so that texts with an explicit time
  // still parse.
  return parse_timestamp(text, NTP64::now().value_or(NTP64()));
}

KResult<KnownEncoding> parse_known_encoding(std::string_view text) {
  // A number is looked up only as a code: one that is out of range goes straight to the error and
  // is not tried as a MIME type. Empty text is refused without a lookup.
  if (auto code = parse_u64(text)) {
    if (auto known = known_encoding_from_code(*code)) return *known;
  } else if (!text.empty()) {
    if (auto known = known_encoding_from_mime(text)) return *known;
  }
  return KERROR("Unknown encoding {}: expected a code from 0 to 20 or a known MIME type", quoted_form(text));
}

namespace {

std::string text_member(const nlohmann::json& element, const char* name) {
  const auto found = element.find(name);
  // A missing member and one that is not a string both give an empty string, so the views can draw
  // a malformed element without an exception.
  return found != element.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The payload's bytes of a reply: from "value_base64" when it is there.
std::string payload_of(const nlohmann::json& reply) {
  if (reply.contains("value_base64")) {
    auto bytes = base64_decode(text_member(reply, "value_base64"));
    // Base64 that does not decode is passed over, and the text of "value" is used in its place.
    if (bytes.ok()) return std::move(bytes).value();
  }
  return text_member(reply, "value");
}

std::string utc_of(const nlohmann::json& element) {
  const auto found = element.find("timestamp");
  return found != element.end() && found->is_object() ? text_member(*found, "utc") : std::string();
}

}  // namespace

const ElementView& reply_view() {
  // Built on the first call and shared by later ones; the language makes this initialisation safe
  // between threads.
  static const ElementView kView{
      .columns = {{"KEY", [](const nlohmann::json& e) { return cell_text(text_member(e, "key")); }},
                  {"VALUE",
                   [](const nlohmann::json& e) {
                     if (!e.contains("value_base64")) return cell_text(text_member(e, "value"));
                     // The size is that of the decoded bytes, not of the base64 text.
                     return fmt::format("({} bytes, not UTF-8)", payload_of(e).size());
                   }},
                  {"ENCODING",
                   [](const nlohmann::json& e) {
                     const auto found = e.find("encoding");
                     if (found == e.end() || !found->is_object()) return std::string();
                     return cell_text(text_member(*found, "mime") + text_member(*found, "suffix"));
                   }},
                  {"TIMESTAMP", utc_of}},
      .bare = payload_of,
  };
  return kView;
}

const ElementView& entry_view() {
  static const ElementView kView{
      .columns = {{"KEY", [](const nlohmann::json& e) { return cell_text(text_member(e, "key")); }},
                  {"TIMESTAMP", utc_of},
                  {"DELETED",
                   [](const nlohmann::json& e) {
                     // A missing member counts as not deleted.
                     return std::string(e.value("deleted", false) ? "deleted" : "");
                   }},
                  {"STORAGE", [](const nlohmann::json& e) { return cell_text(text_member(e, "storage")); }}},
      .bare = [](const nlohmann::json& e) { return text_member(e, "key"); },
  };
  return kView;
}

bool ListFilter::accepts(keyexpr key) const {
  // `after` is exclusive and compared byte by byte, so the last key of one page can be given as
  // the start of the next. `limit` and `count` play no part here; the caller has to apply them.
  if (after && key.as_str() <= std::string_view(*after)) return false;
  return !key_expr || key_expr->as_keyexpr().includes(key);
}

KResult<ListFilter> parse_list_args(const ListArgs& args) {
  ListFilter filter{.key_expr = std::nullopt, .limit = std::nullopt, .after = args.after, .count = args.count};
  // The key expression is checked here, whereas `after` is taken over as it stands.
  if (args.key_expr) filter.key_expr = KTRY(parse_key(*args.key_expr));
  if (args.limit) {
    const auto limit = parse_u64(*args.limit);
    // parse_u64 gives nullopt for a sign, a fraction or trailing text, and 0 is refused on its
    // own.
    if (!limit || *limit == 0) {
      return KERROR("Invalid limit {}: expected a whole number of at least 1", quoted_form(*args.limit));
    }
    filter.limit = static_cast<size_t>(*limit);
  }
  return filter;
}

KResult<Encoding> put_encoding(const PutArgs& args) {
  // Starts from the encoding of a new Value, so a suffix given alone is added to the default
  // prefix.
  Encoding encoding = Value::make(KBuf()).encoding;
  if (args.encoding) encoding.prefix = KTRY(parse_known_encoding(*args.encoding));
  if (args.suffix) encoding.suffix = *args.suffix;
  return encoding;
}

Encoding encoding_from_content_type(std::string_view content_type) {
  // The full text is tried first, so a known type that itself holds a parameter is matched whole.
  if (auto known = known_encoding_from_mime(content_type)) return Encoding{*known, {}};
  const auto semicolon = content_type.find(';');
  if (semicolon != std::string_view::npos) {
    std::string_view mime = content_type.substr(0, semicolon);
    while (!mime.empty() && mime.back() == ' ') mime.remove_suffix(1);
    if (auto known = known_encoding_from_mime(mime); known && *known != KnownEncoding::Empty) {
      // The semicolon stays in the suffix so that content_type_of can simply join the two parts.
      // Where "text/plain" is known, "text/plain; charset=x" is split into it and "; charset=x".
      return Encoding{*known, std::string(content_type.substr(semicolon))};
    }
  }
  // An unknown type is kept whole as the suffix, so no information is lost.
  return Encoding{KnownEncoding::Empty, std::string(content_type)};
}

std::string content_type_of(const Encoding& encoding) {
  return std::string(known_encoding_mime(encoding.prefix)) + encoding.suffix;
}

KResult<Encoding> encoding_from_json(const nlohmann::json& json) {
  // The order of the tests matters: operator[] on a const object requires that the member exists.
  const auto prefix = json.is_object() && json.contains("prefix") ? json_u64(json["prefix"]) : std::nullopt;
  if (prefix) {
    auto known = known_encoding_from_code(*prefix);
    // The default is a JSON value, so a suffix of another type comes back as it is and fails the
    // is_string test instead of throwing. A missing suffix is empty.
    const auto suffix = json.value("suffix", nlohmann::json(""));
    if (known && suffix.is_string()) return Encoding{*known, suffix.get<std::string>()};
  }
  return KERROR("Invalid encoding {}", json.dump());
}

KResult<Timestamp> timestamp_from_json(const nlohmann::json& json) {
  // "utc" is not read, so a record whose "utc" disagrees with its "time" follows "time".
  const auto time = json.is_object() && json.contains("time") ? json_u64(json["time"]) : std::nullopt;
  if (time && json.contains("id") && json["id"].is_string()) {
    if (auto id = ID::try_from_hex(json["id"].get<std::string>())) return Timestamp{NTP64(*time), *id};
  }
  return KERROR("Invalid timestamp {}", json.dump());
}

namespace {
std::atomic<bool> error_locations{false};
}  // namespace

// Relaxed order is enough because the flag guards no other data.
void show_error_locations(bool show) { error_locations.store(show, std::memory_order_relaxed); }

std::string error_text(const KError& error) {
  if (error_locations.load(std::memory_order_relaxed)) return error.to_string();
  std::string text = error.message();
  // Walks from the outermost error to its root cause, joining the messages as "a: b: c".
  for (const KError* cause = error.source(); cause != nullptr; cause = cause->source()) {
    text += ": ";
    text += cause->message();
  }
  return text;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // The exact length, as each started group of three bytes gives four characters: 5 bytes give (5
  // + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to uint8_t comes first because char may be signed, and a byte above 127 would
    // otherwise set the higher bits of `n`.
    const uint32_t n = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) | static_cast<uint8_t>(bytes[i + 2]);
    // Takes four 6-bit digits from the top: "Man" is 0x4D616E, digits 19, 22, 5, 46, hence "TWFu".
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(n >> shift) & 63];
  }
  const size_t rest = bytes.size() - i;
  // One or two bytes are left over; the missing bits are zero and '=' fills the group: "M" gives
  // "TQ==" and "Ma" gives "TWE=".
  if (rest > 0) {
    uint32_t n = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) n |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

KResult<std::string> base64_decode(std::string_view text) {
  // Text without its padding is refused; empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return KERROR("Invalid base64 text");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts in the last group only; an '=' in an earlier group fails as a digit.
    const size_t pad = !last ? 0 : (text[i + 3] == '=') + (text[i + 2] == '=');
    // Refuses a group such as "TQ=x", where the third character is padding and the fourth is not.
    if (pad == 1 && text[i + 2] == '=') return KERROR("Invalid base64 text");
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Padding stands for zero bits, which keeps the real digits in their places in `n`.
      const int d = j >= 4 - pad ? 0 : base64_digit(text[i + j]);
      if (d < 0) return KERROR("Invalid base64 text");
      n = (n << 6) | static_cast<uint32_t>(d);
    }
    // Each padding character drops one byte: "TQ==" makes n = 0x4D0000 and gives just 0x4D, "M".
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>(n >> 8);
    if (pad < 1) out += static_cast<char>(n);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast a negative char would index before the table.
    out += kDigits[static_cast<uint8_t>(c) >> 4];
    out += kDigits[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

KResult<std::string> hex_decode(std::string_view text) {
  std::string out;
  if (text.size() % 2 == 0) {
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
      const int hi = hex_digit_value(text[i]);
      const int lo = hex_digit_value(text[i + 1]);
      // Stopping early leaves `out` short, and the size test below turns that into the error: "4x"
      // gives 0 bytes where 1 is due. Empty text passes and gives no bytes.
      if (hi < 0 || lo < 0) break;
      out += static_cast<char>(hi * 16 + lo);
    }
    if (out.size() * 2 == text.size()) return out;
  }
  return KERROR("Invalid hexadecimal text {}", quoted_form(text));
}

}  // namespace kavex::tool
