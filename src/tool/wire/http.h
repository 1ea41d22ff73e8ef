// The HTTP interface of `kavex-host serve`, stated once: the server
// (serve/), its client (remote/) and the browser page (serve/page/) take
// their paths, parameter names and encodings from here.
//
//   GET /               the page for a browser
//   GET /@status        the status record ("watchers": the watches
//                       running); with "degraded": {"<storage>":
//                       "<reason>"} when a storage refuses the writes it
//                       was configured to take (opened read-only on a
//                       full disk)
//   GET /@health        200 {"healthy": true, "storages": N} while every
//                       configured storage is open and none is degraded,
//                       else 503 with the reason
//   GET /@metrics       the service's figures in the Prometheus text format
//                       (serve/metrics.h)
//   GET /@list          every stored entry, as the list command gives them;
//                       ?keyexpr=EXPR only the keys it includes, ?limit=N
//                       a page in key order, ?after=KEY the keys after KEY
//                       (the next page), ?count {"count": N} instead
//   GET /<selector>     path = key expression, query string = the
//                       selector's parameters; the JSON array of replies
//   GET /<keyexpr>?watch  a stream of Server-Sent Events (text/event-stream)
//                       until the client leaves: first the comment
//                       ": watching", then for each sample the host routes
//                       to a key the expression includes, once a storage
//                       stored or removed it, an event "data: LINE" (LINE:
//                       the JSON of watch_event_json), and a comment line
//                       every kWatchHeartbeat while none comes. A watcher
//                       that falls kWatchQueueBytes behind gets
//                       "event: overflow" with data {"error": "<text>"} and
//                       its stream ends. A read: a read token will do
//   PUT /<key>          body = payload; the Content-Type gives the encoding,
//                       ?encoding=CODE|MIME and ?suffix=TEXT (as put's
//                       options) override it; optional ?timestamp=TIME/ID;
//                       answers "Stored" or "Stale"
//   GET /@export        every stored value as JSON lines, the records of the
//                       export file (export_records.h), streamed as the
//                       storages are walked
//   POST /@import       body = JSON lines of an export file, whole lines;
//                       ingested as a local import ingests them, in order,
//                       and answered {"stored", "stale", "failed",
//                       "failures": [{"line", "error"}]} (line: from 1 in
//                       this body), once every line is done. A client
//                       imports a file as consecutive POSTs on one connection
//                       (the next after the reply), which keeps each key's
//                       records in file order
//   POST /@checkpoint?dir=DIR
//                       a checkpoint of every storage, made while it runs,
//                       in DIR/<storage> on the service's machine (DIR
//                       absolute, new or empty); answered as the checkpoint
//                       command answers, {"checkpoint": DIR, "storages":
//                       {"<storage>": "<path>"}}, 400 for a DIR refused. A
//                       write: it takes a write token where tokens are asked
//   DELETE /<key>       optional ?timestamp=TIME/ID; "Removed" or "Stale"
//   DELETE /<expr>?match  deletes every stored key the expression matches;
//                       answers {"deleted": N}
//
// A request target (path and query) is at most kMaxTargetBytes long: room
// for the longest key (keys.h's kMaxKeyBytes) with every byte as %XX, and
// for the parameters beside it.
//
// A key travels as the request path: "/" and the key with every byte but
// letters, digits, "-._~" and the key-expression characters "/*$@:!,;=" as
// %XX; the server percent-decodes the path back to the same bytes. The
// parameters of PUT and DELETE come from the query string only (never from
// a body), form-urlencoded, and are decoded byte for byte: a value that is
// not UTF-8 reaches the same checks as on the command line. A selector's
// parameters are passed to the storages as their text.
//
// Every 4xx and 5xx reply is {"error": "<text>"}. The export, when it fails
// after part of it was sent, ends with a line {"error": "<text>"} (a record
// line never begins so: its members come in name order, `encoding` first)
// and the connection is cut. A JSON array reply that
// fails after part of it was sent ends with a line {"error": "<text>"} and
// no closing bracket, and the connection is cut (no final chunk), so that no
// client reads it as complete.
//
// Thread-safety: constants and pure functions; safe for concurrent use.
#ifndef KAVEX_TOOL_WIRE_HTTP_H_
#define KAVEX_TOOL_WIRE_HTTP_H_

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "protocol/types.h"
#include "tool/wire/export_records.h"
#include "tool/wire/keys.h"
#include "tool/wire/forms.h"

namespace kavex::tool::http {

inline constexpr std::string_view kPagePath = "/";
inline constexpr std::string_view kStatusPath = "/@status";
inline constexpr std::string_view kHealthPath = "/@health";
inline constexpr std::string_view kListPath = "/@list";
inline constexpr std::string_view kExportPath = "/@export";
inline constexpr std::string_view kImportPath = "/@import";
inline constexpr std::string_view kMetricsPath = "/@metrics";
inline constexpr std::string_view kCheckpointPath = "/@checkpoint";
// The read-only admin paths above (all but kImportPath and
// kCheckpointPath).
inline constexpr std::array<std::string_view, 5> kAdminPaths = {kStatusPath, kHealthPath, kListPath, kExportPath,
                                                                 kMetricsPath};
// The content type of the export's JSON lines.
inline constexpr std::string_view kJsonLinesType = "application/x-ndjson";

// The longest request target the service must take (longer may be 414):
// the path of the longest key with every byte as %XX, and 2 KiB of
// parameters.
inline constexpr size_t kMaxTargetBytes = 8 << 10;
static_assert(kMaxTargetBytes >= 1 + 3 * kMaxKeyBytes + (2 << 10) - 1, "the longest key fits in a target");

// The watch stream (see above): its parameter, content type, the longest
// quiet time between two writes, and how far a watcher may fall behind.
inline constexpr std::string_view kWatchParameter = "watch";
inline constexpr std::string_view kEventStreamType = "text/event-stream";
inline constexpr std::chrono::seconds kWatchHeartbeat{15};
inline constexpr size_t kWatchQueueBytes = size_t{4} << 20;
inline constexpr std::string_view kOverflowEvent = "overflow";

// The parameters of PUT and DELETE.
inline constexpr std::string_view kTimestampParameter = "timestamp";
inline constexpr std::string_view kEncodingParameter = "encoding";
inline constexpr std::string_view kSuffixParameter = "suffix";
inline constexpr std::string_view kMatchParameter = "match";
// The parameter of POST /@checkpoint: the target directory.
inline constexpr std::string_view kDirParameter = "dir";
// The parameters of GET /@list (the list command's KEYEXPR, --limit,
// --after and --count).
inline constexpr std::string_view kListKeyExprParameter = "keyexpr";
inline constexpr std::string_view kLimitParameter = "limit";
inline constexpr std::string_view kAfterParameter = "after";
inline constexpr std::string_view kCountParameter = "count";

// The bytes other than letters, digits and "-._~" that a key keeps as they
// are in its path.
inline constexpr std::string_view kPathKeptCharacters = "/*$@:!,;=";

// A key's text as a request path (see above).
std::string key_path(std::string_view key);
// A selector's parameter text made fit for a request target: bytes that
// cannot stand in a URL query (space, controls, non-ASCII, `"#<>\^`{|}`) as
// %XX, every other byte kept (the parameters are form-urlencoded text, in
// which %XX is the same byte).
std::string query_text(std::string_view parameters);
// A value as one form-urlencoded query component (every byte but letters,
// digits and "-._~" as %XX).
std::string query_component(std::string_view value);

// The reply of POST /@import for `counts` (with their failures), and back.
nlohmann::json import_reply(const IngestCounts& counts);
// Fails with "Invalid reply to an import: {}" on anything else.
KResult<IngestCounts> import_reply_counts(const nlohmann::json& reply);
// The first bytes of the export's error line.
inline constexpr std::string_view kErrorLinePrefix = "{\"error\":";

// The target of a GET of `selector` ("KEYEXPR[?PARAMETERS]", not checked).
std::string get_target(std::string_view selector);
// The target of a PUT of `key` with the encoding given whole (its code and
// its suffix, so the service stores exactly the encoding meant) and, when
// given, the timestamp text.
std::string put_target(std::string_view key, const Encoding& encoding, const std::optional<std::string>& timestamp);
// The Content-Type sent with such a PUT: informative only (the suffix, free
// text, stays out of the header): the known encoding's MIME type, or
// "application/octet-stream".
std::string put_content_type(const Encoding& encoding);
// The target of a DELETE of `key`, or with `match` of every stored key that
// `key` matches.
std::string delete_target(std::string_view key, const std::optional<std::string>& timestamp, bool match = false);

// The target of POST /@checkpoint into `dir`.
std::string checkpoint_target(std::string_view dir);

// The target of GET /@list with `args`.
std::string list_target(const ListArgs& args);
// The listing a GET /@list asks for with the raw query string `query`.
// Fails as query_parameter.
KResult<ListArgs> list_args_of(std::string_view query);

// The value of parameter `name` in the raw (undecoded) query string `query`,
// form-decoded byte for byte ("+" a space, %XX its byte, nothing replaced);
// nullopt when it does not occur. Fails with "Duplicated parameter `{}`
// detected." when it occurs more than once.
KResult<std::optional<std::string>> query_parameter(std::string_view query, std::string_view name);
// Whether parameter `name` occurs in `query`, with a value or without.
bool has_query_parameter(std::string_view query, std::string_view name);

}  // namespace kavex::tool::http

#endif  // KAVEX_TOOL_WIRE_HTTP_H_
