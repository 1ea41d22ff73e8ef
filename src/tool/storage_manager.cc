/*
 * Spreads writes and queries over the storages of one volume and bridges its coroutines to
 * blocking consumers. A write is checked, stamped, intercepted and then given to each storage that
 * includes its key; a query goes to the intersecting storages in turn, their replies flowing into
 * a channel. For streaming, that channel is a ReplyStream: a bounded queue filled by a coroutine
 * on the runtime and emptied by a consumer thread. Storages are addressed by their position in
 * storages_, which add_storage and close_storages change without a lock, so neither may overlap
 * other operations.
 */
#include "tool/storage_manager.h"

#include <mutex>

#include "core/text.h"
#include "host/collecting_channel.h"
#include "tool/render.h"

namespace kavex::tool {
namespace {

// Orders outcomes so that ingest can report the strongest one: if one storage answers Stale (0)
// and another Stored (1), the write counts as Stored.
int outcome_rank(IngestOutcome outcome) {
  switch (outcome) {
    case IngestOutcome::Stale: return 0;
    case IngestOutcome::Stored: return 1;
    case IngestOutcome::Removed: return 2;
  }
  return 0;
}

// Parameters are taken by value so that they live in the coroutine frame. The frame's own
// reference to the stream also keeps its mutex alive while finish() wakes a StreamedQuery
// destructor that then drops the other reference.
asio::awaitable<void> run_streamed(StorageManager* manager, Selector selector, std::optional<size_t> index,
                                   std::shared_ptr<ReplyStream> stream) {
  std::shared_ptr<ReplyChannel> channel = stream;
  KResult<void> outcome = ok_result();
  if (index) {
    const size_t i = *index;
    outcome = co_await manager->query_storage_into(i, std::move(selector), std::move(channel));
  } else {
    outcome = co_await manager->query_into(std::move(selector), std::move(channel));
  }
  stream->finish(std::move(outcome));
}

// An estimate for the queue's byte bound: a 10-byte key with a 100-byte payload counts as 110 plus
// sizeof(Sample). The encoding suffix is not added.
size_t sample_bytes(const Sample& sample) {
  return sample.key_expr.as_str().size() + sample.value.payload.size() + sizeof(Sample);
}

}  // namespace

// A buffer of 1 is enough for space_, since producer_waiting_ is cleared with each wake-up and so
// allows one per wait.
ReplyStream::ReplyStream(asio::any_io_executor executor, size_t max_samples, size_t max_bytes)
    : max_samples_(max_samples), max_bytes_(max_bytes), space_(std::move(executor), 1) {}

// Queues first and checks the bounds afterwards, so a sample larger than max_bytes_ still gets
// through. With max_samples_ at 3, the third sample is queued and its sender then suspends until
// the consumer takes the batch. False means that the stream was closed and the sender should stop.
asio::awaitable<bool> ReplyStream::send(Sample sample) {
  {
    // The inner scope releases the mutex before the co_await; held across the suspension, it would
    // block the very take() or close() that has to resume this coroutine.
    std::lock_guard lock(mu_);
    if (closed_) co_return false;
    waiting_bytes_ += sample_bytes(sample);
    waiting_.push_back(std::move(sample));
    if (consumer_waiting_) cv_.notify_one();
    if (waiting_.size() < max_samples_ && waiting_bytes_ < max_bytes_) co_return true;
    producer_waiting_ = true;
  }
  // take() or close() sends the wake-up; one sent before this receive waits
  // in the channel.
  co_await space_.async_receive(asio::use_awaitable);
  // Both take() and close() send the same wake-up, so closed_ tells which of them it was.
  std::lock_guard lock(mu_);
  co_return !closed_;
}

// Samples still queued are kept: take() hands them out before it reports the end.
void ReplyStream::finish(KResult<void> outcome) {
  std::lock_guard lock(mu_);
  outcome_ = std::move(outcome);
  finished_ = true;
  cv_.notify_all();
}

// Blocks the calling thread until samples wait or the query has finished. False comes only when it
// has finished and the queue is empty; the reason for the end is then in outcome_.
bool ReplyStream::take(std::vector<Sample>& out) {
  out.clear();
  std::unique_lock lock(mu_);
  consumer_waiting_ = true;
  cv_.wait(lock, [&] { return !waiting_.empty() || finished_; });
  consumer_waiting_ = false;
  if (waiting_.empty()) return false;
  // Swapping empties the queue in constant time under the lock and gives the producer the capacity
  // of the consumer's old vector.
  out.swap(waiting_);
  waiting_bytes_ = 0;
  if (producer_waiting_) {
    producer_waiting_ = false;
    space_.try_send(asio::error_code{}, true);
  }
  return true;
}

void ReplyStream::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  waiting_.clear();
  waiting_bytes_ = 0;
  if (producer_waiting_) {
    producer_waiting_ = false;
    space_.try_send(asio::error_code{}, true);
  }
}

// Call close() first when samples may be left untaken: a producer suspended on a full queue never
// reaches finish().
void ReplyStream::wait_finished() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return finished_; });
}

StorageManager::StorageManager(std::unique_ptr<Volume> volume, std::chrono::seconds max_time_ahead)
    : volume_(std::move(volume)), max_time_ahead_(max_time_ahead) {}

// The storages were created by the volume, so they are closed before it is released.
StorageManager::~StorageManager() {
  close_storages();
  volume_.reset();
}

// Popping one by one fixes the order, which vector's clear() leaves unspecified.
void StorageManager::close_storages() {
  // Released in reverse order of creation, each closing before the next.
  while (!storages_.empty()) storages_.pop_back();
}

asio::awaitable<KResult<void>> StorageManager::add_storage(StorageConfig config) {
  std::string name = config.name;
  OwnedKeyExpr key_expr = config.key_expr;
  StorageConfig handed = config;
  auto storage = co_await volume_->create_storage(std::move(handed));
  if (!storage.ok()) {
    co_return KERROR("Failed to create storage {}", quoted_form(name)).with_source(std::move(storage).error());
  }
  // value() throws on JSON that is not an object, so the type is tested first; a storage without
  // such a configuration counts as writable.
  const bool read_only = config.volume_cfg.is_object() && config.volume_cfg.value("read_only", false) == true;
  storages_.push_back(
      ManagedStorage{std::move(name), std::move(key_expr), std::move(storage).value(), read_only});
  co_return ok_result();
}

// For writes: the storage's expression must cover the whole key. Indices come out in order of
// creation.
std::vector<size_t> StorageManager::storages_including(keyexpr key) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < storages_.size(); ++i) {
    if (storages_[i].key_expr.as_keyexpr().includes(key)) out.push_back(i);
  }
  return out;
}

// For queries: sharing a single key with the selector is enough, so a storage may hold just part
// of what is asked.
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
    // NTP64 keeps whole seconds in its upper 32 bits, hence the shift. With 500 s allowed, a
    // sample 600 s ahead is refused and reported as 600; one 500.5 s ahead is refused too but
    // reads 500, as the fraction is dropped.
    const uint64_t limit = now.as_u64() + (static_cast<uint64_t>(max_time_ahead_.count()) << 32);
    const uint64_t time = sample.timestamp->time.as_u64();
    // A limit past the 64-bit time's end (or a wrapped one) bounds nothing.
    if (limit >= now.as_u64() && time > limit) {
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
  if (auto checked = check_sample(sample); !checked.ok()) co_return std::move(checked).error();
  // One reception time for every storage the sample goes to.
  if (!sample.timestamp) sample.timestamp = new_reception_timestamp();
  // The interceptor may replace the sample, key included, so the targets are looked up after it.
  if (auto interceptor = volume_->incoming_data_interceptor(); interceptor && *interceptor) {
    sample = (**interceptor)(std::move(sample));
  }
  const auto targets = storages_including(sample.key_expr.as_keyexpr());
  if (targets.empty()) co_return KERROR("No storage includes key {}", sample.key_expr.as_str());
  std::optional<KError> first_error;
  IngestOutcome best = IngestOutcome::Stale;
  // A failing storage does not keep the sample from the rest. The first error is still what the
  // caller gets, even when other storages took the write.
  for (const size_t i : targets) {
    auto outcome = co_await storages_[i].storage->on_sample(sample);
    if (!outcome.ok()) {
      if (!first_error) first_error = std::move(outcome).error();
      continue;
    }
    if (outcome_rank(*outcome) > outcome_rank(best)) best = *outcome;
  }
  if (first_error) co_return std::move(*first_error);
  co_return best;
}

// One read-only target refuses the whole write, because ingest would send the sample to every
// target. ingest does not test read_only itself, so callers ask here first.
WriteRefusal StorageManager::write_refusal(keyexpr key) const {
  const auto targets = storages_including(key);
  if (targets.empty()) return WriteRefusal::kNoStorage;
  for (const size_t i : targets) {
    if (storages_[i].read_only) return WriteRefusal::kReadOnly;
  }
  return WriteRefusal::kNone;
}

// Storages answer one after another, and the first error ends the query; replies already sent stay
// in the channel. The selector is passed without a move because the next round needs it again.
asio::awaitable<KResult<void>> StorageManager::query_into(Selector selector, std::shared_ptr<ReplyChannel> channel) {
  const auto interceptor = volume_->outgoing_data_interceptor();
  for (const size_t i : storages_intersecting(selector.key_expr.as_keyexpr())) {
    Query query(selector, std::nullopt, channel, interceptor);
    auto answered = co_await storages_[i].storage->on_query(std::move(query));
    if (!answered.ok()) co_return std::move(answered).error();
  }
  co_return ok_result();
}

asio::awaitable<KResult<void>> StorageManager::query_storage_into(size_t index, Selector selector,
                                                                 std::shared_ptr<ReplyChannel> channel) {
  Query query(std::move(selector), std::nullopt, std::move(channel));
  co_return co_await storages_.at(index).storage->on_query(std::move(query));
}

// All or nothing: on an error the replies collected so far are dropped. The second pointer is
// moved away while `channel` remains for take().
asio::awaitable<KResult<std::vector<Sample>>> StorageManager::query(Selector selector) {
  auto channel = std::make_shared<CollectingChannel>();
  std::shared_ptr<ReplyChannel> target = channel;
  auto answered = co_await query_into(std::move(selector), std::move(target));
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

// A key held by two storages appears twice. The loop suspends while iterating storages_, so adding
// a storage meanwhile could invalidate its iterators.
asio::awaitable<KResult<std::vector<StoredEntry>>> StorageManager::all_entries() {
  std::vector<StoredEntry> out;
  for (const auto& managed : storages_) {
    auto entries = co_await managed.storage->get_all_entries();
    if (!entries.ok()) co_return std::move(entries).error();
    for (auto& entry : *entries) out.push_back(std::move(entry));
  }
  co_return out;
}

// The sink is held by reference and must outlive the awaited call.
asio::awaitable<KResult<void>> StorageManager::list_storage(size_t index, EntrySink& sink) {
  co_return co_await storages_.at(index).storage->list_entries(sink);
}

nlohmann::json StorageManager::status() const {
  // Starting from object() gives {} rather than null when there are no storages.
  nlohmann::json storages = nlohmann::json::object();
  for (const auto& managed : storages_) storages[managed.name] = managed.storage->get_admin_status();
  return {{"volume", volume_->get_admin_status()}, {"storages", std::move(storages)}};
}

// The query starts at once on the runtime, before the first take, and runs ahead only as far as
// the queue's bounds. Without storage_index it covers all intersecting storages.
StreamedQuery::StreamedQuery(Runtime& runtime, StorageManager& manager, Selector selector,
                             std::optional<size_t> storage_index)
    : stream_(std::make_shared<ReplyStream>(runtime.executor())) {
  asio::co_spawn(runtime.executor(), run_streamed(&manager, std::move(selector), storage_index, stream_),
                 asio::detached);
}

// The coroutine uses a raw pointer to the manager, so destruction waits for it to end. Closing
// comes first to release a producer waiting for space; otherwise the wait could last forever.
StreamedQuery::~StreamedQuery() {
  stream_->close();
  stream_->wait_finished();
}

}  // namespace kavex::tool
