#include "rocksdb_backend/storage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>

#include <rocksdb/db.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include "core/logging.h"
#include "core/text.h"
#include "datainfo/datainfo.h"

namespace kavex::rocksdb_backend {

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> instance = logger(kBackendTarget);
  return instance;
}

Db& open_db_of(std::optional<Db>& cell, std::string_view operation) {
  if (!cell.has_value()) {
    fmt::print(stderr, "{} met a closed database\n", operation);
    std::abort();
  }
  return *cell;
}

namespace {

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
                               bool read_only, std::optional<Timer> timer,
                               std::optional<std::string> write_refusal)
    : timer_(std::move(timer)),
      read_only_(read_only),
      write_refusal_(std::move(write_refusal)),
      on_closure_(on_closure),
      db_(std::move(db)),
      config_(std::move(config)) {}

RocksdbStorage::~RocksdbStorage() { close(); }

nlohmann::json RocksdbStorage::get_admin_status() const { return config_.to_json_value(); }

std::optional<std::string> RocksdbStorage::write_refusal() const {
  if (!write_refusal_) return std::nullopt;
  return fmt::format("the disk was full when the storage was opened, so it serves reads only until it is opened "
                     "again ({})",
                     *write_refusal_);
}

std::optional<StorageFigures> RocksdbStorage::figures() const {
  auto guard = db_->lock_blocking();
  if (!guard->has_value()) return std::nullopt;
  Db& db = **guard;
  StorageFigures out;
  out.collection_passes = db.markers().passes();
  out.markers_removed = db.markers().removed();
  rocksdb::DB& raw = db.raw();
  uint64_t value = 0;
  if (raw.GetIntProperty(rocksdb::DB::Properties::kIsWriteStopped, &value)) out.writes_stopped = value != 0;
  for (rocksdb::ColumnFamilyHandle* cf : db.handles()) {
    if (raw.GetIntProperty(cf, rocksdb::DB::Properties::kCurSizeAllMemTables, &value)) out.memtable_bytes += value;
    if (raw.GetIntProperty(cf, rocksdb::DB::Properties::kEstimatePendingCompactionBytes, &value)) {
      out.pending_compaction_bytes += value;
    }
    rocksdb::ColumnFamilyMetaData meta;
    raw.GetColumnFamilyMetaData(cf, &meta);
    out.live_sst_files += meta.file_count;
    out.live_sst_bytes += meta.size;
    std::map<std::string, std::string> stats;
    if (raw.GetMapProperty(cf, rocksdb::DB::Properties::kCFStats, &stats)) {
      for (const char* name : {"io_stalls.total_slowdown", "io_stalls.total_stop"}) {
        const auto found = stats.find(name);
        if (found != stats.end()) out.write_stalls += static_cast<uint64_t>(std::strtod(found->second.c_str(), nullptr));
      }
    }
  }
  return out;
}

KResult<void> RocksdbStorage::checkpoint(const std::filesystem::path& target) const {
  auto guard = db_->lock_blocking();
  if (!guard->has_value()) return KERROR("Storage {} is closed", quoted_form(config_.name));
  return (**guard).checkpoint(target, /*flush=*/!read_only_);
}

// ---------------------------------------------------------------------------
// Ingestion

namespace {

// The timestamp of `key` from the outcome of reading its data-info record.
KResult<std::optional<Timestamp>> stored_timestamp(std::string_view key, const rocksdb::Status& status,
                                                   const rocksdb::PinnableSlice& record) {
  if (status.IsNotFound()) {
    log()->trace("timestamp for {} not found", Quoted{key});
    return std::optional<Timestamp>();
  }
  if (!status.ok()) {
    return KERROR("Failed to get data-info for {}: {}", quoted_form(key), status.ToString())
        .with_code(error_code_of(status));
  }
  return std::optional<Timestamp>(KTRY(decode_timestamp(record.ToStringView())));
}

// The data-info record a sample of `kind` writes.
KResult<DataInfoRecord> sample_record(SampleKind kind, const Value& value, const Timestamp& timestamp) {
  const bool deleted = kind == SampleKind::Delete;
  return encode_data_info(deleted ? Encoding{KnownEncoding::Empty, {}} : value.encoding, timestamp, deleted);
}

// The trace line of a sample about to be written.
void trace_write(Db& db, SampleKind kind, std::string_view key) {
  if (kind == SampleKind::Delete) {
    log()->trace("Delete key {} from {}", key, DbDescription{db.path()});
  } else {
    log()->trace("Put key {} in {}", key, DbDescription{db.path()});
  }
}

// The bytes a write batch starts with (its sequence number and count), and
// at most what an entry adds beside its key and value: its type and three
// varint32s (column family, key length, value length).
constexpr size_t kBatchHeaderBytes = 12;
constexpr size_t kBatchEntryBytes = 1 + 3 * 5;

// At most the bytes add_records adds to a batch, so that the batch can be
// made that large at once: a payload may be as large as a request body, and
// a batch that grew by doubling would hold up to twice it while it copies.
size_t record_bytes(SampleKind kind, std::string_view key, const Value& value, const DataInfoRecord& record) {
  const size_t payload = kind == SampleKind::Delete ? 0 : value.payload.size();
  return 2 * (kBatchEntryBytes + key.size()) + payload + record.bytes().size();
}

// Adds a put of the payload and `record` (kind Put) or a delete of the
// payload and the deletion marker `record` (kind Delete) of `key` to `batch`.
// On failure `batch` holds what it held before.
KResult<void> add_records(Db& db, rocksdb::WriteBatch& batch, SampleKind kind, std::string_view key,
                          const Value& value, const DataInfoRecord& record) {
  const bool deleted = kind == SampleKind::Delete;
  // A batch holding other samples' work keeps it when this one's is refused
  // halfway; an empty one is simply cleared (no save point to allocate).
  const bool fresh = batch.Count() == 0;
  if (!fresh) batch.SetSavePoint();
  rocksdb::Status status = deleted ? batch.Delete(db.cf(kDefaultCf), as_slice(key))
                                   : put_payload(batch, db.cf(kDefaultCf), key, value.payload);
  if (status.ok()) status = batch.Put(db.cf(kDataInfoCf), as_slice(key), as_slice(record.bytes()));
  if (!status.ok()) {
    if (fresh) {
      batch.Clear();
    } else {
      (void)batch.RollbackToSavePoint();
    }
    return rocksdb_err_to_kerr(status);
  }
  if (!fresh) (void)batch.PopSavePoint();
  return ok_result();
}

// Records in the deletion-marker index what a written sample changed.
void note_written(Db& db, SampleKind kind, std::string_view key, const Timestamp& timestamp) {
  if (kind == SampleKind::Delete) {
    db.markers().on_marker(key, timestamp.time.as_u64());
  } else {
    db.markers().on_value(key);
  }
}

}  // namespace

KResult<std::optional<Timestamp>> get_timestamp(Db& db, std::string_view key) {
  rocksdb::PinnableSlice record;
  rocksdb::Status status = db.raw().Get(rocksdb::ReadOptions(), db.cf(kDataInfoCf), as_slice(key), &record);
  return stored_timestamp(key, status, record);
}

namespace {

// Writes one sample's records in a batch of their own; gives Stored or
// Removed. `value`'s payload is released once the batch holds its copy, so
// that the payload is not held a third time while RocksDB copies the batch
// into its memtable.
KResult<IngestOutcome> write_sample(Db& db, SampleKind kind, std::string_view key, Value& value,
                                    const Timestamp& timestamp) {
  trace_write(db, kind, key);
  const DataInfoRecord record = KTRY(sample_record(kind, value, timestamp));
  rocksdb::WriteBatch batch(kBatchHeaderBytes + record_bytes(kind, key, value, record));
  KTRY(add_records(db, batch, kind, key, value, record));
  value.payload = KBuf();
  auto outcome = write_batch(db, batch, kind == SampleKind::Delete ? IngestOutcome::Removed : IngestOutcome::Stored);
  if (outcome.ok()) note_written(db, kind, key, timestamp);
  return outcome;
}

}  // namespace

KResult<IngestOutcome> put_kv(Db& db, std::string_view key, Value value, const Timestamp& timestamp) {
  return write_sample(db, SampleKind::Put, key, value, timestamp);
}

KResult<IngestOutcome> delete_kv(Db& db, std::string_view key, const Timestamp& timestamp) {
  Value none;
  return write_sample(db, SampleKind::Delete, key, none, timestamp);
}

// A sample on its way into the storage, in its caller's coroutine frame.
// Queued, it belongs to the writer until its handoff is signalled. The
// writer releases its payload once a batch holds it.
struct RocksdbStorage::PendingSample {
  PendingSample(Sample& s, std::string_view k) : sample(s), key(k) {}

  Sample& sample;
  std::string_view key;  // the storage key, in `sample`'s key expression
  PendingSample* next = nullptr;
  // Set by the writer that took the sample, before the handoff.
  std::optional<KResult<IngestOutcome>> result;
  // Set instead of a result when the sample's caller becomes the writer.
  bool lead = false;
  Handoff handoff;
};

bool RocksdbStorage::writing_samples() {
  std::lock_guard lock(queue_mu_);
  return writing_;
}

size_t RocksdbStorage::waiting_samples() {
  std::lock_guard lock(queue_mu_);
  return queued_;
}

namespace {

// The storages whose written samples' callers this thread is resuming now,
// innermost first. A sample such a caller offers one of them queues for the
// writer that resumes it instead of writing there and then: writers would
// nest on the thread's stack, each writing one sample while its outer writer
// could batch them.
struct Resumption {
  const RocksdbStorage* storage;
  const Resumption* outer;
};
thread_local const Resumption* resumptions = nullptr;

bool resuming_callers_of(const RocksdbStorage* storage) {
  for (const Resumption* r = resumptions; r != nullptr; r = r->outer) {
    if (r->storage == storage) return true;
  }
  return false;
}

// Marks this thread as resuming callers of `storage`'s writes while it lives.
// REQUIRES: created and destroyed on one thread, with nothing suspended in
// between.
class ResumingCallers {
 public:
  explicit ResumingCallers(const RocksdbStorage* storage) : frame_{storage, resumptions} { resumptions = &frame_; }
  ~ResumingCallers() { resumptions = frame_.outer; }
  ResumingCallers(const ResumingCallers&) = delete;
  ResumingCallers& operator=(const ResumingCallers&) = delete;

 private:
  Resumption frame_;
};

}  // namespace

bool RocksdbStorage::join_or_write(PendingSample& self) {
  std::lock_guard lock(queue_mu_);
  if (!writing_ && !resuming_callers_of(this)) {
    writing_ = true;
    return true;
  }
  if (queue_tail_ != nullptr) {
    queue_tail_->next = &self;
  } else {
    queue_head_ = &self;
  }
  queue_tail_ = &self;
  ++queued_;
  return false;
}

RocksdbStorage::PendingSample* RocksdbStorage::pop_queued() {
  PendingSample* p = queue_head_;
  queue_head_ = p->next;
  if (queue_head_ == nullptr) queue_tail_ = nullptr;
  --queued_;
  p->next = nullptr;
  return p;
}

RocksdbStorage::PendingSample* RocksdbStorage::take_batch(PendingSample* first) {
  std::lock_guard lock(queue_mu_);
  size_t count = 0;
  size_t bytes = 0;
  PendingSample* head = first;
  PendingSample* tail = first;
  if (first != nullptr) {
    first->next = nullptr;
    count = 1;
    bytes = first->key.size() + first->sample.value.payload.size();
  }
  while (queue_head_ != nullptr && count < kIngestBatchSamples && bytes < kIngestBatchBytes) {
    PendingSample* p = pop_queued();
    if (tail != nullptr) {
      tail->next = p;
    } else {
      head = p;
    }
    tail = p;
    ++count;
    bytes += p->key.size() + p->sample.value.payload.size();
  }
  return head;
}

std::optional<KResult<IngestOutcome>> RocksdbStorage::judge(const PendingSample& pending, const Timestamp& timestamp,
                                                            const std::optional<Timestamp>& latest) const {
  const Sample& sample = pending.sample;
  if (latest && timestamp < *latest) {
    log()->debug("{} on {} dropped: out-of-date", to_string(sample.kind), sample.key_expr.as_str());
    return IngestOutcome::Stale;
  }
  if (write_refusal_) {
    return KERROR("Cannot write {}: {}", quoted_form(pending.key), *write_refusal()).with_code(ErrorCode::NoSpace);
  }
  if (read_only_) {
    log()->warn("Received {} for read-only DB on {} - ignored", to_string(sample.kind), Quoted{pending.key});
    return KError::bare("Received update for read-only DB");
  }
  return std::nullopt;
}

KResult<IngestOutcome> RocksdbStorage::write_one(Db& db, PendingSample& pending) {
  Sample& sample = pending.sample;
  const Timestamp timestamp = sample.timestamp ? *sample.timestamp : new_reception_timestamp();
  const auto stored = get_timestamp(db, pending.key);
  if (!stored.ok()) return stored.error();
  if (auto outcome = judge(pending, timestamp, *stored)) return *std::move(outcome);
  return write_sample(db, sample.kind, pending.key, sample.value, timestamp);
}

void RocksdbStorage::write_many(Db& db, PendingSample* batch) {
  struct Item {
    PendingSample* pending;
    Timestamp timestamp;
    size_t key;                   // index among the distinct keys
    bool accepted = false;        // to be written
    bool stale_by_batch = false;  // out of date against an accepted one
  };
  // What a key's freshness check compares with: the stored record, then the
  // latest accepted sample of the batch.
  struct KeyState {
    std::optional<KError> error;
    std::optional<Timestamp> latest;
    bool latest_in_batch = false;
  };
  std::vector<Item> items;
  std::vector<rocksdb::Slice> keys;
  std::unordered_map<std::string_view, size_t> key_index;
  for (PendingSample* p = batch; p != nullptr; p = p->next) {
    const Timestamp timestamp = p->sample.timestamp ? *p->sample.timestamp : new_reception_timestamp();
    const auto [it, added] = key_index.try_emplace(p->key, keys.size());
    if (added) keys.push_back(as_slice(p->key));
    items.push_back(Item{p, timestamp, it->second});
  }

  std::vector<rocksdb::PinnableSlice> records(keys.size());
  std::vector<rocksdb::Status> statuses(keys.size());
  db.raw().MultiGet(rocksdb::ReadOptions(), db.cf(kDataInfoCf), keys.size(), keys.data(), records.data(),
                    statuses.data());
  std::vector<KeyState> states(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    auto stored = stored_timestamp(keys[k].ToStringView(), statuses[k], records[k]);
    if (stored.ok()) {
      states[k].latest = *stored;
    } else {
      states[k].error = std::move(stored).error();
    }
  }
  records.clear();

  // Judged in arrival order.
  std::vector<std::optional<DataInfoRecord>> records_to_write(items.size());
  bool any_accepted = false;
  for (size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    PendingSample& p = *item.pending;
    KeyState& state = states[item.key];
    if (state.error) {
      p.result = *state.error;
      continue;
    }
    if (auto outcome = judge(p, item.timestamp, state.latest)) {
      // Out of date against an accepted sample of this batch, it depends on
      // that one's write.
      item.stale_by_batch = state.latest_in_batch && outcome->ok() && **outcome == IngestOutcome::Stale;
      p.result = std::move(outcome);
      continue;
    }
    trace_write(db, p.sample.kind, p.key);
    auto record = sample_record(p.sample.kind, p.sample.value, item.timestamp);
    if (!record.ok()) {
      p.result = std::move(record).error();
      continue;
    }
    records_to_write[i].emplace(std::move(record).value());
    item.accepted = true;
    any_accepted = true;
    state.latest = item.timestamp;
    state.latest_in_batch = true;
    p.result = p.sample.kind == SampleKind::Delete ? IngestOutcome::Removed : IngestOutcome::Stored;
  }
  if (!any_accepted) return;

  // Written in key order (a key's samples keep theirs): each memtable insert
  // then starts beside the one before instead of searching from the top.
  std::vector<size_t> key_order;
  key_order.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].accepted) key_order.push_back(i);
  }
  // Ties broken by arrival (std::stable_sort would do the same, but
  // libstdc++ 12's uses a buffer interface that clang flags as deprecated).
  std::sort(key_order.begin(), key_order.end(), [&](size_t a, size_t b) {
    return std::pair(items[a].pending->key, a) < std::pair(items[b].pending->key, b);
  });
  size_t batch_bytes = kBatchHeaderBytes;
  for (const size_t i : key_order) {
    const PendingSample& p = *items[i].pending;
    batch_bytes += record_bytes(p.sample.kind, p.key, p.sample.value, *records_to_write[i]);
  }
  rocksdb::WriteBatch writes(batch_bytes);
  std::optional<KError> failure;
  for (const size_t i : key_order) {
    const PendingSample& p = *items[i].pending;
    auto added = add_records(db, writes, p.sample.kind, p.key, p.sample.value, *records_to_write[i]);
    if (!added.ok()) {
      // Only sizes past RocksDB's limits fail here: the batch as a whole is
      // refused, as a failed write would be.
      failure = std::move(added).error();
      break;
    }
  }
  // The batch holds its copies of the payloads (see write_sample).
  for (const size_t i : key_order) items[i].pending->sample.value.payload = KBuf();
  if (!failure) {
    const rocksdb::Status written = db.raw().Write(db.write_options(), &writes);
    if (!written.ok()) failure = rocksdb_err_to_kerr(written);
  }
  if (failure) {
    for (Item& item : items) {
      if (item.accepted || item.stale_by_batch) item.pending->result = *failure;
    }
    return;
  }
  for (const Item& item : items) {
    if (item.accepted) note_written(db, item.pending->sample.kind, item.pending->key, item.timestamp);
  }
}

void RocksdbStorage::stop_writing() {
  std::lock_guard lock(queue_mu_);
  writing_ = false;
}

bool RocksdbStorage::take_up_queue(bool write_more) {
  PendingSample* successor = nullptr;
  {
    std::lock_guard lock(queue_mu_);
    if (writing_ || queue_head_ == nullptr) return false;
    writing_ = true;
    if (write_more) return true;
    successor = pop_queued();
    successor->lead = true;
  }
  successor->handoff.signal();
  return false;
}

void RocksdbStorage::hand_over() {
  stop_writing();
  (void)take_up_queue(/*write_more=*/false);
}

asio::awaitable<KResult<IngestOutcome>> RocksdbStorage::on_sample(Sample sample) {
  const keyexpr full_key = sample.key_expr.as_keyexpr();
  std::string_view key = full_key.as_str();
  if (config_.strip_prefix) {
    const auto remainders = full_key.strip_prefix(*config_.strip_prefix);
    if (remainders.size() != 1) {
      co_return KERROR("Received a Sample with keyexpr not starting with path_prefix '{}': '{}'",
                       config_.strip_prefix->as_str(), full_key.as_str())
          .with_code(ErrorCode::InvalidArgument);
    }
    key = remainders.front().as_str();
  }
  // The record's reader accepts only UTF-8 suffixes: a value stored with
  // another one could never be read back.
  if (sample.kind == SampleKind::Put) {
    if (auto bad = utf8_check(sample.value.encoding.suffix)) {
      co_return KERROR("Invalid encoding suffix {}: it must be valid UTF-8 ({})",
                       quoted_form(sample.value.encoding.suffix), bad->to_string())
          .with_code(ErrorCode::InvalidArgument);
    }
  }

  PendingSample self(sample, key);
  if (!join_or_write(self)) {
    // Another caller writes: it writes this sample too, or hands the writing
    // over to it.
    co_await self.handoff.wait();
    if (!self.lead) co_return *std::move(self.result);
  }

  // The writer: its own sample first (alone when nobody waits), then batches
  // of the samples queued meanwhile, a bounded number of rounds.
  std::optional<KResult<IngestOutcome>> own;
  for (int round = 0;; ++round) {
    PendingSample* batch = nullptr;
    {
      DbCell::Guard guard;
      bool cancelled = false;
      try {
        guard = co_await db_->lock();
      } catch (...) {
        // Cancelled while waiting, before taking anything: the writing passes
        // on. Once its own sample is written, the caller still gets its
        // outcome.
        if (!own) {
          hand_over();
          throw;
        }
        cancelled = true;
      }
      if (cancelled) {
        hand_over();
        break;
      }
      Db& db = open_db_of(*guard);
      batch = take_batch(round == 0 ? &self : nullptr);
      if (batch != nullptr && batch->next == nullptr) {
        batch->result = write_one(db, *batch);
      } else if (batch != nullptr) {
        write_many(db, batch);
      }
    }
    // Every outcome is known and its write has returned: the writing is
    // given up, so that a sample arriving from another thread now writes at
    // once instead of waiting while the callers resume here. They resume
    // each on its own executor; those whose executor can run on this thread
    // at once (a thread of its pool, an idle strand of it) resume inside
    // this loop, one after the other, without a hop through the pool's
    // queue. What they offer this storage meanwhile queues, so the next
    // batch forms from it.
    stop_writing();
    {
      const ResumingCallers resuming(this);
      for (PendingSample* p = batch; p != nullptr;) {
        PendingSample* next = p->next;
        if (p == &self) {
          own = std::move(self.result);
        } else {
          p->handoff.signal_inline();  // `p` may be gone once signalled
        }
        p = next;
      }
    }
    // What queued meanwhile while nobody else took the writing: this caller
    // writes it, for a bounded number of rounds, then passes it on.
    if (!take_up_queue(/*write_more=*/round + 1 < kIngestRoundsPerWriter)) break;
  }
  co_return *std::move(own);
}

// ---------------------------------------------------------------------------
// Queries

KResult<std::optional<std::pair<Value, Timestamp>>> get_kv(Db& db, std::string_view key,
                                                            const rocksdb::ReadOptions& options) {
  using Found = std::optional<std::pair<Value, Timestamp>>;
  log()->trace("Get key {} from {}", key, DbDescription{db.path()});
  std::string payload;
  std::string record;
  const rocksdb::Status payload_status = db.raw().Get(options, db.cf(kDefaultCf), as_slice(key), &payload);
  const rocksdb::Status record_status = db.raw().Get(options, db.cf(kDataInfoCf), as_slice(key), &record);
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

namespace {

// Whether `record`'s deleted flag reads, and says not deleted.
bool not_deleted(std::string_view record) {
  const auto deleted = decode_deleted_flag(record);
  return deleted.ok() && !*deleted;
}

}  // namespace

KResult<OwnedKeyExpr> stored_key_expr(std::string_view raw_key, OwnedKeyExprArena& arena) {
  // One pass over the key for what the storage writes.
  if (keyexpr::is_plain_ascii(raw_key)) return arena.make(keyexpr::from_str_unchecked(raw_key));
  // A key of valid UTF-8 is its own text; only others need a repaired copy.
  if (is_valid_utf8(raw_key)) return arena.try_make(raw_key);
  return arena.try_make(utf8_lossy(raw_key));
}

MatchingScan::MatchingScan(Db& db, keyexpr key_expr)
    : key_expr_(key_expr),
      start_(scan_start(key_expr)),
      bound_(prefix_upper_bound(start_)),
      bound_slice_(bound_),
      view_(db),
      db_(db.raw()),
      options_(view_.read_options()) {
  log()->trace("Find keys matching {} from {} using prefix seek with '{}'", key_expr.as_str(),
               DbDescription{db.path()}, start_);
  // Every matching key starts with `start_`, so the scan stops at the first
  // key that does not. Both iterators and the payload reads share one
  // snapshot, taken under the storage's mutex.
  options_.prefix_same_as_start = true;
  if (!bound_.empty()) options_.iterate_upper_bound = &bound_slice_;
  // The iterators are created by the first collect, without the mutex (see
  // get_all_entries): they read the snapshot all the same.
  records_cf_ = db.cf(kDataInfoCf);
  payloads_cf_ = db.cf(kDefaultCf);
}

MatchingScan::~MatchingScan() {
  // The iterators go before the snapshot they read and the lease.
  records_.reset();
  payloads_.reset();
}

rocksdb::Status MatchingScan::read_payload(const rocksdb::Slice& key, std::string& payload) {
  // The payload iterator walks beside the records; a short gap is stepped
  // over, a longer one sought.
  if (!payloads_positioned_) {
    payloads_->Seek(key);
    payloads_positioned_ = true;
  } else if (payloads_->Valid() && payloads_->key().compare(key) < 0) {
    payloads_->Next();
    if (payloads_->Valid() && payloads_->key().compare(key) < 0) payloads_->Seek(key);
  }
  if (payloads_->Valid()) {
    if (payloads_->key() != key) return rocksdb::Status::NotFound();
    payload.assign(payloads_->value().data(), payloads_->value().size());
    return rocksdb::Status::OK();
  }
  if (payloads_->status().ok()) return rocksdb::Status::NotFound();
  // The iterator failed somewhere on its way: a point read in the same
  // snapshot decides for this key, and the iterator seeks afresh for the next.
  payloads_positioned_ = false;
  return db_.Get(options_, payloads_cf_, key, &payload);
}

KResult<void> MatchingScan::collect(std::vector<QueryResult>& results) {
  size_t bytes = 0;
  return collect(results, bytes, SIZE_MAX, SIZE_MAX);
}

KResult<void> MatchingScan::collect(std::vector<QueryResult>& results, size_t& bytes, size_t max_results,
                                    size_t max_bytes) {
  if (ended_) return ok_result();
  const std::string_view key_expr = key_expr_.as_str();
  if (!started_) {
    records_.reset(db_.NewIterator(options_, records_cf_));
    payloads_.reset(db_.NewIterator(options_, payloads_cf_));
    records_->Seek(as_slice(start_));
    started_ = true;
  }
  rocksdb::Iterator& it = *records_;
  for (; it.Valid(); it.Next()) {
    // Stops before the next record, so the walk resumes at it.
    if (results.size() >= max_results || bytes >= max_bytes) return ok_result();
    // Decoded once, for the deleted flag and the reply. A record that does
    // not decode is skipped silently when its deleted flag does not read or
    // says deleted, and with a warning further down otherwise.
    const std::string_view record = it.value().ToStringView();
    auto info = decode_data_info(record);
    if (info.ok() ? info->deleted : !not_deleted(record)) continue;

    const std::string_view raw_key = it.key().ToStringView();
    auto stored_ke = stored_key_expr(raw_key, arena_);
    if (!stored_ke.ok()) {
      log()->warn("Replying to query on {} : skipped stored key {} : {}", key_expr, utf8_lossy(raw_key),
                  stored_ke.error().to_string());
      continue;
    }
    if (!stored_ke->as_keyexpr().intersects(key_expr_)) continue;

    std::string payload;
    const rocksdb::Status status = read_payload(as_slice(raw_key), payload);
    // No payload: nothing to reply. A payload that cannot be read is not
    // absent: the scan ends with the failure, after what it found before.
    if (status.IsNotFound()) continue;
    if (!status.ok()) {
      log()->warn("Replying to query on {} : failed get key {} : {}", key_expr, stored_ke->as_str(),
                  status.ToString());
      ended_ = true;
      return rocksdb_err_to_kerr(status);
    }
    if (!info.ok()) {
      log()->warn("Replying to query on {} : failed to decode data_info for key {}", key_expr, stored_ke->as_str());
      continue;
    }
    bytes += raw_key.size() + payload.size();
    // Made in place: no result moved on the way in.
    results.emplace_back(std::string(), Value{KBuf(std::move(payload)), std::move(info->encoding)}, info->timestamp,
                         std::move(stored_ke).value());
  }
  ended_ = true;
  if (!it.status().ok()) {
    KError error = rocksdb_err_to_kerr(it.status());
    log()->warn("Replying to query on {} : scan failed: {}", key_expr, error.to_string());
    return error;
  }
  return ok_result();
}

KResult<void> find_matching_kv(Db& db, keyexpr key_expr, std::vector<QueryResult>& results) {
  return MatchingScan(db, key_expr).collect(results);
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

  // The database work, one step per key in their order. Holding the mutex
  // shared (queries do not wait for one another), a query takes only
  // snapshots of the database as it is then, and leases that keep it open:
  // one for its exact reads, one per wildcard scan; the reads and walks run
  // after the mutex is released, and see exactly what they would have seen
  // under it. So a query does not keep writers waiting while it reads.
  struct Step {
    keyexpr key;
    std::optional<QueryResult> exact;   // an exact read's value
    std::optional<KError> failure;      // an exact read that failed
    std::unique_ptr<MatchingScan> scan;
  };
  std::vector<Step> steps;
  steps.reserve(keys.size());
  std::optional<SnapshotLease> reads;  // for the exact reads
  {
    auto guard = co_await db_->lock_shared();
    Db& db = open_db_of(*guard);
    for (const keyexpr key : keys) {
      const bool wildcard = key.is_wild();
      if (!wildcard && !reads) reads.emplace(db);
      steps.push_back(
          Step{key, std::nullopt, std::nullopt, wildcard ? std::make_unique<MatchingScan>(db, key) : nullptr});
    }
  }
  // The exact reads, in the keys' order; the lease keeps the database open
  // and they do not suspend (see WalkLease).
  if (reads) {
    const rocksdb::ReadOptions options = reads->read_options();
    for (Step& step : steps) {
      if (step.scan) continue;
      auto found = get_kv(reads->db(), step.key.as_str(), options);
      if (!found.ok()) {
        log()->warn("Replying to query on {} : failed get key {} : {}", selector.to_string(), step.key.as_str(),
                    found.error().to_string());
        // A record that does not decode is skipped, as a scan skips it; a
        // read that failed fails the query.
        if (found.error().code() != ErrorCode::InvalidData) step.failure = std::move(found).error();
        continue;
      }
      if (!found->has_value()) continue;
      auto& [value, timestamp] = **found;
      if (config_.strip_prefix) {
        step.exact = QueryResult{std::string(step.key.as_str()), std::move(value), timestamp};
      } else {
        // The stored key is the query's own key expression.
        step.exact = QueryResult{std::string(), std::move(value), timestamp, selector.key_expr.owned()};
      }
    }
    reads.reset();
  }

  // The replies go out in batches as the scans walk, so a scan holds at most
  // one batch at a time. A read that fails keeps what was read: the replies
  // go out all the same and the query then fails with the first failure, in
  // the order of the keys. A querier that is gone ends the query.
  std::optional<KError> failure;
  std::vector<QueryResult> batch;
  size_t batch_bytes = 0;
  bool querier_gone = false;
  for (auto& step : steps) {
    if (step.failure) {
      if (!failure) failure = std::move(step.failure);
      continue;
    }
    if (step.exact) {
      batch.push_back(*std::move(step.exact));
      continue;
    }
    if (!step.scan) continue;  // an exact read that found nothing
    // Room for a whole batch once, rather than growing it reply by reply.
    batch.reserve(kQueryBatchResults);
    while (!step.scan->ended()) {
      auto scanned = step.scan->collect(batch, batch_bytes, kQueryBatchResults, kQueryBatchBytes);
      if (!scanned.ok() && !failure) failure = std::move(scanned).error();
      if (step.scan->ended()) break;
      // The batch is full and the scan goes on: the walk waits for the
      // querier while its lease keeps the database open (see WalkLease).
      const bool sent = co_await send_replies(query, batch);
      querier_gone = !sent;
      batch_bytes = 0;
      if (querier_gone) break;
    }
    step.scan.reset();
    if (querier_gone) break;
  }
  if (!querier_gone) co_await send_replies(query, batch);
  if (failure) co_return *std::move(failure);
  co_return ok_result();
}

namespace {

// A reply key's text kept for the error line of a reply that failed once the
// reply is gone: a short text copied here (no shared count touched), a longer
// one by sharing the key's buffer.
class KeptKeyText {
 public:
  explicit KeptKeyText(const OwnedKeyExpr& key) {
    const std::string_view text = key.as_str();
    if (text.size() <= sizeof(short_)) {
      std::memcpy(short_, text.data(), text.size());
      size_ = text.size();
    } else {
      long_ = key;
    }
  }
  KeptKeyText(const KeptKeyText&) = delete;
  KeptKeyText& operator=(const KeptKeyText&) = delete;

  std::string_view text() const { return long_ ? long_->as_str() : std::string_view(short_, size_); }

 private:
  char short_[64];
  size_t size_ = 0;
  std::optional<OwnedKeyExpr> long_;
};

}  // namespace

asio::awaitable<bool> RocksdbStorage::send_replies(const Query& query, std::vector<QueryResult>& results) {
  const Selector& selector = query.selector();
  // Without a strip prefix each reply's key is one the query matched: a
  // scan's key was checked against the query's key expression, an exact
  // read's is the query's own.
  const bool known_to_intersect = !config_.strip_prefix;
  bool querier_gone = false;
  for (auto& result : results) {
    auto reply_ke = config_.strip_prefix ? config_.strip_prefix->as_keyexpr().join(result.key_text())
                    : result.stored_key  ? KResult<OwnedKeyExpr>(*std::move(result.stored_key))
                                         : OwnedKeyExpr::try_from(std::string_view(result.key));
    if (!reply_ke.ok()) {
      log()->error("Error replying to query on {} with {}: {}", selector.to_string(), result.key_text(),
                   reply_ke.error().to_string());
      continue;
    }
    const KeptKeyText reply_key(*reply_ke);
    Sample reply{KeyExpr(std::move(reply_ke).value()), std::move(result.value), SampleKind::Put, result.timestamp,
                 SourceInfo::empty()};
    // Query::reply in its two parts, so that a reply is one coroutine.
    auto checked = query.check_reply(reply, known_to_intersect);
    if (!checked.ok()) {
      log()->error("Error replying to query on {} with {}: {}", selector.to_string(), reply_key.text(),
                   checked.error().to_string());
      continue;
    }
    // A channel that takes the reply at once spares the coroutine.
    std::optional<bool> sent = query.try_send_checked(reply);
    if (!sent) {
      const bool waited = co_await query.send_checked(std::move(reply));
      sent = waited;
    }
    if (!*sent) {
      log()->error("Error replying to query on {} with {}: {}", selector.to_string(), reply_key.text(),
                   Query::closed_error().to_string());
      // Every later reply would fail the same way.
      querier_gone = true;
      break;
    }
  }
  results.clear();
  co_return !querier_gone;
}

// ---------------------------------------------------------------------------
// Enumeration

namespace {

// The list of an enumeration, grown without doubling: a growing vector holds
// its old and new buffers at once and keeps up to twice its entries' room.
// The list is reserved from RocksDB's key estimate plus a little; entries
// beyond that go to blocks of a fixed size, and only then is the list moved
// into one of the exact size. A list far larger than what it holds is
// shrunk.
class EntryList {
 public:
  explicit EntryList(uint64_t estimate) {
    const uint64_t room = estimate + estimate / 16 + 64;
    list_.reserve(static_cast<size_t>(std::min<uint64_t>(room, list_.max_size())));
  }

  void add(OwnedKeyExpr key, const Timestamp& timestamp) {
    if (overflow_.empty() && list_.size() < list_.capacity()) {
      list_.emplace_back(std::move(key), timestamp);
      return;
    }
    if (overflow_.empty() || overflow_.back().size() == kBlock) {
      overflow_.emplace_back();
      overflow_.back().reserve(kBlock);
    }
    overflow_.back().emplace_back(std::move(key), timestamp);
  }

  std::vector<StoredEntry> take() && {
    if (overflow_.empty()) {
      if (list_.capacity() > list_.size() + list_.size() / 4 + 1024) list_.shrink_to_fit();
      return std::move(list_);
    }
    size_t size = list_.size();
    for (const auto& block : overflow_) size += block.size();
    std::vector<StoredEntry> all;
    all.reserve(size);
    std::move(list_.begin(), list_.end(), std::back_inserter(all));
    std::vector<StoredEntry>().swap(list_);
    for (auto& block : overflow_) {
      std::move(block.begin(), block.end(), std::back_inserter(all));
      std::vector<StoredEntry>().swap(block);
    }
    return all;
  }

 private:
  static constexpr size_t kBlock = 16384;
  std::vector<StoredEntry> list_;
  std::vector<std::vector<StoredEntry>> overflow_;
};

// The step of an enumeration or a listing at one record of its walk: calls
// `add(key, head)` with the entry's key expression and the record's
// timestamp and deleted flag. The key is the stored one, repaired when it is
// not valid UTF-8 (every key the storage writes is), joined to the strip
// prefix when there is one, else made in `arena`; the whole record is
// checked. Fails with "Invalid key in database: '{}' - {}" or "Getting all
// entries : failed to decode data_info for key '{}'".
template <typename Add>
[[gnu::always_inline]] inline KResult<void> walk_record(const rocksdb::Iterator& it,
                                                        const std::optional<OwnedKeyExpr>& strip_prefix,
                                                        OwnedKeyExprArena& arena, Add&& add) {
  const std::string_view raw_key = it.key().ToStringView();
  auto ke = [&]() -> KResult<OwnedKeyExpr> {
    if (!strip_prefix) return stored_key_expr(raw_key, arena);
    // A key of valid UTF-8 is its own text; only others need a repaired copy.
    std::string repaired;
    std::string_view key = raw_key;
    if (!is_valid_utf8(raw_key)) key = repaired = utf8_lossy(raw_key);
    return strip_prefix->as_keyexpr().join(key);
  }();
  if (!ke.ok()) {
    return KERROR("Invalid key in database: '{}' - {}", utf8_lossy(raw_key), ke.error().to_string())
        .with_code(ErrorCode::InvalidData);
  }
  const auto head = check_data_info(it.value().ToStringView());
  if (!head.ok()) {
    return KERROR("Getting all entries : failed to decode data_info for key '{}'", utf8_lossy(raw_key))
        .with_code(ErrorCode::InvalidData);
  }
  add(std::move(ke).value(), *head);
  return ok_result();
}

}  // namespace

asio::awaitable<KResult<std::vector<StoredEntry>>> RocksdbStorage::get_all_entries() {
  // The view (snapshot and lease) is declared first so that, however the
  // walk ends (an exception included), the iterator is released before the
  // snapshot, and both while the lease still holds the database open.
  std::optional<SnapshotLease> view;
  std::unique_ptr<rocksdb::Iterator> it;
  uint64_t estimate = 0;
  {
    auto guard = co_await db_->lock_shared();
    Db& db = open_db_of(*guard);
    // The snapshot is the database as it is now; the walk needs no mutex.
    // Only the snapshot is taken under the mutex: creating the iterator
    // allocates (its arena, a reader per table), and an allocation can wait
    // for another thread's large free, which would keep writers out.
    view.emplace(db);
    if (!db.raw().GetIntProperty(db.cf(kDataInfoCf), "rocksdb.estimate-num-keys", &estimate)) estimate = 0;
  }
  it = view->iterator(kDataInfoCf);
  // The walk does not suspend while it holds the lease (see WalkLease).
  auto walked = [&]() -> KResult<std::vector<StoredEntry>> {
    EntryList entries(estimate);
    // The keys' texts go into shared blocks: one allocation per few hundred
    // entries instead of one per entry.
    OwnedKeyExprArena arena;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      // A damaged record fails the call; only its timestamp is kept.
      KTRY(walk_record(*it, config_.strip_prefix, arena,
                       [&](OwnedKeyExpr key, const RecordHead& head) { entries.add(std::move(key), head.timestamp); }));
    }
    // An iterator error is not the end of the data: report it rather than a
    // partial list.
    if (!it->status().ok()) return rocksdb_err_to_kerr(it->status());
    return std::move(entries).take();
  }();
  it.reset();
  view.reset();
  co_return walked;
}

asio::awaitable<KResult<void>> RocksdbStorage::list_entries(EntrySink& sink) {
  // Declared in the order get_all_entries declares them, for the same reason.
  std::optional<SnapshotLease> view;
  std::unique_ptr<rocksdb::Iterator> it;
  {
    auto guard = co_await db_->lock_shared();
    view.emplace(open_db_of(*guard));
  }
  it = view->iterator(kDataInfoCf);
  OwnedKeyExprArena arena;
  std::vector<ListedEntry> batch;
  batch.reserve(list_batch_entries_);
  std::optional<KError> failure;
  it->SeekToFirst();
  for (bool more = true; more;) {
    size_t bytes = 0;
    for (; it->Valid() && batch.size() < list_batch_entries_ && bytes < kListBatchBytes; it->Next()) {
      auto walked = walk_record(*it, config_.strip_prefix, arena, [&](OwnedKeyExpr key, const RecordHead& head) {
        bytes += key.as_str().size();
        batch.push_back(ListedEntry{std::move(key), head.timestamp, head.deleted});
      });
      if (!walked.ok()) {
        failure = std::move(walked).error();
        break;
      }
    }
    more = !failure && it->Valid();
    // An iterator error is not the end of the data: the listing fails.
    if (!more && !failure && !it->status().ok()) failure = rocksdb_err_to_kerr(it->status());
    if (batch.empty()) break;
    // The walk waits for the sink while its lease keeps the database open
    // (see WalkLease).
    if (!co_await sink.take(batch)) more = false;
    batch.clear();
    batch.reserve(list_batch_entries_);  // a sink may have moved its buffer away
  }
  it.reset();
  view.reset();
  if (failure) co_return *std::move(failure);
  co_return ok_result();
}

// ---------------------------------------------------------------------------
// Close

void RocksdbStorage::close() {
  auto guard = db_->lock_blocking();
  std::optional<Db> db = std::move(*guard);
  guard->reset();
  if (timer_) timer_->stop();
  if (db) {
    // A storage opened read-only for a full disk has nothing to flush (a
    // configured read-only one still tries, and logs RocksDB's refusal).
    if (!write_refusal_) {
      rocksdb::Status flushed = db->raw().Flush(rocksdb::FlushOptions(), db->handles());
      if (!flushed.ok()) log()->warn("Closing Rocksdb storage, flush failed: {}", flushed.ToString());
    }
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
