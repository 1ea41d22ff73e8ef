// JSON renderings of the host's values for the tool's output, and the parsers
// of the textual forms a user types: timestamps as "TIME/ID" (TIME the 64-bit
// time in decimal, ID the source identifier in hexadecimal), as "now" or as an
// RFC 3339 time (each optionally followed by "/ID"), and encodings as a code
// from 0 to 20 or the MIME type of a known encoding.
//
// Timestamps render as {"time": N, "id": "hex", "utc": "RFC 3339"}: the exact
// 64-bit time and ID, and the time in UTC to the nanosecond for people.
//
// Encodings render as {"prefix": N, "mime": "...", "suffix": "..."}, where
// "mime" is the known encoding's MIME type (the names of protocol/types.h).
//
// Thread-safety: pure functions; safe for concurrent use.
#ifndef KAVEX_TOOL_WIRE_FORMS_H_
#define KAVEX_TOOL_WIRE_FORMS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "host/interface.h"
#include "protocol/types.h"
#include "tool/wire/json.h"

namespace kavex::tool {

// {"time": N, "id": "hex", "utc": "YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ"}.
nlohmann::json timestamp_to_json(const Timestamp& ts);
// The time in RFC 3339 form, UTC, with nine fraction digits (the fraction
// truncated to the nanosecond), e.g. "2026-12-20T11:13:40.123456789Z".
std::string ntp64_to_rfc3339(NTP64 time);
// {"prefix": N, "mime": "...", "suffix": "..."}.
nlohmann::json encoding_to_json(const Encoding& encoding);
// {"key", "value", ["value_base64",] "encoding", "timestamp"}: the value is
// the payload as text with invalid UTF-8 replaced; "value_base64" carries
// the exact bytes when they are not valid UTF-8. "timestamp" is null for a
// sample without one.
nlohmann::json sample_to_json(const Sample& sample);
// json_text(sample_to_json(sample)), written without building the JSON value
// (for the replies the service makes many times a second).
std::string sample_json_text(const Sample& sample);
// A sample a watch reports: sample_to_json's members and "deleted" (true for
// a removal).
nlohmann::json watch_event_json(const Sample& sample);
// {"key", "timestamp", "deleted", "storage"} of an entry of `storage`'s
// listing.
nlohmann::json entry_to_json(const ListedEntry& entry, std::string_view storage);
// How the replies of sample_to_json read as a table (KEY, VALUE, ENCODING,
// TIMESTAMP: a value that is not UTF-8 shown as its size, the time in UTC)
// and bare (the payload's bytes); and the entries of entry_to_json (KEY,
// TIMESTAMP, DELETED, STORAGE; bare: the key).
const ElementView& reply_view();
const ElementView& entry_view();

// A timestamp typed by a user, one of
//   TIME/ID     TIME the 64-bit time in decimal, ID the source ID in hex;
//   now[/ID]    `now` (the host clock);
//   RFC3339[/ID] e.g. 2026-12-20T11:13:40.5Z or 2026-12-20T12:13:40+01:00,
//               seconds 00 to 59, at most nine fraction digits, between the
//               epoch and 2106-02-07T06:28:15Z;
// ID defaults to 1 (as for a reception timestamp) where it may be left out.
// Fails with kTimestampSyntax in "Invalid timestamp {}: expected ...".
KResult<Timestamp> parse_timestamp(std::string_view text, NTP64 now);
// The same with the system clock as `now`.
KResult<Timestamp> parse_timestamp(std::string_view text);
// What parse_timestamp's error message says after "expected ".
inline constexpr std::string_view kTimestampSyntax =
    "TIME/ID (TIME a decimal 64-bit time, ID a non-zero hexadecimal source identifier of at most 32 digits), "
    "`now` or an RFC 3339 time such as 2026-12-20T11:13:40.5Z, the last two optionally followed by /ID";
// A known encoding from its code ("0" to "20") or its MIME type. Fails with
// "Unknown encoding {}: expected a code from 0 to 20 or a known MIME type".
KResult<KnownEncoding> parse_known_encoding(std::string_view text);
// A put as typed: the options of the put command, and what a PUT request
// carries.
struct PutArgs {
  std::string key;
  std::string value;
  std::optional<std::string> encoding;   // code or MIME type; default that of Value::make
  std::optional<std::string> suffix;
  std::optional<std::string> timestamp;  // a timestamp text (see parse_timestamp); default none
};
// The encoding a put with `args` stores: that of Value::make, with the code
// of `args.encoding` and the text of `args.suffix` when given. Fails as
// parse_known_encoding.
KResult<Encoding> put_encoding(const PutArgs& args);
// A listing as asked for: the options of the list command, and the query
// parameters of GET /@list (wire/http.h).
struct ListArgs {
  std::optional<std::string> key_expr;  // only the keys it includes
  std::optional<std::string> limit;    // at most N entries, in key order (decimal, at least 1)
  std::optional<std::string> after;    // only the keys after this text (byte order)
  bool count = false;                  // the number of entries instead of the entries
};
// A listing's arguments, checked.
struct ListFilter {
  std::optional<OwnedKeyExpr> key_expr;
  std::optional<size_t> limit;
  std::optional<std::string> after;
  bool count = false;
  // Whether an entry of `key` is listed (before the limit is applied).
  bool accepts(keyexpr key) const;
};
// Fails as parse_key on the key expression, and with "Invalid limit {}:
// expected a whole number of at least 1".
KResult<ListFilter> parse_list_args(const ListArgs& args);
// The encoding an HTTP Content-Type stands for: a known MIME type gives its
// code; a known MIME type followed by ";" parameters gives that code with
// the parameters (from the ";") as suffix; anything else gives code 0 with
// the whole text as suffix.
Encoding encoding_from_content_type(std::string_view content_type);
// The inverse of encoding_from_content_type: the MIME type and the suffix.
std::string content_type_of(const Encoding& encoding);
// An encoding read back from encoding_to_json's form; fails with
// "Invalid encoding {}" on anything else.
KResult<Encoding> encoding_from_json(const nlohmann::json& json);
// A timestamp read back from timestamp_to_json's form; fails with
// "Invalid timestamp {}" on anything else.
KResult<Timestamp> timestamp_from_json(const nlohmann::json& json);

// An error as shown to a user: its message, then ": " and its cause's text,
// down the chain; with source locations (the error's full text form) only
// after show_error_locations(true).
std::string error_text(const KError& error);
// Whether error_text shows source locations (--verbose, or a debug log
// level); process-wide, false until set. Safe to call from any thread.
void show_error_locations(bool show);

// Standard base64 (RFC 4648, with padding).
std::string base64_encode(std::string_view bytes);
// Fails with "Invalid base64 text" on anything but standard padded base64.
KResult<std::string> base64_decode(std::string_view text);

// Lower-case hexadecimal of bytes, and back (fails with "Invalid hexadecimal
// text {}" on an odd length or a non-hex digit).
std::string hex_encode(std::string_view bytes);
KResult<std::string> hex_decode(std::string_view text);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_WIRE_FORMS_H_
