/*
 * Carries out the commands in this process: puts, deletes and queries on the storages, maintenance
 * of their databases, export and import, and the pure key expression and data info commands. Puts,
 * deletes and gets parse their arguments before the storages are opened, so a bad one fails early.
 * Streamed queries share one pattern: read batches until next gives false, then ask outcome
 * whether that was the end or a failure. Inspect, checkpoint and compact work from the
 * configuration and do not open the storages themselves. The lines an export writes are the ones
 * an import reads back.
 */
#include "tool/command/commands.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <unistd.h>

#include "core/logging.h"
#include "core/text.h"
#include "datainfo/datainfo.h"
#include "rocksdb_backend/settings.h"
#include "tool/local/database_access.h"
#include "tool/wire/render.h"

namespace kavex::tool {

// Gives an owned key, or an error whose text can itself be printed, since the bad bytes are shown
// by utf8_lossy. Import lines come through here as well as command words, so both are held to one
// rule.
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

// No text is a success with an empty value; text that does not parse is an error and is not taken
// for a missing timestamp.
KResult<std::optional<Timestamp>> parse_optional_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::optional<Timestamp>();
  return std::optional<Timestamp>(KTRY(parse_timestamp(*text)));
}

// Blocks the calling thread until the ingest has ended, then gives its outcome as a JSON string.
// The storages are opened first if need be, and when that fails the sample is dropped.
KResult<nlohmann::json> ingest(HostSession& session, Sample sample) {
  StorageManager* manager = KTRY(session.storages());
  const IngestOutcome outcome = KTRY(run_on_this_thread(manager->ingest(std::move(sample))));
  return nlohmann::json(std::string(to_string(outcome)));
}

// The database directory of a storage and whether it is read-only, read as
// the plug-in reads them.
KResult<rocksdb_backend::Settings> database_settings(const std::filesystem::path& root,
                                                      const StorageConfig& config) {
  auto settings = rocksdb_backend::read_settings(root, config.volume_cfg);
  if (!settings.ok()) {
    return KERROR("Storage {}: {}", quoted_form(config.name), settings.error().message());
  }
  return settings;
}

// A storage name used as a directory name must be one plain path component,
// so that a configuration cannot direct the copy outside DIR.
KResult<void> check_directory_name(std::string_view name) {
  // Refuses names such as `..` or `a/b`, with which dir / name would lead elsewhere than one level
  // below dir. A zero byte is refused because system calls read a path only up to it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return KERROR("Storage name {} cannot be used as a directory name", quoted_form(name));
  }
  return ok_result();
}

// Turns one export line into a put. The key and the timestamp are required; the encoding may be
// left out and is then the one Value::make gives. The payload may come as `value_base64` or as
// plain text in `value`.
KResult<Sample> sample_from_export_line(std::string_view line) {
  nlohmann::json record;
  try {
    record = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return KERROR("Invalid JSON: {}", e.what());
  }
  if (!record.is_object() || !record.contains("key") || !record["key"].is_string()) {
    return KERROR("Missing string member `key`");
  }
  std::string payload;
  // value_base64 goes first: when it is a string but does not decode, the line fails, even if a
  // `value` is there too.
  if (record.contains("value_base64") && record["value_base64"].is_string()) {
    payload = KTRY(base64_decode(record["value_base64"].get<std::string>()));
  } else if (record.contains("value") && record["value"].is_string()) {
    payload = record["value"].get<std::string>();
  } else {
    return KERROR("Missing string member `value_base64`");
  }
  if (!record.contains("timestamp")) return KERROR("Missing member `timestamp`");
  const Timestamp timestamp = KTRY(timestamp_from_json(record["timestamp"]));
  Value value = Value::make(KBuf(std::move(payload)));
  if (record.contains("encoding")) value.encoding = KTRY(encoding_from_json(record["encoding"]));
  OwnedKeyExpr key = KTRY(parse_key(record["key"].get<std::string>()));
  return Sample{.key_expr = std::move(key),
                .value = std::move(value),
                .kind = SampleKind::Put,
                .timestamp = timestamp,
                .source_info = SourceInfo::empty()};
}

// A progress line on a terminal: records so far, their rate, and the bytes
// read of the file's size.
class ProgressBar {
 public:
  explicit ProgressBar(uint64_t total_bytes) : total_(total_bytes), start_(Clock::now()), last_(start_) {}

  // Redraws at most ten times a second, or always with `last`.
  void update(size_t records, uint64_t bytes, bool last = false) {
    const auto now = Clock::now();
    // last_ starts equal to start_, so an import that ends within 100 ms draws only its final
    // update.
    if (!last && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    constexpr size_t kWidth = 30;
    // With 50 of 200 bytes read, 50 * 30 / 200 gives 7 marks. bytes can pass the total, as one is
    // added per line for a line end that the last line may lack, so it is capped. A total of 0,
    // also used when the size is unknown, shows a full bar instead of dividing by zero.
    const size_t filled = total_ == 0 ? kWidth : static_cast<size_t>(std::min(bytes, total_) * kWidth / total_);
    std::string bar(filled, '#');
    bar.resize(kWidth, ' ');
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(records) / seconds : 0.0;
    fmt::print(stderr, "\rimport [{}] {} records, {:.0f}/s, {:.1f}/{:.1f} MB", bar, records, rate, bytes / 1e6,
               total_ / 1e6);
    if (last) fmt::print(stderr, "\n");
    std::fflush(stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  uint64_t total_;
  Clock::time_point start_, last_;
};

// How many lanes an import batch runs in. A key's samples all take one lane,
// in file order; the lanes run at once, so several samples wait for a
// storage together and it writes them in one batch.
constexpr size_t kImportLanes = 32;

// An import batch being ingested: its samples, the failure of each, and the
// lanes still running. The last lane to end logs the failures in line order
// and hands the counts over.
struct BatchInFlight {
  BatchInFlight(StorageManager* m, ImportBatch b, const std::string* f, std::promise<IngestCounts> d)
      : manager(m), batch(std::move(b)), file(f), failures(batch.samples.size()), done(std::move(d)) {}

  StorageManager* manager;
  ImportBatch batch;  // each sample is taken by its own lane
  const std::string* file;
  std::vector<std::optional<std::string>> failures;  // each written by its sample's lane
  std::atomic<size_t> stored{0};
  std::atomic<size_t> stale{0};
  std::atomic<size_t> lanes_running{0};
  std::promise<IngestCounts> done;
};

// Ingests the samples of `state` at `indices`, one after the other.
asio::awaitable<void> ingest_lane(std::shared_ptr<BatchInFlight> state, std::vector<size_t> indices) {
  size_t stored = 0;
  size_t stale = 0;
  // Awaiting each sample before the next keeps samples on one key in file order, as they share
  // this lane.
  for (const size_t i : indices) {
    auto outcome = co_await state->manager->ingest(std::move(state->batch.samples[i]));
    if (!outcome.ok()) {
      // A failed sample does not stop the lane. Its message waits in its own slot, which no other
      // lane touches, so no lock is needed.
      state->failures[i] = error_text(outcome.error());
    } else if (*outcome == IngestOutcome::Stale) {
      ++stale;
    } else {
      ++stored;
    }
  }
  state->stored += stored;
  state->stale += stale;
  // fetch_sub gives the value before the subtraction, so only the last lane sees 1. The counts
  // must be added above this line; added later, they could be missing from what the last lane
  // reports.
  if (state->lanes_running.fetch_sub(1) != 1) co_return;
  IngestCounts counts;
  counts.stored = state->stored.load();
  counts.stale = state->stale.load();
  for (size_t i = 0; i < state->failures.size(); ++i) {
    if (!state->failures[i]) continue;
    ++counts.failed;
    logger("kavex_host")->warn("{}:{}: {}", *state->file, state->batch.lines[i], *state->failures[i]);
  }
  // This wakes the thread waiting on the future, so nothing may use `file` after it: the name
  // belongs to the caller, which may then return.
  state->done.set_value(counts);
}

// Starts ingesting `batch` on `executor` in lanes; `done` receives the counts.
void start_batch(const asio::any_io_executor& executor, StorageManager* manager, ImportBatch batch,
                 const std::string* file, std::promise<IngestCounts> done) {
  std::vector<std::vector<size_t>> lanes(kImportLanes);
  for (size_t i = 0; i < batch.samples.size(); ++i) {
    lanes[import_lane(batch.samples[i], kImportLanes)].push_back(i);
  }
  // The batch is moved only now, as import_lane above still reads its keys. The shared pointer
  // keeps it alive until the last lane has ended.
  auto state = std::make_shared<BatchInFlight>(manager, std::move(batch), file, std::move(done));
  size_t running = 0;
  for (const auto& lane : lanes) running += lane.empty() ? 0 : 1;
  // The full count is set before the first spawn. A lane may end on another thread while the loop
  // below still runs, and with a count raised spawn by spawn it could take itself for the last.
  state->lanes_running = running;
  for (auto& lane : lanes) {
    if (lane.empty()) continue;
    asio::co_spawn(executor, ingest_lane(state, std::move(lane)), asio::detached);
  }
}

nlohmann::json export_record(const Sample& sample) {
  // The payload is written in base64 because it may hold any bytes, while a JSON string must be
  // text.
  return {{"key", std::string(sample.key_expr.as_str())},
          {"value_base64", base64_encode(sample.value.payload.contiguous())},
          {"encoding", encoding_to_json(sample.value.encoding)},
          {"timestamp", sample.timestamp ? timestamp_to_json(*sample.timestamp) : nlohmann::json()}};
}

// Whether storage `index`'s reply is the one to export for its key: no other
// storage holding the key has a newer value, nor an equally new one in an
// earlier storage.
KResult<bool> newest_copy(StorageManager& manager, size_t index, const Sample& reply) {
  const keyexpr key = reply.key_expr.as_keyexpr();
  for (const size_t other : manager.storages_including(key)) {
    if (other == index) continue;
    Selector selector{KeyExpr(OwnedKeyExpr::from_keyexpr(key)), ""};
    auto found = run_on_this_thread(manager.query_storage(other, std::move(selector)));
    if (!found.ok()) {
      return KERROR("Failed to read storage {} for the export", quoted_form(manager.storages()[other].name))
          .with_source(std::move(found).error());
    }
    const auto& copies = *found;
    for (const auto& copy : copies) {
      if (copy.key_expr.as_str() != key.as_str()) continue;
      // Ties go to the storage with the lower index, so one copy is exported and not two or none.
      // With equal copies in storages 0 and 2, the check for 2 finds 0 and gives false; the check
      // for 0 finds 2 and gives true.
      if (reply.timestamp < copy.timestamp || (reply.timestamp == copy.timestamp && other < index)) return false;
    }
  }
  return true;
}

std::string compact(const nlohmann::json& value) {
  // The -1 asks for a single line. The replace handler puts a replacement character for invalid
  // UTF-8, where dump would by default throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

KResult<void> check_both_valid(std::string_view a, std::string_view b) {
  KTRY(keyexpr::try_from(a));
  KTRY(keyexpr::try_from(b));
  return ok_result();
}

}  // namespace

KResult<Selector> parse_selector(std::string_view text) {
  // Splits at the first `?`: `a/b?x=1?y` gives the key `a/b` and the parameters `x=1?y`. Without
  // one, npos makes substr take the whole text as the key.
  const auto question = text.find('?');
  const std::string_view key = text.substr(0, question);
  std::string parameters = question == std::string_view::npos ? "" : std::string(text.substr(question + 1));
  OwnedKeyExpr key_expr = KTRY(parse_key(key));
  return Selector{std::move(key_expr), std::move(parameters)};
}

KResult<Encoding> put_encoding(const PutArgs& args) {
  // Starts from the encoding a plain value gets, so a suffix alone keeps the default prefix and an
  // encoding alone the default suffix.
  Encoding encoding = Value::make(KBuf()).encoding;
  if (args.encoding) encoding.prefix = KTRY(parse_known_encoding(*args.encoding));
  if (args.suffix) encoding.suffix = *args.suffix;
  return encoding;
}

KResult<nlohmann::json> run_put(HostSession& session, const PutArgs& args) {
  Value value = Value::make(KBuf(args.value));
  value.encoding = KTRY(put_encoding(args));
  // Each KTRY on a line of its own: g++ does not destroy the members built
  // so far when a statement expression returns from inside an initializer.
  OwnedKeyExpr key_expr = KTRY(parse_key(args.key));
  KTRY(refuse_wildcards(key_expr, "put"));
  const std::optional<Timestamp> stamp = KTRY(parse_optional_timestamp(args.timestamp));
  Sample sample{.key_expr = std::move(key_expr),
                .value = std::move(value),
                .kind = SampleKind::Put,
                .timestamp = stamp,
                .source_info = SourceInfo::empty()};
  return ingest(session, std::move(sample));
}

namespace {

Sample deletion(OwnedKeyExpr key, std::optional<Timestamp> stamp) {
  Sample sample{.key_expr = std::move(key),
                .value = Value::make(KBuf()),
                .kind = SampleKind::Delete,
                .timestamp = stamp,
                .source_info = SourceInfo::empty()};
  // Value::make sets the encoding of a plain value; a deletion carries a default-built Encoding
  // instead.
  sample.value.encoding = Encoding{};
  return sample;
}

}  // namespace

// The opening bracket waits for the first element. The elements 1 and 2 give `[1,2]` with
// kOneLine, each on its own line indented by two spaces between the brackets with kMultiLine, and
// two bare lines without brackets or commas with kLines.
void JsonArrayWriter::add(const nlohmann::json& element) {
  switch (style_) {
    case Style::kOneLine: out_ << (count_ == 0 ? "[" : ","); break;
    case Style::kMultiLine: out_ << (count_ == 0 ? "[\n  " : ",\n  "); break;
    case Style::kLines: break;
  }
  out_ << compact(element);
  if (style_ == Style::kLines) out_ << '\n';
  ++count_;
}

void JsonArrayWriter::finish() {
  switch (style_) {
    case Style::kOneLine: out_ << (count_ == 0 ? "[]\n" : "]\n"); break;
    case Style::kMultiLine: out_ << (count_ == 0 ? "[]\n" : "\n]\n"); break;
    case Style::kLines: break;
  }
  out_.flush();
}

// Ends the line that was begun but leaves out the closing bracket, so that a reader cannot take
// the part written for a whole array. With no element written there is no line to end.
void JsonArrayWriter::abandon() {
  if (style_ != Style::kLines && count_ > 0) out_ << '\n';
  out_.flush();
}

KResult<void> refuse_wildcards(keyexpr key, std::string_view what, std::string_view hint) {
  if (key.as_str().find('*') == std::string_view::npos) return ok_result();
  return KError::bare(fmt::format("Key expression {} has wildcards: {} needs a single key{}{}", key.as_str(), what,
                                  hint.empty() ? "" : "; ", hint));
}

KResult<nlohmann::json> run_delete(HostSession& session, std::string_view key,
                                   const std::optional<std::string>& timestamp) {
  OwnedKeyExpr key_expr = KTRY(parse_key(key));
  KTRY(refuse_wildcards(key_expr, "delete", "delete --match deletes every stored key it matches"));
  const std::optional<Timestamp> stamp = KTRY(parse_optional_timestamp(timestamp));
  return ingest(session, deletion(std::move(key_expr), stamp));
}

// Queries with `expr` and ingests one deletion for each distinct key replied, while the replies
// are still coming in. If a step fails, the error is given instead of the count, and the keys
// deleted before it stay deleted.
KResult<size_t> delete_matching(Runtime& runtime, StorageManager& manager, OwnedKeyExpr expr,
                                std::optional<Timestamp> stamp) {
  size_t deleted = 0;
  // A key that storages with overlapping key expressions both hold is
  // replied once by each; one deletion reaches every storage that takes it.
  std::unordered_set<std::string> done;
  StreamedQuery query(runtime, manager, Selector{KeyExpr(std::move(expr)), ""});
  for (std::vector<Sample> batch; query.next(batch);) {
    for (auto& reply : batch) {
      if (!done.emplace(reply.key_expr.as_str()).second) continue;
      const auto outcome = KTRY(run_on_this_thread(manager.ingest(deletion(reply.key_expr.owned(), stamp))));
      if (outcome == IngestOutcome::Removed) ++deleted;
    }
  }
  KTRY(query.outcome());
  return deleted;
}

KResult<nlohmann::json> run_delete_matching(HostSession& session, std::string_view expr,
                                            const std::optional<std::string>& timestamp) {
  OwnedKeyExpr key_expr = KTRY(parse_key(expr));
  const std::optional<Timestamp> stamp = KTRY(parse_optional_timestamp(timestamp));
  StorageManager* manager = KTRY(session.storages());
  const size_t deleted = KTRY(delete_matching(session.runtime(), *manager, std::move(key_expr), stamp));
  return nlohmann::json{{"deleted", deleted}};
}

KResult<void> stream_get(HostSession& session, std::string_view selector_text, JsonArrayWriter& out) {
  Selector selector = KTRY(parse_selector(selector_text));
  StorageManager* manager = KTRY(session.storages());
  StreamedQuery query(session.runtime(), *manager, std::move(selector));
  for (std::vector<Sample> batch; query.next(batch);) {
    for (const auto& reply : batch) out.add(sample_to_json(reply));
  }
  // Elements already written cannot be taken back, so on a failure the array is left open and the
  // error follows it.
  if (!query.outcome().ok()) {
    out.abandon();
    return query.outcome().error();
  }
  out.finish();
  return ok_result();
}

KResult<void> stream_list(HostSession& session, JsonArrayWriter& out) {
  StorageManager* manager = KTRY(session.storages());
  return write_entries(session.runtime(), *manager, out);
}

KResult<void> write_entries(Runtime& runtime, StorageManager& manager, JsonArrayWriter& out) {
  StreamedListing listing(runtime, manager);
  for (std::vector<ListedBatch> batches; listing.next(batches);) {
    for (const auto& batch : batches) {
      const std::string& storage = manager.storages()[batch.storage].name;
      for (const auto& entry : batch.entries) out.add(entry_to_json(entry, storage));
    }
  }
  if (!listing.outcome().ok()) {
    out.abandon();
    return listing.outcome().error();
  }
  out.finish();
  return ok_result();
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
    KTRY(inspect_database(storage.name, KTRY(database_settings(root, storage)).path, out));
  }
  return out;
}

KResult<nlohmann::json> run_checkpoint(HostSession& session, const std::filesystem::path& dir) {
  const auto root = KTRY(session.root());
  const HostConfig* config = KTRY(session.config());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return KERROR("Failed to create directory {}: {}", quoted_form(dir.string()), ec.message());
  nlohmann::json copies = nlohmann::json::object();
  // Storages are copied one after the other, so when one fails the copies made before it stay in
  // `dir`.
  for (const auto& storage : config->storages) {
    KTRY(check_directory_name(storage.name));
    const auto settings = KTRY(database_settings(root, storage));
    const auto& db_path = settings.path;
    if (session.storages_open()) {
      return KERROR("Database {} is in use by this session's storage {}; make the checkpoint outside it",
                    quoted_form(db_path.string()), quoted_form(storage.name));
    }
    const auto target = dir / storage.name;
    KTRY(checkpoint_database(db_path, settings.read_only, target));
    copies[storage.name] = target.string();
  }
  return nlohmann::json{{"checkpoint", dir.string()}, {"storages", std::move(copies)}};
}

KResult<nlohmann::json> run_compact(HostSession& session) {
  const auto root = KTRY(session.root());
  const HostConfig* config = KTRY(session.config());
  nlohmann::json compacted = nlohmann::json::object();
  for (const auto& storage : config->storages) {
    const auto settings = KTRY(database_settings(root, storage));
    if (session.storages_open()) {
      return KERROR("Database {} is in use by this session's storage {}; compact it outside the session",
                    quoted_form(settings.path.string()), quoted_form(storage.name));
    }
    if (settings.read_only) {
      compacted[storage.name] = {{"path", settings.path.string()}, {"skipped", "read-only"}};
      continue;
    }
    // A storage that never opened has nothing to compact (and opening it
    // here would leave a directory behind).
    std::error_code ec;
    // RocksDB keeps a file named CURRENT in a database directory, so without it there is no
    // database to compact.
    if (!std::filesystem::exists(settings.path / "CURRENT", ec)) {
      compacted[storage.name] = {{"path", settings.path.string()}, {"skipped", "no database"}};
      continue;
    }
    compacted[storage.name] = KTRY(compact_database(settings.path));
  }
  return nlohmann::json{{"compacted", std::move(compacted)}};
}

// Hands the records to `emit` storage by storage and gives how many it took. An error from `emit`
// ends the export at once, so the writers need only report their own failure.
KResult<size_t> for_each_export_record(HostSession& session,
                                       const std::function<KResult<void>(const nlohmann::json&)>& emit) {
  StorageManager* manager = KTRY(session.storages());
  size_t count = 0;
  for (size_t i = 0; i < manager->storages().size(); ++i) {
    const auto& storage = manager->storages()[i];
    // A storage intersects itself, so the count is 1 when it stands alone. Only when another
    // overlaps is newest_copy asked, which costs further queries for each record.
    const bool overlaps = manager->storages_intersecting(storage.key_expr.as_keyexpr()).size() > 1;
    StreamedQuery query(session.runtime(), *manager, Selector{KeyExpr(storage.key_expr), ""}, i);
    for (std::vector<Sample> batch; query.next(batch);) {
      for (const auto& reply : batch) {
        if (overlaps && !KTRY(newest_copy(*manager, i, reply))) continue;
        KTRY(emit(export_record(reply)));
        ++count;
      }
    }
    if (!query.outcome().ok()) {
      return KERROR("Failed to read storage {} for the export", quoted_form(storage.name))
          .with_source(query.outcome().error());
    }
  }
  return count;
}

KResult<size_t> stream_export(HostSession& session, std::ostream& out) {
  auto count = for_each_export_record(session, [&](const nlohmann::json& record) -> KResult<void> {
    out << compact(record) << '\n';
    if (!out) return KERROR("Failed to write the export");
    return ok_result();
  });
  out.flush();
  return count;
}

KResult<nlohmann::json> run_export_to_file(HostSession& session, const std::filesystem::path& file) {
  // The records go to a temporary file in the same directory, renamed over
  // `file` only once complete, so a failed export never harms an earlier one.
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp writes its chosen letters over the X's in place, so it needs the writable buffer, and
  // `temp` then names the real file. For `d/x.json` that is `d/.x.json.tmp-` followed by six
  // characters.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return KERROR("Failed to create a file beside {}: {}", quoted_form(file.string()), std::strerror(errno));
  std::FILE* out = ::fdopen(fd, "wb");
  auto written = for_each_export_record(session, [&](const nlohmann::json& record) -> KResult<void> {
    const std::string line = compact(record) + '\n';
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
      return KERROR("Failed to write {}: {}", quoted_form(temp), std::strerror(errno));
    }
    return ok_result();
  });
  // fflush moves the bytes from the stdio buffer to the system, and fsync from there to the disk;
  // in the other order fsync would miss what is still buffered. Both must be done before the
  // rename puts the file in place.
  if (written.ok() && (std::fflush(out) != 0 || ::fsync(fd) != 0)) {
    written = KERROR("Failed to write {}: {}", quoted_form(temp), std::strerror(errno));
  }
  std::fclose(out);
  // Both names are in one directory, so the rename replaces `file` in a single step.
  if (written.ok() && std::rename(temp.c_str(), file.c_str()) != 0) {
    written = KERROR("Failed to rename {} to {}: {}", quoted_form(temp), quoted_form(file.string()),
                     std::strerror(errno));
  }
  if (!written.ok()) {
    std::remove(temp.c_str());
    return std::move(written).error();
  }
  return nlohmann::json{{"exported", *written}, {"file", file.string()}};
}

// Equal keys give equal hashes and so the same lane. Hashes may differ between runs of the
// program, so the number must not be stored. `lanes` must not be 0.
size_t import_lane(const Sample& sample, size_t lanes) {
  return std::hash<std::string_view>{}(sample.key_expr.as_str()) % lanes;
}

void IngestCounts::add(const IngestCounts& other) {
  stored += other.stored;
  stale += other.stale;
  failed += other.failed;
}

KResult<nlohmann::json> import_file(const std::filesystem::path& file, bool progress, const IngestBatch& ingest) {
  // Lines are read and parsed into batches on this thread while the batch
  // before is ingested, in file order: at most two batches are in flight,
  // and samples on one key reach the storages in file order.
  constexpr size_t kBatch = 512;
  std::ifstream in(file, std::ios::binary);
  if (!in) return KERROR("Failed to open {}: {}", quoted_form(file.string()), std::strerror(errno));
  std::error_code ec;
  const uint64_t total = std::filesystem::file_size(file, ec);
  std::optional<ProgressBar> bar;
  if (progress) bar.emplace(ec ? 0 : total);
  const std::string file_name = file.string();
  IngestCounts counts;
  std::optional<std::future<IngestCounts>> in_flight;
  // Waits for the running batch, if there is one, and empties in_flight because a future can be
  // read only once.
  auto collect = [&] {
    if (in_flight) counts.add(in_flight->get());
    in_flight.reset();
  };
  uint64_t bytes = 0;
  size_t line_number = 0;
  ImportBatch batch;
  bool more = true;
  while (more) {
    std::string line;
    // The last read, which gives no line, still goes on to the code below, so that a batch not yet
    // full is handed over. 1300 good lines make batches of 512, 512 and 276.
    more = static_cast<bool>(std::getline(in, line));
    if (more) {
      ++line_number;
      bytes += line.size() + 1;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto sample = sample_from_export_line(line);
      if (!sample.ok()) {
        ++counts.failed;
        logger("kavex_host")->warn("{}:{}: {}", file_name, line_number, error_text(sample.error()));
        continue;
      }
      batch.samples.push_back(std::move(sample).value());
      batch.lines.push_back(line_number);
      if (batch.samples.size() < kBatch) continue;
    }
    // Waits for the batch before only now, when the next one is parsed, so that parsing and
    // ingesting overlap. Starting the next batch before this wait could let two samples on one key
    // overtake each other.
    collect();
    if (bar) bar->update(counts.stored + counts.stale + counts.failed, bytes);
    if (batch.samples.empty()) continue;
    auto started = ingest(std::move(batch));
    // A moved-from batch has no certain content, so a fresh one is put in its place.
    batch = ImportBatch();
    if (!started.ok()) {
      if (bar) bar->update(counts.stored + counts.stale + counts.failed, bytes, true);
      return std::move(started).error();
    }
    in_flight = std::move(started).value();
  }
  collect();
  if (bar) bar->update(counts.stored + counts.stale + counts.failed, bytes, true);
  // getline stops for the end of the file and for a read error alike; bad tells them apart.
  // Batches read before the error have been ingested by then.
  if (in.bad()) return KERROR("Failed to read {}: {}", quoted_form(file_name), std::strerror(errno));
  return nlohmann::json{{"stored", counts.stored}, {"stale", counts.stale}, {"failed", counts.failed}};
}

KResult<nlohmann::json> run_import(HostSession& session, const std::filesystem::path& file, bool progress) {
  StorageManager* manager = KTRY(session.storages());
  // The lanes hold a pointer to this name, so it must outlive each batch. It does, as import_file
  // waits for the batch in flight before it returns.
  const std::string file_name = file.string();
  Runtime& runtime = session.runtime();
  return import_file(file, progress, [&](ImportBatch batch) -> KResult<std::future<IngestCounts>> {
    std::promise<IngestCounts> done;
    auto counts = done.get_future();
    start_batch(runtime.executor(), manager, std::move(batch), &file_name, std::move(done));
    return counts;
  });
}

// An invalid expression comes back as an error, not as `{"ok": false}`.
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

// Gives an array because a prefix with wildcards can leave several remainders; `demo/example/a/b`
// without `demo/example` gives `["a/b"]`.
KResult<nlohmann::json> keyexpr_strip_prefix(std::string_view expr, std::string_view prefix) {
  const keyexpr ke = KTRY(keyexpr::try_from(expr));
  const keyexpr p = KTRY(keyexpr::try_from(prefix));
  nlohmann::json out = nlohmann::json::array();
  for (const keyexpr remainder : ke.strip_prefix(p)) out.push_back(std::string(remainder.as_str()));
  return out;
}

KResult<nlohmann::json> keyexpr_join(std::string_view a, std::string_view b) {
  // Only `a` is checked here; `b` goes to join as text, and a failure there is passed on.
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
  // A deletion defaults to Empty and a value to AppOctetStream. An encoding that is given replaces
  // either, and the suffix is kept in both cases.
  Encoding encoding{args.deleted ? KnownEncoding::Empty : KnownEncoding::AppOctetStream, args.suffix.value_or("")};
  if (args.encoding) encoding.prefix = KTRY(parse_known_encoding(*args.encoding));
  const Timestamp timestamp = KTRY(parse_timestamp(args.timestamp));
  const DataInfoRecord record = KTRY(encode_data_info(encoding, timestamp, args.deleted));
  return nlohmann::json(hex_encode(record.bytes()));
}

}  // namespace kavex::tool
