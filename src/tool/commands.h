// The tool's commands. Each takes its arguments as the user typed them and
// returns the JSON value the tool prints, or the error it reports. Commands
// on stored data use a HostSession (opening what they need on first use);
// the key-expression and data-info commands are pure.
//
// Thread-safety: commands on one HostSession run one at a time, on the
// thread that set the session up; the pure commands are safe anywhere.
#ifndef KAVEX_TOOL_COMMANDS_H_
#define KAVEX_TOOL_COMMANDS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "host/interface.h"
#include "tool/host_session.h"

namespace kavex::tool {

// A selector text "KEYEXPR[?PARAMETERS]". Fails with the key-expression
// error when KEYEXPR is not a valid key expression.
KResult<Selector> parse_selector(std::string_view text);

// The key expression of a text from outside (command line, shell, HTTP, an
// import file). Fails with the key-expression error, or when the text is not
// valid UTF-8.
KResult<OwnedKeyExpr> parse_key(std::string_view text);

struct PutArgs {
  std::string key;
  std::string value;
  std::optional<std::string> encoding;   // code or MIME type; default that of Value::make
  std::optional<std::string> suffix;
  std::optional<std::string> timestamp;  // TIME/ID; default none
};
// "Stored" or "Stale".
KResult<nlohmann::json> run_put(HostSession& session, const PutArgs& args);
// "Removed" or "Stale".
KResult<nlohmann::json> run_delete(HostSession& session, std::string_view key,
                                   const std::optional<std::string>& timestamp);
// The array of replies (see sample_to_json).
KResult<nlohmann::json> run_get(HostSession& session, std::string_view selector);
// The array of {"key", "timestamp"} of every storage.
KResult<nlohmann::json> run_list(HostSession& session);
// {"volume": ..., "storages": {...}}.
KResult<nlohmann::json> run_status(HostSession& session);
// Every data-info record of every storage (see inspect_database).
KResult<nlohmann::json> run_inspect(HostSession& session);
// {"checkpoint": DIR, "storages": {"<name>": "<path>"}}: one checkpoint per
// storage in DIR/<name>. Fails for a storage this session holds open.
KResult<nlohmann::json> run_checkpoint(HostSession& session, const std::filesystem::path& dir);

// One export record per stored value: {"key", "value_base64", "encoding",
// "timestamp"}; a key found in several storages appears once, newest first.
KResult<std::vector<nlohmann::json>> export_records(HostSession& session);
// Writes the records to `file` as JSON lines; gives {"exported": N, "file": ...}.
KResult<nlohmann::json> run_export_to_file(HostSession& session, const std::filesystem::path& file);
// Ingests the JSON lines of `file` as samples with their timestamps; gives
// {"stored": N, "stale": N, "failed": N}. Lines that fail are logged with
// their line number. With `progress`, draws a progress bar on stderr.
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

#endif  // KAVEX_TOOL_COMMANDS_H_
