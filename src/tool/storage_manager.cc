#include "tool/storage_manager.h"

#include "core/text.h"
#include "host/collecting_channel.h"

namespace kavex::tool {
namespace {

int outcome_rank(IngestOutcome outcome) {
  switch (outcome) {
    case IngestOutcome::Stale: return 0;
    case IngestOutcome::Stored: return 1;
    case IngestOutcome::Removed: return 2;
  }
  return 0;
}

}  // namespace

StorageManager::StorageManager(std::unique_ptr<Volume> volume) : volume_(std::move(volume)) {}

StorageManager::~StorageManager() {
  close_storages();
  volume_.reset();
}

void StorageManager::close_storages() {
  // Released in reverse order of creation, each closing before the next.
  while (!storages_.empty()) storages_.pop_back();
}

asio::awaitable<KResult<void>> StorageManager::add_storage(StorageConfig config) {
  std::string name = config.name;
  OwnedKeyExpr key_expr = config.key_expr;
  auto storage = co_await volume_->create_storage(std::move(config));
  if (!storage.ok()) {
    co_return KERROR("Failed to create storage {}", quoted_form(name)).with_source(std::move(storage).error());
  }
  storages_.push_back(ManagedStorage{std::move(name), std::move(key_expr), std::move(storage).value()});
  co_return ok_result();
}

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

asio::awaitable<KResult<IngestOutcome>> StorageManager::ingest(Sample sample) {
  if (auto interceptor = volume_->incoming_data_interceptor(); interceptor && *interceptor) {
    sample = (**interceptor)(std::move(sample));
  }
  const auto targets = storages_including(sample.key_expr.as_keyexpr());
  if (targets.empty()) co_return KERROR("No storage includes key {}", sample.key_expr.as_str());
  std::optional<KError> first_error;
  IngestOutcome best = IngestOutcome::Stale;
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

asio::awaitable<KResult<std::vector<Sample>>> StorageManager::query(Selector selector) {
  auto channel = std::make_shared<CollectingChannel>();
  const auto interceptor = volume_->outgoing_data_interceptor();
  for (const size_t i : storages_intersecting(selector.key_expr.as_keyexpr())) {
    Query query(selector, std::nullopt, channel, interceptor);
    auto answered = co_await storages_[i].storage->on_query(std::move(query));
    if (!answered.ok()) co_return std::move(answered).error();
  }
  co_return channel->take();
}

asio::awaitable<KResult<std::vector<Sample>>> StorageManager::query_storage(size_t index, Selector selector) {
  auto channel = std::make_shared<CollectingChannel>();
  Query query(std::move(selector), std::nullopt, channel);
  auto answered = co_await storages_.at(index).storage->on_query(std::move(query));
  if (!answered.ok()) co_return std::move(answered).error();
  co_return channel->take();
}

asio::awaitable<KResult<std::vector<StoredEntry>>> StorageManager::all_entries() {
  std::vector<StoredEntry> out;
  for (const auto& managed : storages_) {
    auto entries = co_await managed.storage->get_all_entries();
    if (!entries.ok()) co_return std::move(entries).error();
    for (auto& entry : *entries) out.push_back(std::move(entry));
  }
  co_return out;
}

nlohmann::json StorageManager::status() const {
  nlohmann::json storages = nlohmann::json::object();
  for (const auto& managed : storages_) storages[managed.name] = managed.storage->get_admin_status();
  return {{"volume", volume_->get_admin_status()}, {"storages", std::move(storages)}};
}

}  // namespace kavex::tool
