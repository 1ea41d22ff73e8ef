/*
 * Runs the tool's data commands against the storages of this process. Commands given as text are
 * parsed first and then work on the session's StorageManager; single puts and deletes block on one
 * ingest, while imports spread over coroutines on the runtime and report through a future. Reads
 * pull batches from a streamed query or listing until its next() gives false, and then look at its
 * outcome(), because false stands for both the end and a failure. Errors travel up as KResult,
 * with KTRY returning early from the enclosing function.
 */
#include "tool/local/store.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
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

// Absent text is a success holding an empty optional, so callers can tell "no timestamp given"
// from a timestamp that failed to parse.
KResult<std::optional<Timestamp>> parse_optional_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::optional<Timestamp>();
  return std::optional<Timestamp>(KTRY(parse_timestamp(*text)));
}

// Blocks the calling thread until the ingest has ended. The storages are opened here, after the
// callers have checked their arguments, so a bad argument fails before any storage is touched.
KResult<nlohmann::json> ingest(HostSession& session, Sample sample) {
  StorageManager* manager = KTRY(session.storages());
  const IngestOutcome outcome = KTRY(run_on_this_thread(manager->ingest(std::move(sample))));
  return nlohmann::json(std::string(to_string(outcome)));
}

// How many lanes an import batch runs in. A key's samples all take one lane,
// in file order; the lanes run at once, so several samples wait for a
// storage together and it writes them in one batch.
constexpr size_t kImportLanes = 32;

// An import batch being ingested: its samples, the failure of each, and the
// lanes still running. The last lane to end hands the counts over, with the
// failures in line order.
struct BatchInFlight {
  // `failures` is sized from the member `batch`, since the parameter `b` has been moved from by
  // then. This relies on `batch` being declared before `failures`: members are initialized in
  // declaration order.
  BatchInFlight(StorageManager* m, ImportBatch b, std::promise<IngestCounts> d)
      : manager(m), batch(std::move(b)), failures(batch.samples.size()), done(std::move(d)) {}

  StorageManager* manager;
  ImportBatch batch;  // each sample is taken by its own lane
  std::vector<std::optional<std::string>> failures;  // each written by its sample's lane
  std::atomic<size_t> stored{0};
  std::atomic<size_t> stale{0};
  // Holds the number of non-empty lanes before the first lane starts; the lane that takes it from
  // 1 to 0 fulfils `done`.
  std::atomic<size_t> lanes_running{0};
  std::promise<IngestCounts> done;
};

// Ingests the samples of `state` at `indices`, one after the other.
asio::awaitable<void> ingest_lane(std::shared_ptr<BatchInFlight> state, std::vector<size_t> indices) {
  // Counted locally and added to the shared totals once at the end. The coroutine holds its own
  // shared_ptr, so the batch lives until the last lane is through, even though the lanes are
  // detached.
  size_t stored = 0;
  size_t stale = 0;
  for (const size_t i : indices) {
    auto outcome = co_await state->manager->ingest(std::move(state->batch.samples[i]));
    if (!outcome.ok()) {
      // A failed sample does not stop its lane; the later samples are still ingested. Each index
      // belongs to one lane, so the slots are written without a lock.
      state->failures[i] = error_text(outcome.error());
    } else if (*outcome == IngestOutcome::Stale) {
      ++stale;
    } else {
      ++stored;
    }
  }
  // The totals must be added before the count of running lanes drops, or the last lane could read
  // them without this lane's share.
  state->stored += stored;
  state->stale += stale;
  // fetch_sub gives the value before the subtraction: with three lanes the calls see 3, 2 and 1,
  // and the one that sees 1 goes on to report.
  if (state->lanes_running.fetch_sub(1) != 1) co_return;
  IngestCounts counts;
  counts.stored = state->stored.load();
  counts.stale = state->stale.load();
  // Sample i came from line lines[i]. The samples have been moved out by now, but the line numbers
  // are still in place.
  for (size_t i = 0; i < state->failures.size(); ++i) {
    if (!state->failures[i]) continue;
    ++counts.failed;
    counts.failures.push_back(ImportFailure{state->batch.lines[i], std::move(*state->failures[i])});
  }
  state->done.set_value(std::move(counts));
}

// Whether storage `index`'s reply is the one to export for its key: no other
// storage holding the key has a newer value, nor an equally new one in an
// earlier storage.
KResult<bool> newest_copy(StorageManager& manager, size_t index, const Sample& reply) {
  // Costs one blocking query for each other storage that covers the key, so StreamedExport::next
  // calls it only for storages that overlap another.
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
      // Equal timestamps are settled by storage order, so exactly one copy wins. If storages 0 and
      // 2 hold the key with the same timestamp, the copy in 0 stays because 2 < 0 is false, and
      // the copy in 2 is dropped because 0 < 2.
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

std::future<IngestCounts> start_import_batch(Runtime& runtime, StorageManager& manager, ImportBatch batch) {
  std::promise<IngestCounts> done;
  // The future has to be taken before `done` is moved into the shared state below.
  auto counts = done.get_future();
  std::vector<std::vector<size_t>> lanes(kImportLanes);
  for (size_t i = 0; i < batch.samples.size(); ++i) {
    // Indices are appended in ascending order, which is what keeps the samples of a lane in file
    // order.
    lanes[import_lane(batch.samples[i], kImportLanes)].push_back(i);
  }
  // With no samples no lane would run, and nobody would set the promise, so the zero counts are
  // handed over here.
  if (batch.samples.empty()) {
    done.set_value(IngestCounts{});
    return counts;
  }
  auto state = std::make_shared<BatchInFlight>(&manager, std::move(batch), std::move(done));
  // The lanes are counted in full before any is spawned. If the count grew with each spawn, a
  // quick first lane could bring it back to zero and report while others were still to start.
  size_t running = 0;
  for (const auto& lane : lanes) running += lane.empty() ? 0 : 1;
  state->lanes_running = running;
  for (auto& lane : lanes) {
    if (lane.empty()) continue;
    // Each lane shares `state`, but the state holds `manager` as a plain pointer: the manager must
    // outlive the batch, that is, stay until the future is ready.
    asio::co_spawn(runtime.executor(), ingest_lane(state, std::move(lane)), asio::detached);
  }
  return counts;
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
  // The query is still being walked while the loop below deletes keys it has replied.
  StreamedQuery query(runtime, manager, Selector{KeyExpr(std::move(expr)), ""});
  for (std::vector<Sample> batch; query.next(batch);) {
    for (auto& reply : batch) {
      // The key is recorded before its deletion, so a second reply for it is skipped whatever the
      // first deletion gave. A key held by two storages gives two replies, one ingest and at most
      // one added to `deleted`.
      if (!done.emplace(reply.key_expr.as_str()).second) continue;
      // An error returns at once; the deletions already made stay in effect and their number is
      // not reported.
      const auto outcome = KTRY(run_on_this_thread(manager.ingest(deletion(reply.key_expr.owned(), stamp))));
      if (outcome == IngestOutcome::Removed) ++deleted;
    }
  }
  KTRY(query.outcome());
  return deleted;
}

KResult<nlohmann::json> run_delete_matching(HostSession& session, std::string_view expr,
                                            const std::optional<std::string>& timestamp) {
  // Wildcards are welcome here, unlike in run_delete, so there is no refuse_wildcards.
  OwnedKeyExpr key_expr = KTRY(parse_key(expr));
  const std::optional<Timestamp> stamp = KTRY(parse_optional_timestamp(timestamp));
  StorageManager* manager = KTRY(session.storages());
  const size_t deleted = KTRY(delete_matching(session.runtime(), *manager, std::move(key_expr), stamp));
  return nlohmann::json{{"deleted", deleted}};
}

KResult<void> stream_get(HostSession& session, std::string_view selector_text, JsonArrayWriter& out) {
  // An error in the selector or in opening the storages returns with `out` untouched; from the
  // query on, `out` is either finished or abandoned.
  Selector selector = KTRY(parse_selector(selector_text));
  StorageManager* manager = KTRY(session.storages());
  StreamedQuery query(session.runtime(), *manager, std::move(selector));
  for (std::vector<Sample> batch; query.next(batch);) {
    for (const auto& reply : batch) out.add(sample_to_json(reply));
  }
  if (!query.outcome().ok()) {
    out.abandon();
    return query.outcome().error();
  }
  out.finish();
  return ok_result();
}

KResult<void> stream_list(HostSession& session, const ListFilter& filter, JsonArrayWriter& out) {
  StorageManager* manager = KTRY(session.storages());
  return write_entries(session.runtime(), *manager, filter, out);
}

KResult<void> write_entries(Runtime& runtime, StorageManager& manager, const ListFilter& filter,
                            JsonArrayWriter& out) {
  // A page is complete before its first entry is written, so a listing that fails here writes no
  // entries, whereas the unlimited walk below may have written some.
  if (filter.limit) {
    auto page = list_page(runtime, manager, filter);
    if (!page.ok()) {
      out.abandon();
      return std::move(page).error();
    }
    for (const auto& entry : *page) out.add(entry);
    out.finish();
    return ok_result();
  }
  StreamedListing listing(runtime, manager);
  for (std::vector<ListedBatch> batches; listing.next(batches);) {
    for (const auto& batch : batches) {
      const std::string& storage = manager.storages()[batch.storage].name;
      for (const auto& entry : batch.entries) {
        if (filter.accepts(entry.key.as_keyexpr())) out.add(entry_to_json(entry, storage));
      }
    }
  }
  if (!listing.outcome().ok()) {
    out.abandon();
    return listing.outcome().error();
  }
  out.finish();
  return ok_result();
}

KResult<std::vector<nlohmann::json>> list_page(Runtime& runtime, StorageManager& manager, const ListFilter& filter) {
  const size_t limit = *filter.limit;
  // The smallest keys seen so far, each with its entries in storage order
  // (the listing walks the storages one after the other); `held` entries in
  // all. The last key goes once the keys before it fill the page.
  std::map<std::string, std::vector<nlohmann::json>, std::less<>> page;
  size_t held = 0;
  StreamedListing listing(runtime, manager);
  for (std::vector<ListedBatch> batches; listing.next(batches);) {
    for (const auto& batch : batches) {
      const std::string& storage = manager.storages()[batch.storage].name;
      for (const auto& entry : batch.entries) {
        if (!filter.accepts(entry.key.as_keyexpr())) continue;
        const std::string_view key = entry.key.as_str();
        // Only strictly greater keys are skipped: an entry equal to the last key must still join
        // it. A skipped key is not needed later, because the eviction below never brings `held`
        // under the limit again.
        if (held >= limit && key > page.rbegin()->first) continue;
        auto slot = page.find(key);
        if (slot == page.end()) slot = page.emplace(std::string(key), std::vector<nlohmann::json>()).first;
        slot->second.push_back(entry_to_json(entry, storage));
        ++held;
        // Drops the last key only if the others still fill the page. With limit 2 and one entry
        // each for b and d, adding a makes `held` 3; 3 - 1 >= 2, so d goes. If b alone held two
        // entries, adding a gives 3 - 2 = 1, so b stays whole and the page has three entries.
        while (page.size() > 1 && held - page.rbegin()->second.size() >= limit) {
          held -= page.rbegin()->second.size();
          page.erase(std::prev(page.end()));
        }
      }
    }
  }
  if (!listing.outcome().ok()) return listing.outcome().error();
  std::vector<nlohmann::json> entries;
  entries.reserve(held);
  for (auto& [key, of_key] : page) {
    for (auto& entry : of_key) entries.push_back(std::move(entry));
  }
  return entries;
}

KResult<size_t> count_entries(Runtime& runtime, StorageManager& manager, const ListFilter& filter) {
  // The result can exceed the limit, since a page keeps all entries of its last key.
  if (filter.limit) return KTRY(list_page(runtime, manager, filter)).size();
  size_t count = 0;
  StreamedListing listing(runtime, manager);
  for (std::vector<ListedBatch> batches; listing.next(batches);) {
    for (const auto& batch : batches) {
      for (const auto& entry : batch.entries) count += filter.accepts(entry.key.as_keyexpr()) ? 1 : 0;
    }
  }
  if (!listing.outcome().ok()) return listing.outcome().error();
  return count;
}

KResult<nlohmann::json> run_status(HostSession& session) {
  StorageManager* manager = KTRY(session.storages());
  return manager->status();
}

StreamedExport::StreamedExport(Runtime& runtime, StorageManager& manager) : runtime_(runtime), manager_(manager) {}
StreamedExport::~StreamedExport() = default;

// The position survives between calls: `storage_` and `query_` say where to resume, and a null
// `query_` means the current storage has not been started. A batch whose records are all dropped
// as older copies does not end the call; the loop goes on until it has a record, the storages run
// out or an error is set.
bool StreamedExport::next(std::vector<nlohmann::json>& records) {
  records.clear();
  std::vector<Sample> batch;
  while (outcome_.ok() && storage_ < manager_.storages().size()) {
    const auto& storage = manager_.storages()[storage_];
    if (!query_) {
      // The storage's own key expression is among those counted, so more than 1 means another one
      // intersects it. Without overlap the newest_copy queries are spared.
      overlaps_ = manager_.storages_intersecting(storage.key_expr.as_keyexpr()).size() > 1;
      query_ = std::make_unique<StreamedQuery>(runtime_, manager_, Selector{KeyExpr(storage.key_expr), ""}, storage_);
    }
    if (!query_->next(batch)) {
      if (!query_->outcome().ok()) {
        outcome_ = KERROR("Failed to read storage {} for the export", quoted_form(storage.name))
                       .with_source(query_->outcome().error());
        break;
      }
      query_.reset();
      ++storage_;
      continue;
    }
    for (const auto& reply : batch) {
      if (overlaps_) {
        auto newest = newest_copy(manager_, storage_, reply);
        if (!newest.ok()) {
          outcome_ = std::move(newest).error();
          // Leaves only the inner loop. Records converted before the failure are still returned
          // with true; the following call finds `outcome_` failed, skips the walk and gives false.
          break;
        }
        if (!*newest) continue;
      }
      records.push_back(export_record(reply));
    }
    if (!records.empty()) return true;
  }
  query_.reset();
  return !records.empty();
}

KResult<size_t> for_each_export_record(HostSession& session,
                                       const std::function<KResult<void>(const nlohmann::json&)>& emit) {
  StorageManager* manager = KTRY(session.storages());
  size_t count = 0;
  StreamedExport records(session.runtime(), *manager);
  for (std::vector<nlohmann::json> batch; records.next(batch);) {
    for (const auto& record : batch) {
      // An error from `emit` ends the walk, and the count so far is lost.
      KTRY(emit(record));
      ++count;
    }
  }
  KTRY(records.outcome());
  return count;
}

KResult<size_t> stream_export(HostSession& session, std::ostream& out) {
  auto count = for_each_export_record(session, [&](const nlohmann::json& record) -> KResult<void> {
    out << json_text(record) << '\n';
    // The stream is checked after each record, so a failed write stops the export without reading
    // the remaining storages.
    if (!out) return KERROR("Failed to write the export");
    return ok_result();
  });
  out.flush();
  return count;
}

KResult<nlohmann::json> run_export_to_file(HostSession& session, const std::filesystem::path& file) {
  return export_to_file(file, [&](const auto& write) {
    // The result of `write` is passed on as that of `emit`, so a write error ends the walk too.
    return for_each_export_record(session, [&](const nlohmann::json& record) { return write(json_text(record)); });
  });
}

KResult<nlohmann::json> run_import(HostSession& session, const std::filesystem::path& file, bool progress) {
  StorageManager* manager = KTRY(session.storages());
  Runtime& runtime = session.runtime();
  return import_file(file, progress, [&](ImportBatch batch) -> KResult<std::future<IngestCounts>> {
    // Returns without waiting for the samples. The lanes keep a key's order within one batch only;
    // between batches it depends on import_file waiting for a future before it hands over the next
    // batch.
    return start_import_batch(runtime, *manager, std::move(batch));
  });
}

}  // namespace kavex::tool
