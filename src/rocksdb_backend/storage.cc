#include "rocksdb_backend/storage.h"

#include <cstdio>
#include <span>
#include <cstdlib>

#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include "core/logging.h"
#include "core/text.h"
#include "datainfo/datainfo.h"

namespace kavex::rocksdb_backend {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> instance = logger(kBackendTarget);
  return instance;
}

// The open database of a locked cell. Ends the process when the cell was
// emptied: only the close sequence empties it, and nothing runs after it.
Db& open_db_of(std::optional<Db>& cell) {
  if (!cell.has_value()) {
    std::fputs("storage operation met a closed database\n", stderr);
    std::abort();
  }
  return *cell;
}

// Adds a put of a payload made of several slices without joining them first.
rocksdb::Status put_payload(rocksdb::WriteBatch& batch, rocksdb::ColumnFamilyHandle* cf, std::string_view key,
                            const KBuf& payload) {
  const auto& slices = payload.slices();
  if (slices.size() <= 1) {
    return batch.Put(cf, as_slice(key), slices.empty() ? rocksdb::Slice() : as_slice(slices.front()));
  }
  std::vector<rocksdb::Slice> parts;
  parts.reserve(slices.size());
  for (const auto& s : slices) parts.push_back(as_slice(s));
  const rocksdb::Slice key_slice = as_slice(key);
  return batch.Put(cf, rocksdb::SliceParts(&key_slice, 1),
                   rocksdb::SliceParts(parts.data(), static_cast<int>(parts.size())));
}

KResult<IngestOutcome> write_batch(Db& db, rocksdb::WriteBatch& batch, IngestOutcome success) {
  rocksdb::Status status = db.raw().Write(db.write_options(), &batch);
  if (!status.ok()) return rocksdb_err_to_kerr(status);
  return success;
}

// The key bytes after `n` (n's successor in bytewise order among keys that do
// not start with n): the exclusive upper bound of a scan of keys starting
// with `prefix`. Empty when there is none (prefix empty or all 0xFF).
std::string prefix_upper_bound(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(bound.back());
    if (last != 0xFF) {
      ++last;
      return bound;
    }
    bound.pop_back();
  }
  return bound;
}

}  // namespace

RocksdbStorage::RocksdbStorage(StorageConfig config, std::shared_ptr<DbCell> db, OnClosure on_closure,
                               bool read_only, std::optional<Timer> timer)
    : timer_(std::move(timer)),
      read_only_(read_only),
      on_closure_(on_closure),
      db_(std::move(db)),
      config_(std::move(config)) {}

RocksdbStorage::~RocksdbStorage() { close(); }

nlohmann::json RocksdbStorage::get_admin_status() const { return config_.to_json_value(); }

// ---------------------------------------------------------------------------
// Ingestion

KResult<std::optional<Timestamp>> get_timestamp(Db& db, std::string_view key) {
  rocksdb::PinnableSlice record;
  rocksdb::Status status = db.raw().Get(rocksdb::ReadOptions(), db.cf(kDataInfoCf), as_slice(key), &record);
  if (status.IsNotFound()) {
    log()->trace("timestamp for {} not found", Quoted{key});
    return std::optional<Timestamp>();
  }
  if (!status.ok()) return KERROR("Failed to get data-info for {}: {}", quoted_form(key), status.ToString());
  return std::optional<Timestamp>(KTRY(decode_timestamp(record.ToStringView())));
}

KResult<IngestOutcome> put_kv(Db& db, std::string_view key, Value value, const Timestamp& timestamp) {
  log()->trace("Put key {} in {}", key, DbDescription{db.path()});
  const DataInfoRecord record = KTRY(encode_data_info(value.encoding, timestamp, false));
  rocksdb::WriteBatch batch;
  rocksdb::Status status = put_payload(batch, db.cf(kDefaultCf), key, value.payload);
  if (status.ok()) status = batch.Put(db.cf(kDataInfoCf), as_slice(key), as_slice(record.bytes()));
  if (!status.ok()) return rocksdb_err_to_kerr(status);
  return write_batch(db, batch, IngestOutcome::Stored);
}

KResult<IngestOutcome> delete_kv(Db& db, std::string_view key, const Timestamp& timestamp) {
  log()->trace("Delete key {} from {}", key, DbDescription{db.path()});
  const DataInfoRecord record = KTRY(encode_data_info(Encoding{KnownEncoding::Empty, {}}, timestamp, true));
  rocksdb::WriteBatch batch;
  rocksdb::Status status = batch.Delete(db.cf(kDefaultCf), as_slice(key));
  if (status.ok()) status = batch.Put(db.cf(kDataInfoCf), as_slice(key), as_slice(record.bytes()));
  if (!status.ok()) return rocksdb_err_to_kerr(status);
  return write_batch(db, batch, IngestOutcome::Removed);
}

asio::awaitable<KResult<IngestOutcome>> RocksdbStorage::on_sample(Sample sample) {
  const keyexpr full_key = sample.key_expr.as_keyexpr();
  std::string_view key = full_key.as_str();
  if (config_.strip_prefix) {
    const auto remainders = full_key.strip_prefix(*config_.strip_prefix);
    if (remainders.size() != 1) {
      co_return KERROR("Received a Sample with keyexpr not starting with path_prefix '{}': '{}'",
                       config_.strip_prefix->as_str(), full_key.as_str());
    }
    key = remainders.front().as_str();
  }

  auto guard = co_await db_->lock();
  Db& db = open_db_of(*guard);
  const Timestamp timestamp = sample.timestamp ? *sample.timestamp : new_reception_timestamp();
  const auto stored = get_timestamp(db, key);
  if (!stored.ok()) co_return stored.error();
  if (stored->has_value() && timestamp < **stored) {
    log()->debug("{} on {} dropped: out-of-date", to_string(sample.kind), full_key.as_str());
    co_return IngestOutcome::Stale;
  }
  if (read_only_) {
    log()->warn("Received {} for read-only DB on {} - ignored", to_string(sample.kind), Quoted{key});
    co_return KError::bare("Received update for read-only DB");
  }
  if (sample.kind == SampleKind::Delete) co_return delete_kv(db, key, timestamp);
  co_return put_kv(db, key, std::move(sample.value), timestamp);
}

// ---------------------------------------------------------------------------
// Queries

KResult<std::optional<std::pair<Value, Timestamp>>> get_kv(Db& db, std::string_view key) {
  using Found = std::optional<std::pair<Value, Timestamp>>;
  log()->trace("Get key {} from {}", key, DbDescription{db.path()});
  std::string payload;
  std::string record;
  const rocksdb::Status payload_status =
      db.raw().Get(rocksdb::ReadOptions(), db.cf(kDefaultCf), as_slice(key), &payload);
  const rocksdb::Status record_status =
      db.raw().Get(rocksdb::ReadOptions(), db.cf(kDataInfoCf), as_slice(key), &record);
  if (!payload_status.ok() && !payload_status.IsNotFound()) return rocksdb_err_to_kerr(payload_status);
  if (payload_status.IsNotFound()) return Found();
  if (!record_status.ok() && !record_status.IsNotFound()) return rocksdb_err_to_kerr(record_status);
  if (record_status.IsNotFound()) {
    return Found(std::pair(Value::make(KBuf(std::move(payload))), new_reception_timestamp()));
  }
  DataInfo info = KTRY(decode_data_info(record));
  if (info.deleted) return Found();
  return Found(std::pair(Value{KBuf(std::move(payload)), std::move(info.encoding)}, info.timestamp));
}

std::string_view scan_start(keyexpr key_expr) {
  const std::string_view text = key_expr.as_str();
  const size_t first = text.find_first_of("*$");
  if (first == std::string_view::npos) return text;
  std::string_view head = text.substr(0, first);
  // A `**` chunk may stand for no chunk at all, taking the "/" before it along.
  if (text.substr(first, 2) == "**" && head.ends_with('/')) head.remove_suffix(1);
  return head;
}

void find_matching_kv(Db& db, keyexpr key_expr, std::vector<QueryResult>& results) {
  const std::string_view start = scan_start(key_expr);
  log()->trace("Find keys matching {} from {} using prefix seek with '{}'", key_expr.as_str(),
               DbDescription{db.path()}, start);
  // Every matching key starts with `start`, so the scan stops at the first
  // key that does not.
  const std::string bound = prefix_upper_bound(start);
  const rocksdb::Slice bound_slice(bound);
  rocksdb::ReadOptions options;
  options.prefix_same_as_start = true;
  if (!bound.empty()) options.iterate_upper_bound = &bound_slice;

  std::unique_ptr<rocksdb::Iterator> it(db.raw().NewIterator(options, db.cf(kDataInfoCf)));
  for (it->Seek(as_slice(start)); it->Valid(); it->Next()) {
    const std::string_view record = it->value().ToStringView();
    const auto deleted = decode_deleted_flag(record);
    if (!deleted.ok() || *deleted) continue;

    const std::string_view raw_key = it->key().ToStringView();
    std::string key = utf8_lossy(raw_key);
    const auto stored_ke = keyexpr::try_from(key);
    if (!stored_ke.ok()) {
      log()->warn("Replying to query on {} : skipped stored key {} : {}", key_expr.as_str(), key,
                  stored_ke.error().to_string());
      continue;
    }
    if (!stored_ke->intersects(key_expr)) continue;

    std::string payload;
    const rocksdb::Status status =
        db.raw().Get(rocksdb::ReadOptions(), db.cf(kDefaultCf), as_slice(raw_key), &payload);
    if (status.IsNotFound()) continue;
    if (!status.ok()) {
      log()->warn("Replying to query on {} : failed get key {} : {}", key_expr.as_str(), key, status.ToString());
      continue;
    }
    auto info = decode_data_info(record);
    if (!info.ok()) {
      log()->warn("Replying to query on {} : failed to decode data_info for key {}", key_expr.as_str(), key);
      continue;
    }
    results.push_back(QueryResult{std::move(key), Value{KBuf(std::move(payload)), std::move(info->encoding)},
                                  info->timestamp});
  }
  if (!it->status().ok()) {
    log()->warn("Replying to query on {} : scan failed: {}", key_expr.as_str(),
                rocksdb_err_to_kerr(it->status()).to_string());
  }
}

asio::awaitable<KResult<void>> RocksdbStorage::on_query(Query query) {
  const Selector& selector = query.selector();
  const keyexpr selector_ke = selector.key_expr.as_keyexpr();
  std::vector<keyexpr> remainders;
  std::span<const keyexpr> keys(&selector_ke, 1);
  if (config_.strip_prefix) {
    remainders = selector_ke.strip_prefix(*config_.strip_prefix);
    keys = remainders;
    if (keys.empty()) {
      log()->warn(
          "Received query on selector '{}', but the configured strip_prefix='Some({})' is not a prefix of this "
          "selector",
          selector.to_string(), Quoted{config_.strip_prefix->as_str()});
    }
  }

  std::vector<QueryResult> results;
  results.reserve(keys.size());
  {
    auto guard = co_await db_->lock();
    Db& db = open_db_of(*guard);
    for (const keyexpr key : keys) {
      if (key.as_str().find('*') != std::string_view::npos) {
        find_matching_kv(db, key, results);
        continue;
      }
      auto found = get_kv(db, key.as_str());
      if (!found.ok()) {
        log()->warn("Replying to query on {} : failed get key {} : {}", selector.to_string(), key.as_str(),
                    found.error().to_string());
        continue;
      }
      if (!found->has_value()) continue;
      auto& [value, timestamp] = **found;
      if (config_.strip_prefix) {
        results.push_back(QueryResult{std::string(key.as_str()), std::move(value), timestamp});
      } else {
        // The stored key is the query's own key expression: reply with it.
        results.push_back(QueryResult{std::string(), std::move(value), timestamp, selector.key_expr.owned()});
      }
    }
  }

  for (auto& result : results) {
    auto reply_ke = result.reply_key            ? KResult<OwnedKeyExpr>(*std::move(result.reply_key))
                    : config_.strip_prefix ? config_.strip_prefix->as_keyexpr().join(result.key)
                                           : OwnedKeyExpr::try_from(std::string_view(result.key));
    if (!reply_ke.ok()) {
      log()->error("Error replying to query on {} with {}: {}", selector.to_string(), result.key,
                   reply_ke.error().to_string());
      continue;
    }
    // A copy shares the text: kept for the error line without copying it.
    const OwnedKeyExpr reply_key = *reply_ke;
    Sample reply{KeyExpr(std::move(reply_ke).value()), std::move(result.value), SampleKind::Put, result.timestamp,
                 SourceInfo::empty()};
    auto sent = co_await query.reply(std::move(reply));
    if (!sent.ok()) {
      log()->error("Error replying to query on {} with {}: {}", selector.to_string(), reply_key.as_str(),
                   sent.error().to_string());
    }
  }
  co_return ok_result();
}

// ---------------------------------------------------------------------------
// Enumeration

asio::awaitable<KResult<std::vector<StoredEntry>>> RocksdbStorage::get_all_entries() {
  std::vector<StoredEntry> entries;
  auto guard = co_await db_->lock();
  Db& db = open_db_of(*guard);
  // Growing the list would move every entry several times; the estimate is
  // capped since RocksDB's key count can be far off.
  uint64_t estimate = 0;
  if (db.raw().GetIntProperty(db.cf(kDataInfoCf), "rocksdb.estimate-num-keys", &estimate)) {
    entries.reserve(static_cast<size_t>(std::min<uint64_t>(estimate, uint64_t{1} << 20)));
  }
  std::unique_ptr<rocksdb::Iterator> it(db.raw().NewIterator(rocksdb::ReadOptions(), db.cf(kDataInfoCf)));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string_view raw_key = it->key().ToStringView();
    std::string key = utf8_lossy(raw_key);
    // Without a prefix the text moves into the key expression uncopied.
    auto ke = config_.strip_prefix ? config_.strip_prefix->as_keyexpr().join(key)
                                   : OwnedKeyExpr::try_from(std::move(key));
    if (!ke.ok()) {
      co_return KERROR("Invalid key in database: '{}' - {}", utf8_lossy(raw_key), ke.error().to_string());
    }
    auto info = decode_data_info(it->value().ToStringView());
    if (!info.ok()) {
      co_return KERROR("Getting all entries : failed to decode data_info for key '{}'", utf8_lossy(raw_key));
    }
    entries.emplace_back(std::move(ke).value(), info->timestamp);
  }
  // An iterator error is not the end of the data: report it rather than a
  // partial list.
  if (!it->status().ok()) co_return rocksdb_err_to_kerr(it->status());
  co_return entries;
}

// ---------------------------------------------------------------------------
// Close

void RocksdbStorage::close() {
  auto guard = db_->lock_blocking();
  std::optional<Db> db = std::move(*guard);
  guard->reset();
  if (timer_) timer_->stop();
  if (db) {
    rocksdb::Status flushed = db->raw().Flush(rocksdb::FlushOptions(), db->handles());
    if (!flushed.ok()) log()->warn("Closing Rocksdb storage, flush failed: {}", flushed.ToString());
    const std::filesystem::path path = db->path();
    const rocksdb::Options options = db->options();
    rocksdb::Status closed = db->close();
    if (!closed.ok()) log()->warn("Closing Rocksdb storage, close failed: {}", closed.ToString());
    db.reset();
    const std::string shown = utf8_lossy(path.native());
    if (on_closure_ == OnClosure::DoNothing) {
      log()->debug("Close Rocksdb storage, keeping database {} as it is", shown);
    } else {
      log()->debug("Close Rocksdb storage, destroying database {}", shown);
      rocksdb::Status destroyed = destroy_db(path, options);
      if (!destroyed.ok()) log()->error("Failed to destroy Rocksdb database '{}' : {}", shown, destroyed.ToString());
    }
  }
  // No operation may use the database through the cell any more: a pass of
  // the garbage collection still queued on the lock never obtains it.
  std::move(guard).unlock_and_retire();
}

}  // namespace kavex::rocksdb_backend
