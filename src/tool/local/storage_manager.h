// StorageManager: the host side of the storage interface. It owns a volume
// and the storages created from it, and routes work to them the way a
// router's storage manager does: a sample goes to every storage whose key
// expression includes the sample's key; a query goes to every storage whose
// key expression intersects the selector's, and the replies of all of them
// are collected in the order they arrive.
//
// The manager is the host's edge for samples: it refuses a sample whose
// timestamp lies too far ahead of the host clock or whose encoding suffix is
// not UTF-8, and stamps a sample without timestamp once, before routing it,
// so that every storage that takes it holds the same timestamp.
//
// A Runtime (async/runtime.h) runs the asynchronous operations on a small
// thread pool and waits for them on the calling thread.
//
// Thread-safety: after the storages are added, ingest, query, all_entries,
// list_storage and status are safe for concurrent use (the storages are).
// add_storage and the destructor need exclusive access. The destructor
// releases the storages (which closes them, blocking) and then the volume; it
// must not run on a thread of the Runtime that runs the storages' tasks.
#ifndef KAVEX_TOOL_LOCAL_STORAGE_MANAGER_H_
#define KAVEX_TOOL_LOCAL_STORAGE_MANAGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.h"
#include "core/kresult.h"
#include "host/interface.h"
#include "tool/local/host_config.h"

namespace kavex::tool {

struct ManagedStorage {
  std::string name;
  OwnedKeyExpr key_expr;
  std::unique_ptr<Storage> storage;
  bool read_only = false;  // its database is read-only (asked of the plug-in)
};

// Why a write on a key cannot go anywhere.
enum class WriteRefusal {
  kNone,       // at least one storage takes it, none of them read-only
  kNoStorage,  // no storage includes the key
  kReadOnly,   // a storage that includes the key is read-only
};

// Items on their way from a producer task on the runtime to a consumer on
// another thread, with a bounded number of them (and of their bytes)
// waiting. A producer that fills the window is suspended (its thread goes on
// with other tasks) until the consumer takes the items; the consumer blocks
// until items arrive or the producer has finished.
//
// Thread-safety: push and finish on the producer's side, take and close on
// the consumer's, from any threads; one push at a time.
template <typename T>
class StreamWindow {
 public:
  StreamWindow(asio::any_io_executor executor, size_t max_items, size_t max_bytes)
      : max_items_(max_items), max_bytes_(max_bytes), space_(std::move(executor), 1) {}

  // Adds `item`, counted as `bytes`; completes at once while the window has
  // room, else once the consumer has taken what waits. Yields false once the
  // consumer has closed the window (the item is dropped).
  asio::awaitable<bool> push(T item, size_t bytes) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      add(item, bytes);
      if (waiting_.size() < max_items_ && waiting_bytes_ < max_bytes_) co_return true;
      producer_waiting_ = true;
    }
    // take() or close() sends the wake-up; one sent before this receive
    // waits in the channel.
    co_await space_.async_receive(asio::use_awaitable);
    std::lock_guard lock(mu_);
    co_return !closed_;
  }

  // push without suspending: adds `item` and yields true when push would
  // complete at once, false once the consumer has closed the window; nullopt
  // (the item left as it was, for push) when push would wait.
  std::optional<bool> try_push(T& item, size_t bytes) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (waiting_.size() + 1 >= max_items_ || waiting_bytes_ + bytes >= max_bytes_) return std::nullopt;
    add(item, bytes);
    return true;
  }

  // Ends the stream with the producer's outcome.
  void finish(KResult<void> outcome) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    finished_ = true;
    cv_.notify_all();
  }

  // Blocks until items wait or the stream has ended, then moves every
  // waiting item into `out` (cleared first). Returns false once the stream
  // has ended and nothing waits; outcome() then holds the producer's outcome.
  bool take(std::vector<T>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    consumer_waiting_ = true;
    cv_.wait(lock, [&] { return !waiting_.empty() || finished_; });
    consumer_waiting_ = false;
    if (waiting_.empty()) return false;
    out.swap(waiting_);
    waiting_bytes_ = 0;
    wake_producer();
    return true;
  }
  const KResult<void>& outcome() const { return outcome_; }

  // Refuses further items (push yields false) and drops those waiting.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting_.clear();
    waiting_bytes_ = 0;
    wake_producer();
  }
  // Blocks until finish has been called.
  void wait_finished() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_; });
  }

 private:
  // REQUIRES: mu_ held.
  void add(T& item, size_t bytes) {
    waiting_bytes_ += bytes;
    waiting_.push_back(std::move(item));
    if (consumer_waiting_) cv_.notify_one();
  }
  // REQUIRES: mu_ held.
  void wake_producer() {
    if (!producer_waiting_) return;
    producer_waiting_ = false;
    space_.try_send(asio::error_code{}, true);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> waiting_;
  size_t waiting_bytes_ = 0;
  const size_t max_items_, max_bytes_;
  bool consumer_waiting_ = false;
  bool producer_waiting_ = false;
  bool closed_ = false;
  bool finished_ = false;
  KResult<void> outcome_ = ok_result();
  // Wakes a suspended producer; holds at most one wake-up.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> space_;
};

// The replies of a query on their way from the runtime, where the query
// runs, to a consumer on another thread (see StreamWindow): send is the
// window's push, each reply counted by its key, payload and Sample sizes.
//
// Thread-safety: as StreamWindow; a query sends its replies one after the
// other.
class ReplyStream : public ReplyChannel, public StreamWindow<Sample> {
 public:
  explicit ReplyStream(asio::any_io_executor executor, size_t max_samples = 1024, size_t max_bytes = 4 << 20)
      : StreamWindow<Sample>(std::move(executor), max_samples, max_bytes) {}

  asio::awaitable<bool> send(Sample sample) override;
  // While the window has room.
  std::optional<bool> try_send(Sample& sample) override;
};

// A batch of one storage's listing: the storage's index and its entries.
struct ListedBatch {
  size_t storage = 0;
  std::vector<ListedEntry> entries;
};


// What became of the samples handed to StorageManager::ingest.
struct IngestTally {
  uint64_t stored = 0, removed = 0, stale = 0;
  uint64_t failed = 0;  // refused by check_sample, by every storage or by none including the key
};

// Called with each sample that ingest routed to the storages and that one of
// them stored or removed (not a stale one, nor a refused one), the sample as
// the storages got it (stamped), on the thread that ran the ingest.
using SampleWatcher = std::function<void(const Sample& sample, IngestOutcome outcome)>;

class StorageManager;

// A watcher's registration; destroying it ends the watch (after a call that
// has begun returns).
class WatchSubscription {
 public:
  WatchSubscription(WatchSubscription&& other) noexcept : manager_(other.manager_), id_(other.id_) {
    other.manager_ = nullptr;
  }
  WatchSubscription& operator=(WatchSubscription&&) = delete;
  ~WatchSubscription();

 private:
  friend class StorageManager;
  WatchSubscription(StorageManager* manager, uint64_t id) : manager_(manager), id_(id) {}
  StorageManager* manager_;
  uint64_t id_;
};

class StorageManager {
 public:
  explicit StorageManager(std::unique_ptr<Volume> volume,
                          std::chrono::seconds max_time_ahead = kDefaultMaxTimeAhead);
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;
  ~StorageManager();

  // Creates a storage with the volume. Fails with "Failed to create storage
  // {}" caused by the volume's error.
  asio::awaitable<KResult<void>> add_storage(StorageConfig config);

  // Indices (into storages()) of the storages a sample on `key` goes to.
  std::vector<size_t> storages_including(keyexpr key) const;
  // Indices of the storages a query on `selector_key` goes to.
  std::vector<size_t> storages_intersecting(keyexpr selector_key) const;

  // Whether the host accepts the sample: fails with "Timestamp {} is {} ahead
  // of the host clock ({}); at most {} s are allowed (`max_time_ahead_secs`)"
  // when its timestamp is later than now + max_time_ahead, and with "Invalid
  // encoding suffix {}: it must be valid UTF-8 ({})".
  KResult<void> check_sample(const Sample& sample) const;

  // Checks the sample (check_sample), stamps it with the reception time when
  // it has no timestamp, and hands it to every storage that includes its key.
  // The outcome is Removed or Stored if one storage reports it, else Stale.
  // Fails with "No storage includes key {}" when none does, or with the first
  // storage's error (the sample is still offered to the others).
  asio::awaitable<KResult<IngestOutcome>> ingest(Sample sample);
  // The outcomes of ingest so far.
  IngestTally ingest_tally() const;

  // Calls `watcher` with every sample that ingest stores or removes on a key
  // `selector` includes, of the ingests that begin after this call, until
  // the subscription is destroyed (it must not outlive the manager). Watchers are called one at a time, under a lock:
  // a watcher must not call watch or end a subscription itself. The storage
  // interface has no change feed, so this sees the samples this host routes,
  // not what another process writes.
  [[nodiscard]] WatchSubscription watch(OwnedKeyExpr selector, SampleWatcher watcher);

  // The replies of every storage whose key expression intersects the
  // selector's, in reply order (storages in configuration order). Fails
  // with a storage's error.
  asio::awaitable<KResult<std::vector<Sample>>> query(Selector selector);

  // Sends the replies of every storage whose key expression intersects the
  // selector's to `channel`, storage after storage. Fails with the first
  // storage's error (after the replies it sent).
  asio::awaitable<KResult<void>> query_into(Selector selector, std::shared_ptr<ReplyChannel> channel);
  // Sends the replies of storage `index` to `channel`.
  asio::awaitable<KResult<void>> query_storage_into(size_t index, Selector selector,
                                                    std::shared_ptr<ReplyChannel> channel);

  // Whether a write on `key` would be refused before reaching a storage.
  WriteRefusal write_refusal(keyexpr key) const;

  // The replies of one storage to a query on its own key expression.
  asio::awaitable<KResult<std::vector<Sample>>> query_storage(size_t index, Selector selector);

  // get_all_entries of storage `index`.
  asio::awaitable<KResult<std::vector<StoredEntry>>> storage_entries(size_t index);
  // get_all_entries of every storage, concatenated in storage order.
  asio::awaitable<KResult<std::vector<StoredEntry>>> all_entries();

  // Hands the entries of storage `index`, deletion markers told apart, to
  // `sink` as the storage walks them (Storage::list_entries).
  asio::awaitable<KResult<void>> list_storage(size_t index, EntrySink& sink);

  // The storages that refuse writes they were configured to take (opened
  // read-only for a full disk), each with its reason, in storage order (asked
  // of the plug-in's storage probe).
  std::vector<std::pair<std::string, std::string>> degraded_storages() const;

  // {"volume": <volume status>, "storages": {"<name>": <storage status>},
  // "watchers": <watches running>}, and "degraded": {"<name>": "<reason>"} when degraded_storages() is not
  // empty.
  nlohmann::json status() const;

  const std::vector<ManagedStorage>& storages() const { return storages_; }
  const Volume& volume() const { return *volume_; }

  // Releases every storage (closing them); the volume stays. While a
  // read-only storage closes, the plug-in's warnings show only at the debug
  // level (its flush at close is refused every time); errors still show.
  void close_storages();

 private:
  friend class WatchSubscription;

  // ingest without the counting; stamps `sample` when it has no timestamp.
  // Unless `keep`, the last storage takes `sample` (it is left moved from).
  asio::awaitable<KResult<IngestOutcome>> route_sample(Sample& sample, bool keep);
  // Calls the watchers whose selector includes the sample's key.
  void notify_watchers(const Sample& sample, IngestOutcome outcome);

  std::unique_ptr<Volume> volume_;
  std::chrono::seconds max_time_ahead_;
  std::vector<ManagedStorage> storages_;
  std::atomic<uint64_t> stored_{0}, removed_{0}, stale_{0}, failed_{0};
  struct Watch {
    uint64_t id;
    OwnedKeyExpr selector;
    SampleWatcher watcher;
  };
  std::mutex watch_mu_;
  std::vector<Watch> watches_;  // guarded by watch_mu_
  uint64_t next_watch_id_ = 0;  // guarded by watch_mu_
  std::atomic<bool> watched_{false};  // !watches_.empty(), read without the lock
  std::atomic<size_t> watch_count_{0};  // watches_.size(), read without the lock
};

// A query running on a Runtime whose replies the calling thread takes batch
// by batch as they come (see ReplyStream). Destroying it before the end
// refuses further replies and waits for the query to stop, so the manager
// only has to outlive this object.
//
// Thread-safety: one consumer thread.
class StreamedQuery {
 public:
  // Starts the query on `selector` of every intersecting storage, or of
  // storage `storage_index` alone.
  StreamedQuery(Runtime& runtime, StorageManager& manager, Selector selector,
                std::optional<size_t> storage_index = std::nullopt);
  StreamedQuery(const StreamedQuery&) = delete;
  StreamedQuery& operator=(const StreamedQuery&) = delete;
  ~StreamedQuery();

  // The next replies (blocking); false once the query has ended and every
  // reply was taken: outcome() then says whether the query succeeded.
  bool next(std::vector<Sample>& batch) { return stream_->take(batch); }
  const KResult<void>& outcome() const { return stream_->outcome(); }

 private:
  std::shared_ptr<ReplyStream> stream_;
};

// The listing of every storage, storage after storage, running on a Runtime
// while the calling thread takes its entries batch by batch as they come
// (at most a few batches wait; see StreamWindow). Destroying it before the
// end stops the listing and waits for it, so the manager only has to outlive
// this object.
//
// Thread-safety: one consumer thread.
class StreamedListing {
 public:
  StreamedListing(Runtime& runtime, StorageManager& manager);
  StreamedListing(const StreamedListing&) = delete;
  StreamedListing& operator=(const StreamedListing&) = delete;
  ~StreamedListing();

  // The next batches (blocking); false once the listing has ended and every
  // batch was taken: outcome() then says whether it succeeded (it stops at
  // the first storage that fails, after the entries that storage handed).
  bool next(std::vector<ListedBatch>& batches) { return window_->take(batches); }
  const KResult<void>& outcome() const { return window_->outcome(); }

 private:
  std::shared_ptr<StreamWindow<ListedBatch>> window_;
};

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_LOCAL_STORAGE_MANAGER_H_
