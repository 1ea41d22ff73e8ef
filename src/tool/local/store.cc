/*
 * Carries out the put, delete, get, list, status, export and import commands on the StorageManager
 * of a session. Single writes parse their arguments before they touch the manager, so bad input
 * changes nothing, and then wait on the calling thread. Larger reads pull batches from a
 * StreamedQuery or StreamedListing; a failure ends that loop just as a normal end does, so outcome
 * has to be checked after it. Import spreads each batch over lanes on the session's runtime, which
 * report together through one promise. Export goes through the storages in order and leaves out a
 * copy when another storage holds a better one.
 */
#include "tool/local/store.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/logging.h"
#include "core/text.h"
#include "tool/wire/forms.h"
#include "tool/wire/keys.h"

namespace kavex::tool {
namespace {

// Absent text is a success with no timestamp, which leaves the stamping to the manager. Text that
// is present but malformed is an error and is not treated as absent.
KResult<std::optional<Timestamp>> parse_optional_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::optional<Timestamp>();
  return std::optional<Timestamp>(KTRY(parse_timestamp(*text)));
}

KResult<nlohmann::json> ingest(HostSession& session, Sample sample) {
  StorageManager* manager = KTRY(session.storages());
  const IngestOutcome outcome = KTRY(run_on_this_thread(manager->ingest(std::move(sample))));
  // A stale sample is a normal answer, returned as text, and not an error.
  return nlohmann::json(std::string(to_string(outcome)));
}

// How many lanes an import batch runs in. A key's samples all take one lane,
// in file order; the lanes run at once, so several samples wait for a
// storage together and it writes them in one batch.
constexpr size_t kImportLanes = 32;

// An import batch being ingested: its samples, the failure of each, and the
// lanes still running. The last lane to end logs the failures in line order
// and hands the counts over.
struct BatchInFlight {
  // Members are initialised in the order they are declared, so batch has to stay ahead of
  // failures, whose size is read from the member after b has been moved into it.
  BatchInFlight(StorageManager* m, ImportBatch b, const std::string* f, std::promise<IngestCounts> d)
      : manager(m), batch(std::move(b)), file(f), failures(batch.samples.size()), done(std::move(d)) {}

  StorageManager* manager;
  ImportBatch batch;  // each sample is taken by its own lane
  // Borrowed, like manager. Both must stay alive until done is fulfilled; the last lane reads the
  // name before that point.
  const std::string* file;
  std::vector<std::optional<std::string>> failures;  // each written by its sample's lane
  std::atomic<size_t> stored{0};
  std::atomic<size_t> stale{0};
  std::atomic<size_t> lanes_running{0};
  std::promise<IngestCounts> done;
};

// Ingests the samples of `state` at `indices`, one after the other.
asio::awaitable<void> ingest_lane(std::shared_ptr<BatchInFlight> state, std::vector<size_t> indices) {
  // Counted locally and added to the shared totals once, so the lanes do not contend for the
  // atomics at each sample.
  size_t stored = 0;
  size_t stale = 0;
  for (const size_t i : indices) {
    // The next sample starts only when this one has finished, which keeps the samples of one key
    // in file order. The sample is moved out, but its line number stays in the batch for the
    // warning.
    auto outcome = co_await state->manager->ingest(std::move(state->batch.samples[i]));
    if (!outcome.ok()) {
      // A failure is kept for later and the lane goes on, so one bad sample does not hold back
      // those after it.
      state->failures[i] = error_text(outcome.error());
    } else if (*outcome == IngestOutcome::Stale) {
      ++stale;
    } else {
      // Whatever is not stale counts as stored, including a deletion that ended as Removed.
      ++stored;
    }
  }
  state->stored += stored;
  state->stale += stale;
  // fetch_sub returns the value before the subtraction: three lanes see 3, 2 and 1, and the one
  // that sees 1 is the last. Totals and failures have to be written before this step, because the
  // last lane reads them right after it without a lock.
  if (state->lanes_running.fetch_sub(1) != 1) co_return;
  IngestCounts counts;
  counts.stored = state->stored.load();
  counts.stale = state->stale.load();
  for (size_t i = 0; i < state->failures.size(); ++i) {
    if (!state->failures[i]) continue;
    ++counts.failed;
    logger("kavex_host")->warn("{}:{}: {}", *state->file, state->batch.lines[i], *state->failures[i]);
  }
  // Comes last because the waiting side may go on at once and release what manager and file point
  // to.
  state->done.set_value(counts);
}

// Starts ingesting `batch` on `executor` in lanes; `done` receives the counts.
void start_batch(const asio::any_io_executor& executor, StorageManager* manager, ImportBatch batch,
                 const std::string* file, std::promise<IngestCounts> done) {
  std::vector<std::vector<size_t>> lanes(kImportLanes);
  for (size_t i = 0; i < batch.samples.size(); ++i) {
    // Lanes hold indices and not samples, so a failure can be matched to its line later. The
    // indices are gathered before the batch is moved into the shared state below.
    lanes[import_lane(batch.samples[i], kImportLanes)].push_back(i);
  }
  auto state = std::make_shared<BatchInFlight>(manager, std::move(batch), file, std::move(done));
  size_t running = 0;
  for (const auto& lane : lanes) running += lane.empty() ? 0 : 1;
  // Set in full before the first lane starts. A lane can end before the next one is spawned, and a
  // count raised lane by lane could then reach zero early and fulfil the promise more than once.
  state->lanes_running = running;
  for (auto& lane : lanes) {
    if (lane.empty()) continue;
    asio::co_spawn(executor, ingest_lane(state, std::move(lane)), asio::detached);
  }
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
    // Without this storage's answer it is unknown whether a newer copy exists, so the export fails
    // instead of guessing.
    if (!found.ok()) {
      return KERROR("Failed to read storage {} for the export", quoted_form(manager.storages()[other].name))
          .with_source(std::move(found).error());
    }
    const auto& copies = *found;
    for (const auto& copy : copies) {
      if (copy.key_expr.as_str() != key.as_str()) continue;
      // With times 7, 7 and 5 in storages 0, 1 and 2, storage 0 keeps its copy, storage 1 loses
      // the tie to the lower index, and storage 2 is older. So one copy remains. A missing
      // timestamp compares as older than a present one, and two missing ones are a tie.
      if (reply.timestamp < copy.timestamp || (reply.timestamp == copy.timestamp && other < index)) return false;
    }
  }
  return true;
}

Sample deletion(OwnedKeyExpr key, std::optional<Timestamp> stamp) {
  Sample sample{.key_expr = std::move(key),
                .value = Value::make(KBuf()),
                .kind = SampleKind::Delete,
                .timestamp = stamp,
                .source_info = SourceInfo::empty()};
  sample.value.encoding = Encoding{};
  return sample;
}

}  // namespace

KResult<nlohmann::json> run_put(HostSession& session, const PutArgs& args) {
  Value value = Value::make(KBuf(args.value));
  value.encoding = KTRY(put_encoding(args));
  // Each KTRY on a line of its own: g++ does not destroy the members built
  // so far when a statement expression returns from inside an initializer.
  OwnedKeyExpr key_expr = KTRY(parse_key(args.key));
  // A put has to name a single key, so an expression with wildcards is refused before a sample is
  // built.
  KTRY(refuse_wildcards(key_expr, "put"));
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
  KTRY(refuse_wildcards(key_expr, "delete", "delete --match deletes every stored key it matches"));
  const std::optional<Timestamp> stamp = KTRY(parse_optional_timestamp(timestamp));
  return ingest(session, deletion(std::move(key_expr), stamp));
}

KResult<size_t> delete_matching(Runtime& runtime, StorageManager& manager, OwnedKeyExpr expr,
                                std::optional<Timestamp> stamp) {
  size_t deleted = 0;
  // A key that storages with overlapping key expressions both hold is
  // replied once by each; one deletion reaches every storage that takes it.
  std::unordered_set<std::string> done;
  StreamedQuery query(runtime, manager, Selector{KeyExpr(std::move(expr)), ""});
  for (std::vector<Sample> batch; query.next(batch);) {
    for (auto& reply : batch) {
      // emplace reports false for a key already in the set. If "demo/a" is replied by three
      // storages, the first reply triggers the deletion and the others are skipped.
      if (!done.emplace(reply.key_expr.as_str()).second) continue;
      // An error returns at once and leaves the earlier deletions in place; leaving the function
      // also destroys the query, which ends its producer. Without a stamp, the manager stamps each
      // deletion separately.
      const auto outcome = KTRY(run_on_this_thread(manager.ingest(deletion(reply.key_expr.owned(), stamp))));
      // Other outcomes, such as Stale, are not counted, so the result can be smaller than the
      // number of keys matched.
      if (outcome == IngestOutcome::Removed) ++deleted;
    }
  }
  // A query that broke off gives its error instead of a count, although the keys replied before it
  // have already been handled.
  KTRY(query.outcome());
  return deleted;
}

KResult<nlohmann::json> run_delete_matching(HostSession& session, std::string_view expr,
                                            const std::optional<std::string>& timestamp) {
  // Wildcards are accepted here, unlike in run_delete, and a plain key works too.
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
  // Replies were passed to the writer as they arrived, so some may be out already. The array is
  // abandoned and not finished, so that a partial result is not closed like a complete one.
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
      // An entry is written with the name of its storage, which tells apart the entries of a key
      // that several storages hold.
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

KResult<size_t> for_each_export_record(HostSession& session,
                                       const std::function<KResult<void>(const nlohmann::json&)>& emit) {
  StorageManager* manager = KTRY(session.storages());
  size_t count = 0;
  for (size_t i = 0; i < manager->storages().size(); ++i) {
    const auto& storage = manager->storages()[i];
    // A storage intersects itself, so a count of 1 means it stands alone. In that case the lookup
    // of other copies, which costs a query per other storage for each reply, is left out.
    const bool overlaps = manager->storages_intersecting(storage.key_expr.as_keyexpr()).size() > 1;
    // The index limits the query to this storage. Without it the overlapping storages would answer
    // again in each round.
    StreamedQuery query(session.runtime(), *manager, Selector{KeyExpr(storage.key_expr), ""}, i);
    for (std::vector<Sample> batch; query.next(batch);) {
      for (const auto& reply : batch) {
        if (overlaps && !KTRY(newest_copy(*manager, i, reply))) continue;
        // An error from emit ends the export, and the records emitted before it stay with the
        // receiver.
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
    out << json_text(record) << '\n';
    // Checked after each record, so a stream that has failed stops the export without reading the
    // remaining storages.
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
  // mkstemp replaces the X characters in place, so from here on temp holds the real name that the
  // messages, the rename and the removal use. A rename cannot cross file systems, which is why the
  // file sits beside its target.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return KERROR("Failed to create a file beside {}: {}", quoted_form(file.string()), std::strerror(errno));
  std::FILE* out = ::fdopen(fd, "wb");
  auto written = for_each_export_record(session, [&](const nlohmann::json& record) -> KResult<void> {
    const std::string line = json_text(record) + '\n';
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
      return KERROR("Failed to write {}: {}", quoted_form(temp), std::strerror(errno));
    }
    return ok_result();
  });
  // fflush passes the buffered bytes to the system and fsync then puts them on disk, so the order
  // matters. Both come before the rename, or a crash could leave the new name on incomplete
  // content. After an earlier failure they are skipped and the first error is kept.
  if (written.ok() && (std::fflush(out) != 0 || ::fsync(fd) != 0)) {
    written = KERROR("Failed to write {}: {}", quoted_form(temp), std::strerror(errno));
  }
  // Closes fd as well, since the stream took it over in fdopen.
  std::fclose(out);
  if (written.ok() && std::rename(temp.c_str(), file.c_str()) != 0) {
    written = KERROR("Failed to rename {} to {}: {}", quoted_form(temp), quoted_form(file.string()),
                     std::strerror(errno));
  }
  if (!written.ok()) {
    // Reached after any failure above, including one in the rename, so the unfinished file does
    // not stay behind.
    std::remove(temp.c_str());
    return std::move(written).error();
  }
  return nlohmann::json{{"exported", *written}, {"file", file.string()}};
}

KResult<nlohmann::json> run_import(HostSession& session, const std::filesystem::path& file, bool progress) {
  StorageManager* manager = KTRY(session.storages());
  // The lanes keep a pointer to this string, so it is a named local that lives for the whole call
  // to import_file.
  const std::string file_name = file.string();
  Runtime& runtime = session.runtime();
  // The callback starts a batch and returns its future without waiting, which leaves it to
  // import_file when to collect the counts.
  return import_file(file, progress, [&](ImportBatch batch) -> KResult<std::future<IngestCounts>> {
    std::promise<IngestCounts> done;
    // The future has to be taken before the promise is moved into the batch.
    auto counts = done.get_future();
    start_batch(runtime.executor(), manager, std::move(batch), &file_name, std::move(done));
    return counts;
  });
}

}  // namespace kavex::tool
