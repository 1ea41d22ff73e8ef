/*
 * Routes samples and queries to the storages of one volume and merges their results. An ingested
 * sample is checked, timestamped, passed through the volume's incoming interceptor and offered to
 * every storage that includes its key; the result is then counted and shown to watchers. Queries
 * and listings visit storages in index order and either collect replies or stream them through a
 * bounded window filled by a coroutine on the runtime. Those coroutines hold a plain pointer to
 * the manager, so streams and watch subscriptions must end before it does.
 */
#include "tool/local/storage_manager.h"

#include <mutex>

#include "core/logging.h"
#include "core/text.h"
#include "host/collecting_channel.h"
#include "rocksdb_backend/offline.h"
#include "tool/wire/forms.h"

namespace kavex::tool {
namespace {

// Orders outcomes so that route_sample can report the strongest one across several storages: one
// Stale and one Stored give Stored.
int outcome_rank(IngestOutcome outcome) {
  switch (outcome) {
    case IngestOutcome::Stale: return 0;
    case IngestOutcome::Stored: return 1;
    case IngestOutcome::Removed: return 2;
  }
  return 0;
}

// The parameters are taken by value because the coroutine is detached and runs on after the
// constructor that started it has returned.
asio::awaitable<void> run_streamed(StorageManager* manager, Selector selector, std::optional<size_t> index,
                                   std::shared_ptr<ReplyStream> stream) {
  // The channel pointer is moved into the query, so `stream` is kept separately for finish().
  std::shared_ptr<ReplyChannel> channel = stream;
  KResult<void> outcome = ok_result();
  if (index) {
    const size_t i = *index;
    outcome = co_await manager->query_storage_into(i, std::move(selector), std::move(channel));
  } else {
    outcome = co_await manager->query_into(std::move(selector), std::move(channel));
  }
  // Reached on success and on error alike; ~StreamedQuery waits for this call.
  stream->finish(std::move(outcome));
}

// Hands each batch of a storage's listing to a window.
class WindowSink final : public EntrySink {
 public:
  WindowSink(StreamWindow<ListedBatch>& window, size_t storage) : window_(window), storage_(storage) {}

  asio::awaitable<bool> take(std::vector<ListedEntry>& batch) override {
    // The size has to be added up before the batch is moved away below. Two entries with keys of
    // 10 and 20 bytes count as the two fixed struct sizes plus 30.
    size_t bytes = sizeof(ListedBatch);
    for (const auto& entry : batch) bytes += sizeof(ListedEntry) + entry.key.as_str().size();
    ListedBatch listed{storage_, std::move(batch)};
    wanted_ = co_await window_.push(std::move(listed), bytes);
    co_return wanted_;
  }
  // False once the consumer has left.
  bool wanted() const { return wanted_; }

 private:
  StreamWindow<ListedBatch>& window_;
  const size_t storage_;
  bool wanted_ = true;
};

asio::awaitable<void> run_listing(StorageManager* manager, std::shared_ptr<StreamWindow<ListedBatch>> window) {
  KResult<void> outcome = ok_result();
  for (size_t i = 0; i < manager->storages().size(); ++i) {
    // Each storage gets its own sink, since the sink stamps its index on every batch.
    WindowSink sink(*window, i);
    outcome = co_await manager->list_storage(i, sink);
    // The first failure ends the listing, and so does a consumer that has left; later storages are
    // then not read.
    if (!outcome.ok() || !sink.wanted()) break;
  }
  window->finish(std::move(outcome));
}

// An estimate used for the window's byte limit: the key text and payload plus the fixed size of
// the struct.
size_t sample_bytes(const Sample& sample) {
  return sample.key_expr.as_str().size() + sample.value.payload.size() + sizeof(Sample);
}

// While it lives, the plug-in's warnings are shown only when its logger
// shows debug lines; errors show as always. The close of a read-only
// storage runs under it: its flush is refused every time ("Closing Rocksdb
// storage, flush failed: Not implemented: Not supported operation in read
// only mode."), which is the expected case of a read-only database, not a
// problem to report after each successful command.
class ExpectedWarningsShownAtDebug {
 public:
  ExpectedWarningsShownAtDebug() : log_(logger(kBackendTarget)), before_(log_->level()) {
    // Only levels between debug and err are raised. At debug or trace the warnings stay visible,
    // and at err, critical or off the logger is already at least as strict, so setting err could
    // show more than before.
    if (before_ > spdlog::level::debug && before_ < spdlog::level::err) log_->set_level(spdlog::level::err);
  }
  ~ExpectedWarningsShownAtDebug() { log_->set_level(before_); }
  ExpectedWarningsShownAtDebug(const ExpectedWarningsShownAtDebug&) = delete;
  ExpectedWarningsShownAtDebug& operator=(const ExpectedWarningsShownAtDebug&) = delete;

 private:
  // Must be declared before before_, whose initializer reads the level through it.
  std::shared_ptr<spdlog::logger> log_;
  spdlog::level::level_enum before_;
};

}  // namespace

asio::awaitable<bool> ReplyStream::send(Sample sample) {
  // Measured before the move, because a moved-from sample may have lost its key and payload.
  const size_t bytes = sample_bytes(sample);
  co_return co_await push(std::move(sample), bytes);
}

std::optional<bool> ReplyStream::try_send(Sample& sample) { return try_push(sample, sample_bytes(sample)); }

StorageManager::StorageManager(std::unique_ptr<Volume> volume, std::chrono::seconds max_time_ahead)
    : volume_(std::move(volume)), max_time_ahead_(max_time_ahead) {}

StorageManager::~StorageManager() {
  // The storages must be closed before the volume that created them is released.
  close_storages();
  volume_.reset();
}

void StorageManager::close_storages() {
  // Released in reverse order of creation, each closing before the next.
  while (!storages_.empty()) {
    // Declared inside the loop so that it covers exactly one close: it outlives pop_back() and
    // restores the level before the next storage, whose warnings may matter.
    std::optional<ExpectedWarningsShownAtDebug> quiet;
    if (storages_.back().read_only) quiet.emplace();
    storages_.pop_back();
  }
}

asio::awaitable<KResult<void>> StorageManager::add_storage(StorageConfig config) {
  std::string name = config.name;
  OwnedKeyExpr key_expr = config.key_expr;
  // The volume is handed a copy, because config.volume_cfg is read again below to find out whether
  // the database is read-only.
  StorageConfig handed = config;
  auto storage = co_await volume_->create_storage(std::move(handed));
  if (!storage.ok()) {
    // Nothing has been appended yet, so a failure leaves the indices of the open storages as they
    // were.
    co_return KERROR("Failed to create storage {}", quoted_form(name)).with_source(std::move(storage).error());
  }
  // Read-only as the plug-in reads its settings; a volume without the
  // database-file door refuses writes itself.
  bool read_only = false;
  if (const auto* files = rocksdb_backend::database_files(*volume_)) {
    const auto place = files->database_place(config.volume_cfg);
    read_only = place.ok() && place->read_only;
  }
  storages_.push_back(
      ManagedStorage{std::move(name), std::move(key_expr), std::move(storage).value(), read_only});
  co_return ok_result();
}

// For writes, where a storage must cover the whole key. Indices come out in ascending order
// without repeats, and route_sample relies on the last one being unique.
std::vector<size_t> StorageManager::storages_including(keyexpr key) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < storages_.size(); ++i) {
    if (storages_[i].key_expr.as_keyexpr().includes(key)) out.push_back(i);
  }
  return out;
}

std::vector<size_t> StorageManager::storages_intersecting(keyexpr selector_key) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < storages_.size(); ++i) {
    if (storages_[i].key_expr.as_keyexpr().intersects(selector_key)) out.push_back(i);
  }
  return out;
}

KResult<void> StorageManager::check_sample(const Sample& sample) const {
  if (sample.timestamp) {
    const NTP64 now = NTP64::now().value_or(NTP64());
    // An NTP64 time keeps whole seconds in its upper 32 bits and the fraction in the lower 32,
    // hence the shift. The largest configurable value, 2 to the power 31, becomes 2 to the power
    // 63 and still fits. With the clock at second 1000 and 600 s allowed, the limit is second
    // 1600, and a timestamp exactly on it passes.
    const uint64_t limit = now.as_u64() + (static_cast<uint64_t>(max_time_ahead_.count()) << 32);
    const uint64_t time = sample.timestamp->time.as_u64();
    // A limit past the 64-bit time's end (or a wrapped one) bounds nothing.
    if (limit >= now.as_u64() && time > limit) {
      // Cannot wrap, because time > limit >= now here. The shift drops the fraction, so a sample
      // 600.5 s ahead is reported as 600 s ahead.
      const uint64_t ahead = (time - now.as_u64()) >> 32;
      return KERROR("Timestamp {} is {} s ahead of the host clock ({}); at most {} s are allowed "
                    "(`max_time_ahead_secs`)",
                    ntp64_to_rfc3339(sample.timestamp->time), ahead, ntp64_to_rfc3339(now),
                    max_time_ahead_.count());
    }
  }
  if (auto bad = utf8_check(sample.value.encoding.suffix)) {
    return KERROR("Invalid encoding suffix {}: it must be valid UTF-8 ({})", quoted_form(sample.value.encoding.suffix),
                  bad->to_string());
  }
  return ok_result();
}

asio::awaitable<KResult<IngestOutcome>> StorageManager::ingest(Sample sample) {
  // Without a watcher the last storage takes the sample itself: a payload
  // may be as large as a request body, and nothing reads it afterwards.
  const bool watched = watched_.load(std::memory_order_acquire);
  // `watched` is read once and used for both decisions. If it were read again after routing, a
  // watcher that joined in between could be shown a sample that had already been moved into a
  // storage.
  auto outcome = co_await route_sample(sample, watched);
  if (outcome.ok() && *outcome != IngestOutcome::Stale && watched) {
    // route_sample works on this sample by reference, so watchers see the timestamp it was given
    // and any change the interceptor made.
    notify_watchers(sample, *outcome);
  }
  // Each finished call adds to exactly one counter. A sample that one storage took and another
  // refused comes back as an error, so it counts as failed and watchers are not told.
  std::atomic<uint64_t>* counter = &failed_;
  if (outcome.ok()) {
    switch (*outcome) {
      case IngestOutcome::Stored: counter = &stored_; break;
      case IngestOutcome::Removed: counter = &removed_; break;
      case IngestOutcome::Stale: counter = &stale_; break;
    }
  }
  counter->fetch_add(1, std::memory_order_relaxed);
  co_return outcome;
}

// The four values are read one after another, so a tally taken during ingestion may mix slightly
// different moments.
IngestTally StorageManager::ingest_tally() const {
  return IngestTally{.stored = stored_.load(std::memory_order_relaxed),
                      .removed = removed_.load(std::memory_order_relaxed),
                      .stale = stale_.load(std::memory_order_relaxed),
                      .failed = failed_.load(std::memory_order_relaxed)};
}

WatchSubscription StorageManager::watch(OwnedKeyExpr selector, SampleWatcher watcher) {
  std::lock_guard lock(watch_mu_);
  // The id identifies this watch when its subscription ends; a position in the vector would shift
  // as others are erased.
  const uint64_t id = next_watch_id_++;
  watches_.push_back(Watch{id, std::move(selector), std::move(watcher)});
  watched_.store(true, std::memory_order_release);
  watch_count_.store(watches_.size(), std::memory_order_relaxed);
  return WatchSubscription(this, id);
}

WatchSubscription::~WatchSubscription() {
  if (manager_ == nullptr) return;
  // notify_watchers holds the same mutex while it calls watchers, so once this destructor has the
  // lock, the watcher is not running on another thread and will not be called again.
  std::lock_guard lock(manager_->watch_mu_);
  auto& watches = manager_->watches_;
  std::erase_if(watches, [&](const StorageManager::Watch& watch) { return watch.id == id_; });
  manager_->watched_.store(!watches.empty(), std::memory_order_release);
  manager_->watch_count_.store(watches.size(), std::memory_order_relaxed);
}

void StorageManager::notify_watchers(const Sample& sample, IngestOutcome outcome) {
  std::lock_guard lock(watch_mu_);
  // Watchers run under the lock, so a slow one holds up other notifications as well as the start
  // and end of subscriptions.
  for (const Watch& watch : watches_) {
    if (watch.selector.as_keyexpr().includes(sample.key_expr.as_keyexpr())) watch.watcher(sample, outcome);
  }
}

asio::awaitable<KResult<IngestOutcome>> StorageManager::route_sample(Sample& sample, bool keep) {
  if (auto checked = check_sample(sample); !checked.ok()) co_return std::move(checked).error();
  // One reception time for every storage the sample goes to.
  if (!sample.timestamp) sample.timestamp = new_reception_timestamp();
  // Runs after the timestamp is set and before targets are chosen, so a key changed by the
  // interceptor decides where the sample goes.
  if (auto interceptor = volume_->incoming_data_interceptor(); interceptor && *interceptor) {
    sample = (**interceptor)(std::move(sample));
  }
  const auto targets = storages_including(sample.key_expr.as_keyexpr());
  if (targets.empty()) co_return KERROR("No storage includes key {}", sample.key_expr.as_str());
  std::optional<KError> first_error;
  IngestOutcome best = IngestOutcome::Stale;
  for (const size_t i : targets) {
    // Every target but the last gets a copy. With targets 0 and 2 and `keep` false, storage 0 gets
    // a copy and storage 2 the sample itself; with `keep` true both get copies and the caller's
    // sample stays whole.
    Sample offered = i == targets.back() && !keep ? std::move(sample) : sample;
    auto outcome = co_await storages_[i].storage->on_sample(std::move(offered));
    // A failing storage does not stop the others from being offered the sample.
    if (!outcome.ok()) {
      if (!first_error) first_error = std::move(outcome).error();
      continue;
    }
    if (outcome_rank(*outcome) > outcome_rank(best)) best = *outcome;
  }
  // An error outweighs any success, and only the first one is returned.
  if (first_error) co_return std::move(*first_error);
  co_return best;
}

// One read-only storage among the targets is enough to refuse, since a write goes to all of them.
WriteRefusal StorageManager::write_refusal(keyexpr key) const {
  const auto targets = storages_including(key);
  if (targets.empty()) return WriteRefusal::kNoStorage;
  for (const size_t i : targets) {
    if (storages_[i].read_only) return WriteRefusal::kReadOnly;
  }
  return WriteRefusal::kNone;
}

// Storages answer one after another into the same channel. The first failure ends the query, but
// replies sent before it remain in the channel.
asio::awaitable<KResult<void>> StorageManager::query_into(Selector selector, std::shared_ptr<ReplyChannel> channel) {
  const auto interceptor = volume_->outgoing_data_interceptor();
  for (const size_t i : storages_intersecting(selector.key_expr.as_keyexpr())) {
    Query query(selector, std::nullopt, channel, interceptor);
    auto answered = co_await storages_[i].storage->on_query(std::move(query));
    if (!answered.ok()) co_return std::move(answered).error();
  }
  co_return ok_result();
}

// Unlike query_into, this passes no outgoing interceptor to the query. An index out of range makes
// at() throw instead of returning an error.
asio::awaitable<KResult<void>> StorageManager::query_storage_into(size_t index, Selector selector,
                                                                 std::shared_ptr<ReplyChannel> channel) {
  Query query(std::move(selector), std::nullopt, std::move(channel));
  co_return co_await storages_.at(index).storage->on_query(std::move(query));
}

asio::awaitable<KResult<std::vector<Sample>>> StorageManager::query(Selector selector) {
  auto channel = std::make_shared<CollectingChannel>();
  std::shared_ptr<ReplyChannel> target = channel;
  auto answered = co_await query_into(std::move(selector), std::move(target));
  // Replies collected before a failure are dropped with the channel, so the caller gets a full
  // answer or an error.
  if (!answered.ok()) co_return std::move(answered).error();
  co_return channel->take();
}

asio::awaitable<KResult<std::vector<Sample>>> StorageManager::query_storage(size_t index, Selector selector) {
  auto channel = std::make_shared<CollectingChannel>();
  std::shared_ptr<ReplyChannel> target = channel;
  auto answered = co_await query_storage_into(index, std::move(selector), std::move(target));
  if (!answered.ok()) co_return std::move(answered).error();
  co_return channel->take();
}

asio::awaitable<KResult<std::vector<StoredEntry>>> StorageManager::storage_entries(size_t index) {
  co_return co_await storages_.at(index).storage->get_all_entries();
}

// Entries are joined in storage order without removing repeats: a key covered by two storages can
// appear twice. One failing storage fails the whole call.
asio::awaitable<KResult<std::vector<StoredEntry>>> StorageManager::all_entries() {
  std::vector<StoredEntry> out;
  for (const auto& managed : storages_) {
    auto entries = co_await managed.storage->get_all_entries();
    if (!entries.ok()) co_return std::move(entries).error();
    for (auto& entry : *entries) out.push_back(std::move(entry));
  }
  co_return out;
}

asio::awaitable<KResult<void>> StorageManager::list_storage(size_t index, EntrySink& sink) {
  co_return co_await storages_.at(index).storage->list_entries(sink);
}

std::vector<std::pair<std::string, std::string>> StorageManager::degraded_storages() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& managed : storages_) {
    const auto* probe = rocksdb_backend::storage_probe(*managed.storage);
    // A storage that offers no probe is left out, as is one whose probe gives no reason to refuse
    // writes.
    if (probe == nullptr) continue;
    if (auto refusal = probe->write_refusal()) out.emplace_back(managed.name, std::move(*refusal));
  }
  return out;
}

nlohmann::json StorageManager::status() const {
  nlohmann::json storages = nlohmann::json::object();
  for (const auto& managed : storages_) storages[managed.name] = managed.storage->get_admin_status();
  nlohmann::json out = {{"volume", volume_->get_admin_status()}, {"storages", std::move(storages)}};
  // Read from an atomic copy of the list's size, so status() does not wait for watch_mu_ while
  // watchers run.
  out["watchers"] = watch_count_.load(std::memory_order_relaxed);
  const auto degraded = degraded_storages();
  // The member is present only when some storage refuses writes.
  if (!degraded.empty()) {
    nlohmann::json reasons = nlohmann::json::object();
    for (const auto& [name, reason] : degraded) reasons[name] = reason;
    out["degraded"] = std::move(reasons);
  }
  return out;
}

StreamedQuery::StreamedQuery(Runtime& runtime, StorageManager& manager, Selector selector,
                             std::optional<size_t> storage_index)
    : stream_(std::make_shared<ReplyStream>(runtime.executor())) {
  // stream_ is already set here, and the coroutine receives its own shared_ptr to it. Nothing
  // observes the detached coroutine's completion, so errors reach the consumer only through
  // finish().
  asio::co_spawn(runtime.executor(), run_streamed(&manager, std::move(selector), storage_index, stream_),
                 asio::detached);
}

StreamedQuery::~StreamedQuery() {
  // Closing comes first so that a producer held up by a full window can stop; waiting alone might
  // never end. The wait then keeps run_streamed from using the manager after this object is gone.
  stream_->close();
  stream_->wait_finished();
}

// At most 4 batches, or about 4 MiB, wait.
StreamedListing::StreamedListing(Runtime& runtime, StorageManager& manager)
    : window_(std::make_shared<StreamWindow<ListedBatch>>(runtime.executor(), 4, 4 << 20)) {
  // run_listing shares ownership of the window, which therefore stays valid until its finish()
  // call.
  asio::co_spawn(runtime.executor(), run_listing(&manager, window_), asio::detached);
}

StreamedListing::~StreamedListing() {
  // Same order as in ~StreamedQuery: close so that the sink learns nobody is listening, then wait
  // until run_listing has let go of the manager.
  window_->close();
  window_->wait_finished();
}

}  // namespace kavex::tool
