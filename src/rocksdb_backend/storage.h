// RocksdbStorage: one storage of the RocksDB volume, keeping the samples of
// one key expression in a database of its own.
//
// The database sits in a cell (`db`): an asynchronous mutex over an optional
// open Db, shared with the storage's garbage collection. Ingestion holds that
// mutex for its whole database work; samples that arrive while another one
// is written wait in the storage's ingest queue, and the writer takes them
// along in arrival order into one batch (see on_sample). Queries, the
// enumeration and the listing take their snapshots holding the mutex shared
// (with one another; never beside a writer or the collection, so each sees
// the database as it was between two of their holds) and read after releasing it,
// under a WalkLease: a query's exact reads in its snapshot, its wildcard
// scans and the walks with iterators made after the mutex was released; a
// query sends its replies, and a listing its entries, in batches as they
// walk. The RocksDB calls made under the mutex are synchronous.
// Releasing the storage runs its close sequence on the releasing thread and
// blocks it until done, after every walk in progress.
//
// Thread-safety: safe for concurrent use; the host may run several
// operations of one storage at once, on one thread or a pool.
#ifndef KAVEX_ROCKSDB_BACKEND_STORAGE_H_
#define KAVEX_ROCKSDB_BACKEND_STORAGE_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rocksdb/snapshot.h>

#include "async/async_mutex.h"
#include "async/handoff.h"
#include "core/logging.h"
#include "host/interface.h"
#include "keyexpr/keyexpr.h"
#include "rocksdb_backend/db.h"
#include "rocksdb_backend/offline.h"
#include "rocksdb_backend/settings.h"
#include "timer/timer.h"

namespace kavex::rocksdb_backend {

using DbCell = AsyncMutex<std::optional<Db>>;

// The open database of a locked cell, for `operation`. Ends the process with
// "{operation} met a closed database" on standard error when the cell was
// emptied: only the close sequence empties it, and nothing runs after it.
Db& open_db_of(std::optional<Db>& cell, std::string_view operation = "storage operation");

// The plug-in's logger (target kbackend_rocksdb), looked up once.
const std::shared_ptr<spdlog::logger>& log();

struct QueryResult;

// The most results, and about the most bytes of their keys and payloads, a
// query holds before sending them as replies.
inline constexpr size_t kQueryBatchResults = 256;
inline constexpr size_t kQueryBatchBytes = size_t{1} << 20;

// The most entries, and about the most bytes of their keys, a listing holds
// before handing them to its sink.
inline constexpr size_t kListBatchEntries = 1024;
inline constexpr size_t kListBatchBytes = size_t{1} << 20;

// The most samples, and about the most bytes of their keys and payloads, one
// write of the ingest queue takes.
inline constexpr size_t kIngestBatchSamples = 256;
inline constexpr size_t kIngestBatchBytes = size_t{1} << 20;
// How many batches one writer writes for others before it hands the writing
// over to the first sample still waiting, so that no caller waits long for
// others' work.
inline constexpr int kIngestRoundsPerWriter = 8;

class RocksdbStorage final : public Storage, public StorageProbe {
 public:
  // A read-only storage with a `write_refusal` was configured writable but
  // could only be opened read-only: its writes fail with that text.
  RocksdbStorage(StorageConfig config, std::shared_ptr<DbCell> db, OnClosure on_closure, bool read_only,
                 std::optional<Timer> timer, std::optional<std::string> write_refusal = std::nullopt);
  // The close sequence: waits for the mutex, takes the database out, stops
  // the timer, flushes, closes, keeps or destroys the database directory.
  ~RocksdbStorage() override;

  nlohmann::json get_admin_status() const override;
  // Stores or deletes the sample unless the storage holds a newer one for its
  // key. A sample that finds no other one being written writes itself, as
  // one batch of its two records. One that arrives while another is written
  // joins the ingest queue: the writer, once it has written its own, takes up
  // to kIngestBatchSamples (or about kIngestBatchBytes) waiting samples,
  // reads their freshness in one multi-key read, judges each as if they had
  // been applied one by one in arrival order (a later sample of a key is
  // compared with an earlier accepted one's timestamp) and writes every
  // accepted one in a single batch: one log write, one sync. Each sample
  // completes on its own executor with its own outcome; when the batch's
  // write fails, every sample it held fails with the write's error, as do
  // those found out of date only against a sample of that batch. Nothing
  // completes before the write it depends on has returned. Once a batch is
  // written the writer gives the writing up before the batch's callers
  // resume, so a sample arriving from another thread meanwhile writes at
  // once rather than waiting for them; what the resumed callers offer this
  // storage from inside that resumption queues, and the writer takes it up
  // afterwards unless another caller writes by then.
  asio::awaitable<KResult<IngestOutcome>> on_sample(Sample sample) override;
  // Takes, under the mutex, one snapshot for the exact keys and a
  // MatchingScan for each wildcard key, then answers them after releasing
  // it, in the order of the keys. Replies leave in batches of
  // at most kQueryBatchResults results or about kQueryBatchBytes of keys and
  // payloads, each sent without the mutex before the scan reads on. What is
  // absent (no payload, a deletion marker) is not replied; an exact key whose
  // record does not decode is logged and skipped. A read that fails (RocksDB
  // could not read what is stored: an exact read, a scan's payload or walk)
  // is logged; the other replies are sent and the query then fails with the
  // first failure, RocksDB's status in its message. A reply refused because
  // the querier is gone ends the query (logged once; it then succeeds unless
  // a read failed before).
  asio::awaitable<KResult<void>> on_query(Query query) override;
  asio::awaitable<KResult<std::vector<StoredEntry>>> get_all_entries() override;
  // Walks the records as get_all_entries does (one snapshot taken under the
  // mutex, the walk after it; the same keys, order and failures), each
  // entry's deleted flag read from its record, and hands the entries to
  // `sink` in batches of at most kListBatchEntries entries or about
  // kListBatchBytes of keys, each before the walk reads on: memory does not
  // grow with the number of entries. A failure (an invalid key, a record
  // that does not decode, an iterator error) ends the walk: the entries
  // walked before it are handed on, then the listing fails with it. A sink
  // that wants no more ends the walk, and the listing succeeds.
  asio::awaitable<KResult<void>> list_entries(EntrySink& sink) override;

  // "the disk was full when the storage was opened, so it serves reads only
  // until it is opened again ({the open's error})".
  std::optional<std::string> write_refusal() const override;
  std::optional<StorageFigures> figures() const override;
  KResult<void> checkpoint(const std::filesystem::path& target) const override;

  bool has_timer() const { return timer_.has_value(); }
  // Makes listings hand batches of at most `entries` entries (for tests).
  void set_list_batch_for_testing(size_t entries) { list_batch_entries_ = entries; }
  // Whether a caller writes samples now, and how many samples wait in the
  // ingest queue (for tests).
  bool writing_samples();
  size_t waiting_samples();
  const std::shared_ptr<DbCell>& db_cell() const { return db_; }

 private:
  struct PendingSample;

  void close();
  // Claims the writer's role for `self` when nobody writes and this thread
  // is not resuming callers of this storage's writes (true); queues it
  // otherwise (false).
  bool join_or_write(PendingSample& self);
  // Gives up this caller's writing, leaving nobody writing.
  void stop_writing();
  // Takes the writing up again when samples wait and nobody writes: true
  // when `write_more` (this caller writes the next batch); without it the
  // writing passes to the first waiting sample, and false. False as well
  // when nothing waits or another caller writes.
  bool take_up_queue(bool write_more);
  // Ends this caller's writing: passes it to the first queued sample, or
  // leaves nobody writing when none waits.
  void hand_over();
  // Detaches the first queued sample. REQUIRES: queue_mu_ held, one queued.
  PendingSample* pop_queued();
  // Detaches the samples the next batch writes, in arrival order: `first`
  // (unless null) and then the queued ones, within the batch's bounds.
  PendingSample* take_batch(PendingSample* first);
  // What `pending`, stamped `timestamp`, gets without being written: Stale
  // when `latest` (what its key holds) is newer, or this storage's refusal
  // of writes (logged as such); nullopt when it is to be written.
  std::optional<KResult<IngestOutcome>> judge(const PendingSample& pending, const Timestamp& timestamp,
                                              const std::optional<Timestamp>& latest) const;
  // Judges and writes a batch under the mutex, setting each sample's result.
  void write_many(Db& db, PendingSample* batch);
  // Judges and writes one sample under the mutex.
  KResult<IngestOutcome> write_one(Db& db, PendingSample& pending);
  // Sends `results` (emptied) as replies to `query`, logging each one that
  // fails; false when the querier is gone (the later ones are not sent).
  asio::awaitable<bool> send_replies(const Query& query, std::vector<QueryResult>& results);

  // Declared in reverse order of release: config, db, then timer.
  std::optional<Timer> timer_;
  bool read_only_;
  std::optional<std::string> write_refusal_;
  OnClosure on_closure_;
  std::shared_ptr<DbCell> db_;
  StorageConfig config_;
  size_t list_batch_entries_ = kListBatchEntries;

  // The ingest queue: a singly linked list of samples waiting in their own
  // callers' frames, and whether a writer is at work. Samples wait only
  // while a writer is at work or while a caller that has written resumes
  // the callers of its batch; either takes the queue up when it is done.
  std::mutex queue_mu_;
  bool writing_ = false;                 // guarded by queue_mu_
  PendingSample* queue_head_ = nullptr;  // guarded by queue_mu_
  PendingSample* queue_tail_ = nullptr;  // guarded by queue_mu_
  size_t queued_ = 0;                    // guarded by queue_mu_
};

// Opens the storage of `config` under `root`: checks the volume-specific
// settings (warning about unknown ones), opens the database with open_db
// (when a writable open fails for a full disk, it opens the database
// read-only instead, with a warning, so that reads work and writes fail with
// the open's error until the storage is reopened)
// and, unless read-only, schedules the garbage collection on the executor the
// caller awaits this on. Fails with read_settings' or open_db's error.
asio::awaitable<KResult<std::unique_ptr<RocksdbStorage>>> open_storage(std::filesystem::path root,
                                                                       StorageConfig config);
// The same with another garbage-collection period and, unless null, another
// RocksDB environment (for tests; not owned, it must outlive the storage).
asio::awaitable<KResult<std::unique_ptr<RocksdbStorage>>> open_storage(std::filesystem::path root,
                                                                       StorageConfig config,
                                                                       std::chrono::nanoseconds gc_period,
                                                                       rocksdb::Env* env = nullptr);

// One stored value found by a query: the storage key, value and timestamp.
// The key is held as a key expression when one was made on the way (a scan
// makes each in its arena; an exact query on a storage without strip prefix
// has the query's own), else as text.
struct QueryResult {
  std::string key;  // empty when stored_key is set
  Value value;
  Timestamp timestamp;
  std::optional<OwnedKeyExpr> stored_key = std::nullopt;

  std::string_view key_text() const { return stored_key ? stored_key->as_str() : std::string_view(key); }
};

// The timestamp in `key`'s data-info record; nullopt when it has none.
// Fails with "Failed to get data-info for {}: {}" or the decoder's error.
KResult<std::optional<Timestamp>> get_timestamp(Db& db, std::string_view key);
// Writes the payload and its record in one batch; gives Stored.
KResult<IngestOutcome> put_kv(Db& db, std::string_view key, Value value, const Timestamp& timestamp);
// Removes the payload and writes a deletion marker in one batch; gives Removed.
KResult<IngestOutcome> delete_kv(Db& db, std::string_view key, const Timestamp& timestamp);
// The value and timestamp stored under `key` (no wildcard), both read with
// `options` (in its snapshot, if it names one); nullopt when there is no
// payload or the record is a deletion marker. Fails with rocksdb_err_to_kerr
// of a failed read, or with the decoder's error (code InvalidData) when the
// record does not decode.
KResult<std::optional<std::pair<Value, Timestamp>>> get_kv(Db& db, std::string_view key,
                                                            const rocksdb::ReadOptions& options = {});
// A wildcard scan: every stored value whose key intersects `key_expr` (which
// holds a `*`), in key order. Created under the storage's mutex, it reads the
// database as it was then (one snapshot, taken then, for the records and the
// payloads, which are walked side by side; the iterators are made by the first
// collect) and may be collected after the mutex was released, at once or in
// parts; it holds a WalkLease until destroyed.
class MatchingScan {
 public:
  // REQUIRES: the caller holds the storage's mutex; `key_expr`'s text
  // outlives the scan.
  MatchingScan(Db& db, keyexpr key_expr);
  MatchingScan(const MatchingScan&) = delete;
  MatchingScan& operator=(const MatchingScan&) = delete;
  ~MatchingScan();

  // Appends the matches not collected yet to `results`. Records that do not
  // decode and keys that are no key expressions are logged (or, for a
  // deleted flag that does not read, silently) skipped, as are keys without
  // a payload; a read that fails (the walk of the records, or a payload that
  // RocksDB cannot read) is logged and returned, after appending what was
  // read before it, and ends the scan. It blocks the thread for the whole
  // walk, without the storage's mutex.
  KResult<void> collect(std::vector<QueryResult>& results);
  // The same, stopping before the next record once `results` holds
  // `max_results` or `bytes` (to which each appended result's key and
  // payload sizes are added) reaches `max_bytes`; a later call goes on from
  // there (a call with `results` already full appends nothing).
  KResult<void> collect(std::vector<QueryResult>& results, size_t& bytes, size_t max_results, size_t max_bytes);
  // Whether the walk has reached its end (or failed): collect appends no more.
  bool ended() const { return ended_; }

 private:
  // The payload stored under `key` in the scan's snapshot.
  rocksdb::Status read_payload(const rocksdb::Slice& key, std::string& payload);

  keyexpr key_expr_;
  // The matches' key expressions are made here: one allocation per block of
  // keys instead of one per key.
  OwnedKeyExprArena arena_;
  std::string_view start_;
  std::string bound_;
  rocksdb::Slice bound_slice_;
  SnapshotLease view_;
  rocksdb::DB& db_;
  rocksdb::ReadOptions options_;
  rocksdb::ColumnFamilyHandle* records_cf_ = nullptr;
  rocksdb::ColumnFamilyHandle* payloads_cf_ = nullptr;
  std::unique_ptr<rocksdb::Iterator> records_;
  std::unique_ptr<rocksdb::Iterator> payloads_;
  bool payloads_positioned_ = false;
  bool started_ = false;
  bool ended_ = false;
};

// Appends every stored value whose key intersects `key_expr` (which holds a
// `*`) to `results`, in key order: a MatchingScan collected at once.
KResult<void> find_matching_kv(Db& db, keyexpr key_expr, std::vector<QueryResult>& results);

// The first key a scan for `key_expr` must visit: its bytes before the first
// `*` or `$`, without the "/" before a leading `**` chunk (so "a/**" starts at
// "a", which it matches). Every key matching `key_expr` starts with it.
std::string_view scan_start(keyexpr key_expr);

// The stored key `raw_key` as a key expression made in `arena`: as it is when
// plain ASCII (what the storage writes, valid as it is), else its text
// repaired when it is not valid UTF-8, then checked. Fails as
// OwnedKeyExpr::try_from does.
KResult<OwnedKeyExpr> stored_key_expr(std::string_view raw_key, OwnedKeyExprArena& arena);

}  // namespace kavex::rocksdb_backend

#endif  // KAVEX_ROCKSDB_BACKEND_STORAGE_H_
