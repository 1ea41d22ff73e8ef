/*
 * Carries out the tool's operations on stored data, key expressions and data-info records, and
 * gives nearly every result as JSON. Writes and queries turn their text into a Sample or Selector
 * first, then have the session's runtime run the StorageManager's operation. Inspect and
 * checkpoint bypass the manager and go to the database directories that the configuration names; a
 * checkpoint is refused while the session has its storages open. Export writes one JSON object per
 * line in the form import reads back. The first error ends an operation, except in import, which
 * counts a failed line and goes on.
 */
#include "tool/commands.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <unistd.h>

#include "core/logging.h"
#include "core/text.h"
#include "datainfo/datainfo.h"
#include "tool/database_access.h"
#include "tool/render.h"

namespace kavex::tool {

// Keys for put, delete, selectors and import all pass through here, so the UTF-8 rule holds for
// each of them. The error shows the text in its lossy form, since the message itself has to be
// printable.
KResult<OwnedKeyExpr> parse_key(std::string_view text) {
  // Key expressions are UTF-8 text: a key stored with other bytes would be
  // listed and replied under another name (with replacement characters).
  if (auto bad = utf8_check(text)) {
    return KERROR("Invalid Key Expr `{}`: key expressions must be valid UTF-8 ({})", utf8_lossy(text),
                  bad->to_string());
  }
  return OwnedKeyExpr::try_from(text);
}

namespace {

// Keeps "not given" apart from "malformed": absent text is a success holding nullopt, while text
// that does not parse is an error.
KResult<std::optional<Timestamp>> parse_optional_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::optional<Timestamp>();
  return std::optional<Timestamp>(KTRY(parse_timestamp(*text)));
}

// The common end of put and delete. The sample is consumed, and the outcome comes back as its name
// in a JSON string.
KResult<nlohmann::json> ingest(HostSession& session, Sample sample) {
  StorageManager* manager = KTRY(session.storages());
  const IngestOutcome outcome = KTRY(session.runtime().run(manager->ingest(std::move(sample))));
  return nlohmann::json(std::string(to_string(outcome)));
}

// The database directory of a storage: the volume's root joined with the
// storage's "dir" setting.
KResult<std::filesystem::path> database_path(const std::filesystem::path& root, const StorageConfig& config) {
  // The tests run from the outside in: contains and the index are used only once volume_cfg is
  // known to be an object, and get only once "dir" is known to be a string.
  if (!config.volume_cfg.is_object() || !config.volume_cfg.contains("dir") ||
      !config.volume_cfg["dir"].is_string()) {
    return KERROR("Storage {} has no string `dir` in its volume configuration", quoted_form(config.name));
  }
  return root / std::filesystem::path(config.volume_cfg["dir"].get<std::string>());
}

// A configuration that is no object, or has no "read_only" member, counts as writable.
bool is_read_only(const StorageConfig& config) {
  return config.volume_cfg.is_object() && config.volume_cfg.value("read_only", false) == true;
}

// A storage name used as a directory name must be one plain path component,
// so that a configuration cannot direct the copy outside DIR.
KResult<void> check_directory_name(std::string_view name) {
  // "." and ".." name directories that already exist, a slash would make several components
  // (`../other`), and a NUL would end the name early in system calls.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return KERROR("Storage name {} cannot be used as a directory name", quoted_form(name));
  }
  return ok_result();
}

// Turns one exported line into a Put sample. Each problem comes back as an error, so that
// run_import can count the line and continue.
KResult<Sample> sample_from_export_line(std::string_view line) {
  nlohmann::json record;
  // The JSON library reports bad syntax by throwing; it is caught here because the callers look at
  // results, not exceptions.
  try {
    record = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return KERROR("Invalid JSON: {}", e.what());
  }
  if (!record.is_object() || !record.contains("key") || !record["key"].is_string()) {
    return KERROR("Missing string member `key`");
  }
  std::string payload;
  // "value_base64" wins when both members are strings. Base64 lets a payload of arbitrary bytes
  // survive in JSON text; plain "value" is taken as it stands, for lines that carry readable text.
  if (record.contains("value_base64") && record["value_base64"].is_string()) {
    payload = KTRY(base64_decode(record["value_base64"].get<std::string>()));
  } else if (record.contains("value") && record["value"].is_string()) {
    payload = record["value"].get<std::string>();
  } else {
    return KERROR("Missing string member `value_base64`");
  }
  // Required here, though put accepts a value without one: an imported value keeps its own time
  // instead of gaining a new one.
  if (!record.contains("timestamp")) return KERROR("Missing member `timestamp`");
  const Timestamp timestamp = KTRY(timestamp_from_json(record["timestamp"]));
  Value value = Value::make(KBuf(std::move(payload)));
  // Without the member, the encoding that Value::make gave stays in place.
  if (record.contains("encoding")) value.encoding = KTRY(encoding_from_json(record["encoding"]));
  OwnedKeyExpr key = KTRY(parse_key(record["key"].get<std::string>()));
  return Sample{.key_expr = std::move(key),
                .value = std::move(value),
                .kind = SampleKind::Put,
                .timestamp = timestamp,
                .source_info = SourceInfo::empty()};
}

void draw_progress(size_t done, size_t total) {
  constexpr size_t kWidth = 30;
  // Integer division rounds down: 64 of 200 lines give 64 * 30 / 200 = 9 marks, and the resize
  // below pads them with 21 spaces. A total of 0 counts as complete, which also avoids dividing by
  // zero.
  const size_t filled = total == 0 ? kWidth : done * kWidth / total;
  std::string bar(filled, '#');
  bar.resize(kWidth, ' ');
  // The carriage return moves back to the start of the line, so each bar overwrites the one
  // before; a newline follows only when the count is complete. Without the flush below, a bar with
  // no newline could stay in a buffer.
  fmt::print(stderr, "\rimport [{}] {}/{}", bar, done, total);
  if (done == total) fmt::print(stderr, "\n");
  std::fflush(stderr);
}

// intersect and includes answer without an error path, so their callers check both operands here
// first.
KResult<void> check_both_valid(std::string_view a, std::string_view b) {
  KTRY(keyexpr::try_from(a));
  KTRY(keyexpr::try_from(b));
  return ok_result();
}

}  // namespace

// Splits at the first `?` only: `a/b?x=1?y` gives key `a/b` and parameters `x=1?y`.
KResult<Selector> parse_selector(std::string_view text) {
  const auto question = text.find('?');
  const std::string_view key = text.substr(0, question);
  // The case without a `?` must be tested: npos + 1 wraps to 0, and the whole text would be taken
  // as parameters. The key above needs no such test, as substr accepts npos as a length.
  std::string parameters = question == std::string_view::npos ? "" : std::string(text.substr(question + 1));
  OwnedKeyExpr key_expr = KTRY(parse_key(key));
  return Selector{std::move(key_expr), std::move(parameters)};
}

KResult<nlohmann::json> run_put(HostSession& session, const PutArgs& args) {
  Value value = Value::make(KBuf(args.value));
  // Prefix and suffix are replaced separately, so giving one option leaves the other part as
  // Value::make set it.
  if (args.encoding) value.encoding.prefix = KTRY(parse_known_encoding(*args.encoding));
  if (args.suffix) value.encoding.suffix = *args.suffix;
  // Each KTRY on a line of its own: g++ does not destroy the members built
  // so far when a statement expression returns from inside an initializer.
  OwnedKeyExpr key_expr = KTRY(parse_key(args.key));
  // Key, encoding and timestamp are all parsed before ingest asks the session for its storages, so
  // a mistyped argument fails without reaching them.
  const std::optional<Timestamp> stamp = KTRY(parse_optional_timestamp(args.timestamp));
  Sample sample{.key_expr = std::move(key_expr),
                .value = std::move(value),
                .kind = SampleKind::Put,
                .timestamp = stamp,
                .source_info = SourceInfo::empty()};
  return ingest(session, std::move(sample));
}

KResult<nlohmann::json> run_delete(HostSession& session, std::string_view key,
                                   const std::optional<std::string>& timestamp) {
  OwnedKeyExpr key_expr = KTRY(parse_key(key));
  const std::optional<Timestamp> stamp = KTRY(parse_optional_timestamp(timestamp));
  Sample sample{.key_expr = std::move(key_expr),
                .value = Value::make(KBuf()),
                .kind = SampleKind::Delete,
                .timestamp = stamp,
                .source_info = SourceInfo::empty()};
  // A deletion carries no content: the payload is empty, and the encoding that Value::make chose
  // is put back to a default-built one.
  sample.value.encoding = Encoding{};
  return ingest(session, std::move(sample));
}

KResult<nlohmann::json> run_get(HostSession& session, std::string_view selector_text) {
  // Parsed before the storages are asked for, so a bad selector is reported first.
  Selector selector = KTRY(parse_selector(selector_text));
  StorageManager* manager = KTRY(session.storages());
  const auto replies = KTRY(session.runtime().run(manager->query(std::move(selector))));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& reply : replies) out.push_back(sample_to_json(reply));
  return out;
}

KResult<nlohmann::json> run_list(HostSession& session) {
  StorageManager* manager = KTRY(session.storages());
  const auto entries = KTRY(session.runtime().run(manager->all_entries()));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : entries) out.push_back(entry_to_json(entry));
  return out;
}

KResult<nlohmann::json> run_status(HostSession& session) {
  StorageManager* manager = KTRY(session.storages());
  return manager->status();
}

KResult<nlohmann::json> run_inspect(HostSession& session) {
  const auto root = KTRY(session.root());
  const HostConfig* config = KTRY(session.config());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& storage : config->storages) {
    // Each call is handed the same array, so the records of all storages end up in one list, in
    // configuration order.
    KTRY(inspect_database(storage.name, KTRY(database_path(root, storage)), out));
  }
  return out;
}

KResult<nlohmann::json> run_checkpoint(HostSession& session, const std::filesystem::path& dir) {
  const auto root = KTRY(session.root());
  const HostConfig* config = KTRY(session.config());
  std::error_code ec;
  // A directory that already exists is not an error, and the error_code form reports a failure
  // instead of throwing.
  std::filesystem::create_directories(dir, ec);
  if (ec) return KERROR("Failed to create directory {}: {}", quoted_form(dir.string()), ec.message());
  nlohmann::json copies = nlohmann::json::object();
  for (const auto& storage : config->storages) {
    // Must come before the name is joined to `dir` below. The first error ends the loop, and
    // nothing here removes the copies already made for earlier storages.
    KTRY(check_directory_name(storage.name));
    const auto db_path = KTRY(database_path(root, storage));
    if (session.storages_open()) {
      return KERROR("Database {} is in use by this session's storage {}; make the checkpoint outside it",
                    quoted_form(db_path.string()), quoted_form(storage.name));
    }
    const auto target = dir / storage.name;
    KTRY(checkpoint_database(db_path, is_read_only(storage), target));
    copies[storage.name] = target.string();
  }
  return nlohmann::json{{"checkpoint", dir.string()}, {"storages", std::move(copies)}};
}

// Gives one record per key even when several storages hold the same key. `samples` keeps the
// chosen replies in the order their keys were first seen, and the map finds a key's slot in it.
KResult<std::vector<nlohmann::json>> export_records(HostSession& session) {
  StorageManager* manager = KTRY(session.storages());
  std::vector<Sample> samples;
  std::map<std::string, size_t, std::less<>> index_of_key;
  for (size_t i = 0; i < manager->storages().size(); ++i) {
    // Querying a storage with its own key expression and no parameters asks for everything it
    // covers.
    Selector selector{KeyExpr(manager->storages()[i].key_expr), ""};
    for (auto& reply : KTRY(session.runtime().run(manager->query_storage(i, std::move(selector))))) {
      const std::string key(reply.key_expr.as_str());
      const auto found = index_of_key.find(key);
      if (found == index_of_key.end()) {
        // The size before the push is the index the new sample gets, so these two lines must stay
        // in this order.
        index_of_key.emplace(key, samples.size());
        samples.push_back(std::move(reply));
      } else if (samples[found->second].timestamp < reply.timestamp) {
        // The later timestamp wins, in the same slot: if the first storage has a key at time 5 and
        // the second at time 7, the one record carries the second's value. Equal timestamps keep
        // the first reply.
        samples[found->second] = std::move(reply);
      }
    }
  }
  std::vector<nlohmann::json> records;
  records.reserve(samples.size());
  for (const auto& sample : samples) {
    records.push_back({{"key", std::string(sample.key_expr.as_str())},
                       {"value_base64", base64_encode(sample.value.payload.contiguous())},
                       {"encoding", encoding_to_json(sample.value.encoding)},
                       {"timestamp", sample.timestamp ? timestamp_to_json(*sample.timestamp) : nlohmann::json()}});
  }
  return records;
}

KResult<nlohmann::json> run_export_to_file(HostSession& session, const std::filesystem::path& file) {
  const auto records = KTRY(export_records(session));
  // Opening truncates the file, so it waits until the records are collected: a failed query leaves
  // an existing file as it was.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto& record : records) out << record.dump() << '\n';
  out.flush();
  // A stream that failed to open or to write stays failed and ignores later output, so this one
  // test after the flush covers the opening and each line.
  if (!out) return KERROR("Failed to write {}: {}", quoted_form(file.string()), std::strerror(errno));
  return nlohmann::json{{"exported", records.size()}, {"file", file.string()}};
}

// A bad line is logged and counted but does not stop the import, so the call succeeds even with
// failures and the caller must look at "failed".
KResult<nlohmann::json> run_import(HostSession& session, const std::filesystem::path& file, bool progress) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return KERROR("Failed to open {}: {}", quoted_form(file.string()), std::strerror(errno));
  std::vector<std::string> lines;
  // The lines are read up front because the progress bar needs their total. A missing file has
  // already been reported by then, before the storages are asked for.
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  StorageManager* manager = KTRY(session.storages());
  size_t stored = 0, stale = 0, failed = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Blank lines count as neither stored nor failed. The carriage return is in the set because
    // getline removes only the newline, so an empty line of a CRLF file still holds one.
    if (lines[i].find_first_not_of(" \t\r") == std::string::npos) continue;
    auto sample = sample_from_export_line(lines[i]);
    // A parse error is wrapped as an ingest result, so one branch below counts and logs both kinds
    // of failure.
    auto outcome = sample.ok() ? session.runtime().run(manager->ingest(std::move(sample).value()))
                               : KResult<IngestOutcome>(std::move(sample).error());
    if (!outcome.ok()) {
      ++failed;
      // i + 1 is the line's number in the file, since skipped blank lines keep their place in
      // `lines`.
      logger("kavex_host")->warn("{}:{}: {}", file.string(), i + 1, outcome.error().to_string());
    } else if (*outcome == IngestOutcome::Stale) {
      ++stale;
    } else {
      ++stored;
    }
    // Drawing every 64th line keeps the terminal from slowing the import: 200 non-blank lines draw
    // at 64, 128, 192 and 200.
    if (progress && (i % 64 == 63 || i + 1 == lines.size())) draw_progress(i + 1, lines.size());
  }
  return nlohmann::json{{"stored", stored}, {"stale", stale}, {"failed", failed}};
}

KResult<nlohmann::json> keyexpr_validate(std::string_view text) {
  KTRY(keyexpr::try_from(text));
  return nlohmann::json{{"ok", true}};
}

KResult<nlohmann::json> keyexpr_canonize(std::string_view text) {
  std::string canonical(text);
  canonize(canonical);
  return nlohmann::json(canonical);
}

KResult<nlohmann::json> keyexpr_intersects(std::string_view a, std::string_view b) {
  KTRY(check_both_valid(a, b));
  return nlohmann::json(intersect(a, b));
}

KResult<nlohmann::json> keyexpr_includes(std::string_view a, std::string_view b) {
  KTRY(check_both_valid(a, b));
  return nlohmann::json(includes(a, b));
}

KResult<nlohmann::json> keyexpr_strip_prefix(std::string_view expr, std::string_view prefix) {
  const keyexpr ke = KTRY(keyexpr::try_from(expr));
  const keyexpr p = KTRY(keyexpr::try_from(prefix));
  nlohmann::json out = nlohmann::json::array();
  // Each remainder is copied into a string of its own for the array; no remainder at all gives an
  // empty array.
  for (const keyexpr remainder : ke.strip_prefix(p)) out.push_back(std::string(remainder.as_str()));
  return out;
}

KResult<nlohmann::json> keyexpr_join(std::string_view a, std::string_view b) {
  const keyexpr ke = KTRY(keyexpr::try_from(a));
  const OwnedKeyExpr joined = KTRY(ke.join(b));
  return nlohmann::json(std::string(joined.as_str()));
}

KResult<nlohmann::json> datainfo_decode(std::string_view hex) {
  const std::string bytes = KTRY(hex_decode(hex));
  const DataInfo info = KTRY(decode_data_info(bytes));
  return nlohmann::json{{"timestamp", timestamp_to_json(info.timestamp)},
                        {"deleted", info.deleted},
                        {"encoding", encoding_to_json(info.encoding)}};
}

KResult<nlohmann::json> datainfo_encode(const DataInfoArgs& args) {
  // The default prefix depends on `deleted`, and the next line may replace it, so this order
  // matters: an explicit encoding holds for deletion markers as well.
  Encoding encoding{args.deleted ? KnownEncoding::Empty : KnownEncoding::AppOctetStream, args.suffix.value_or("")};
  if (args.encoding) encoding.prefix = KTRY(parse_known_encoding(*args.encoding));
  const Timestamp timestamp = KTRY(parse_timestamp(args.timestamp));
  const DataInfoRecord record = KTRY(encode_data_info(encoding, timestamp, args.deleted));
  return nlohmann::json(hex_encode(record.bytes()));
}

}  // namespace kavex::tool
