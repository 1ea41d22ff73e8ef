// The tool's commands. Each takes its arguments as the user typed them and
// returns the JSON value the tool prints, or the error it reports. Commands
// on stored data use a HostSession (opening what they need on first use);
// the key-expression and data-info commands are pure.
//
// Thread-safety: commands on one HostSession run one at a time, on the
// thread that set the session up; the pure commands are safe anywhere.
#ifndef KAVEX_TOOL_COMMAND_COMMANDS_H_
#define KAVEX_TOOL_COMMAND_COMMANDS_H_

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "host/interface.h"
#include "tool/local/host_session.h"

namespace kavex::tool {

// A selector text "KEYEXPR[?PARAMETERS]". Fails with the key-expression
// error when KEYEXPR is not a valid key expression.
KResult<Selector> parse_selector(std::string_view text);

// The key expression of a text from outside (command line, shell, HTTP, an
// import file). Fails with the key-expression error, or when the text is not
// valid UTF-8.
KResult<OwnedKeyExpr> parse_key(std::string_view text);

// Writes a JSON array element by element as a command walks its results,
// or one JSON value per line. Nothing is kept after it is written.
class JsonArrayWriter {
 public:
  enum class Style {
    kOneLine,    // [a,b,...] on one line
    kMultiLine,  // "[", each element on a line of its own, "]"
    kLines,      // each element on a line of its own, no brackets
  };
  JsonArrayWriter(std::ostream& out, Style style) : out_(out), style_(style) {}

  void add(const nlohmann::json& element);
  // Ends the array and its line, and flushes.
  void finish();
  // Ends a line left open by a command that failed (its array unclosed, so
  // that the partial output does not read as a complete one), and flushes.
  void abandon();
  size_t count() const { return count_; }

 private:
  std::ostream& out_;
  Style style_;
  size_t count_ = 0;
};

// Refuses a key expression with wildcards where a single key is needed.
// Fails with "Key expression {} has wildcards: {what} needs a single key"
// followed by "; {hint}" when a hint is given.
KResult<void> refuse_wildcards(keyexpr key, std::string_view what, std::string_view hint = "");

struct PutArgs {
  std::string key;
  std::string value;
  std::optional<std::string> encoding;   // code or MIME type; default that of Value::make
  std::optional<std::string> suffix;
  std::optional<std::string> timestamp;  // TIME/ID; default none
};
// The encoding a put with `args` stores: that of Value::make, with the
// code of --encoding and the text of --suffix when given.
KResult<Encoding> put_encoding(const PutArgs& args);
// "Stored" or "Stale". A key with wildcards is refused.
KResult<nlohmann::json> run_put(HostSession& session, const PutArgs& args);
// "Removed" or "Stale". A key with wildcards is refused.
KResult<nlohmann::json> run_delete(HostSession& session, std::string_view key,
                                   const std::optional<std::string>& timestamp);
// Deletes every stored key that `expr` matches, walking a query on it, with
// `stamp` if given, one deletion per distinct key; gives the number of keys
// whose deletion was applied. Memory grows with the number of matched keys.
// Fails with the first error of the query or of a deletion.
KResult<size_t> delete_matching(Runtime& runtime, StorageManager& manager, OwnedKeyExpr expr,
                                std::optional<Timestamp> stamp);
// Deletes every stored key that `expr` matches (with `timestamp` if given);
// gives {"deleted": N}, N the keys whose deletion was applied.
KResult<nlohmann::json> run_delete_matching(HostSession& session, std::string_view expr,
                                            const std::optional<std::string>& timestamp);
// Writes the replies (see sample_to_json) as they arrive. Fails with the
// query's error once the replies sent before it are written.
KResult<void> stream_get(HostSession& session, std::string_view selector, JsonArrayWriter& out);
// Writes {"key", "timestamp", "deleted", "storage"} of every storage's
// entries, storage by storage, as the storages walk them (see
// StreamedListing). Fails with a storage's error once the entries handed
// before it are written, leaving `out` abandoned.
KResult<void> stream_list(HostSession& session, JsonArrayWriter& out);
// The same for the storages open in `manager`.
KResult<void> write_entries(Runtime& runtime, StorageManager& manager, JsonArrayWriter& out);
// {"volume": ..., "storages": {...}}.
KResult<nlohmann::json> run_status(HostSession& session);
// Every data-info record of every storage (see inspect_database).
KResult<nlohmann::json> run_inspect(HostSession& session);
// {"checkpoint": DIR, "storages": {"<name>": "<path>"}}: one checkpoint per
// storage in DIR/<name>. Fails for a storage this session holds open.
KResult<nlohmann::json> run_checkpoint(HostSession& session, const std::filesystem::path& dir);

// {"compacted": {"<name>": {"path", "files_before", "files_after"}}}: every
// writable storage's database compacted in full (see compact_database); a
// read-only storage's is left alone ("skipped": "read-only"), and so is a
// storage whose database does not exist yet ("skipped": "no database"). Fails for a
// storage this session holds open, or as compact_database.
KResult<nlohmann::json> run_compact(HostSession& session);

// Calls `emit` with one export record per stored value, {"key",
// "value_base64", "encoding", "timestamp"}, as the storages are walked; a
// key found in several storages appears once, with its newest value. Fails
// with "Failed to read storage {} for the export" caused by the storage's
// error, or with the error of `emit`; gives the number of records.
KResult<size_t> for_each_export_record(HostSession& session,
                                       const std::function<KResult<void>(const nlohmann::json&)>& emit);
// Writes the records as JSON lines to `out`.
KResult<size_t> stream_export(HostSession& session, std::ostream& out);
// Writes the records to a temporary file beside `file` and renames it to
// `file` once complete; on failure `file` is left as it was. Gives
// {"exported": N, "file": ...}.
KResult<nlohmann::json> run_export_to_file(HostSession& session, const std::filesystem::path& file);
// Counts of an import.
struct IngestCounts {
  size_t stored = 0, stale = 0, failed = 0;
  void add(const IngestCounts& other);
};
// Samples read from an import file, each with its line number.
struct ImportBatch {
  std::vector<Sample> samples;
  std::vector<size_t> lines;
};
// Which of `lanes` lanes of an import carries `sample`: the same for every
// sample of a key, so that a lane that sends its samples in file order keeps
// each key's samples in file order.
size_t import_lane(const Sample& sample, size_t lanes);
// Starts ingesting a batch (each key's samples in order); the counts come
// when it is done. An error ends the import with it.
using IngestBatch = std::function<KResult<std::future<IngestCounts>>(ImportBatch)>;
// Reads the JSON lines of `file` (the records of export; blank lines
// skipped) into batches of samples, handing each to `ingest` in file order
// while the next batch is read: at most two batches are in flight. A line
// that is no record is logged with its line number and counted as failed.
// With `progress`, draws a progress bar on stderr (records, rate, bytes read
// of the file's size). Gives {"stored": N, "stale": N, "failed": N}; fails
// with "Failed to open {}: {}", "Failed to read {}: {}" or the error of
// `ingest`.
KResult<nlohmann::json> import_file(const std::filesystem::path& file, bool progress, const IngestBatch& ingest);
// Ingests the JSON lines of `file` as samples with their timestamps, read
// line by line with a bounded number of samples in flight (one at a time
// per key, in file order); gives {"stored": N, "stale": N, "failed": N}.
// Lines that fail are logged with their line number. With `progress`, draws
// a progress bar on stderr (records, rate, bytes read of the file's size).
KResult<nlohmann::json> run_import(HostSession& session, const std::filesystem::path& file, bool progress);

KResult<nlohmann::json> keyexpr_validate(std::string_view text);
KResult<nlohmann::json> keyexpr_canonize(std::string_view text);
KResult<nlohmann::json> keyexpr_intersects(std::string_view a, std::string_view b);
KResult<nlohmann::json> keyexpr_includes(std::string_view a, std::string_view b);
KResult<nlohmann::json> keyexpr_strip_prefix(std::string_view expr, std::string_view prefix);
KResult<nlohmann::json> keyexpr_join(std::string_view a, std::string_view b);

// {"timestamp", "deleted", "encoding"} of a record given in hexadecimal.
KResult<nlohmann::json> datainfo_decode(std::string_view hex);
struct DataInfoArgs {
  std::optional<std::string> encoding;  // default code 1, or 0 with `deleted`
  std::optional<std::string> suffix;
  std::string timestamp;
  bool deleted = false;
};
// The record's bytes in hexadecimal, as a JSON string.
KResult<nlohmann::json> datainfo_encode(const DataInfoArgs& args);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_COMMAND_COMMANDS_H_
