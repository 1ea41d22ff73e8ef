// Test doubles for the host interface: a Volume that makes FakeStorages and
// a FakeStorage that records what it is handed and answers from a map.
//
// Thread-safety: FakeStorage guards its state with a mutex.
#ifndef KAVEX_TOOL_TESTING_FAKE_VOLUME_TESTING_H_
#define KAVEX_TOOL_TESTING_FAKE_VOLUME_TESTING_H_

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/interface.h"

namespace kavex::tool::testing {

struct FakeStorageState {
  std::mutex mu;
  std::vector<Sample> samples;    // every sample received
  std::vector<std::string> queries;  // every selector received
  std::map<std::string, Sample> stored;  // values, and deletes as markers
  std::optional<KError> fail_with;  // when set, on_sample fails with it
  std::function<void(FakeStorageState&)> after_listing;  // runs once get_all_entries has listed
  // When set, on_query fails with query_error once it has sent this many
  // replies (a scan that breaks part of the way).
  std::optional<size_t> fail_query_after;
  std::optional<KError> query_error;
  // When set, list_entries walks `stored` itself in batches of this size,
  // each entry's deleted flag from its sample's kind (as a storage that reads
  // its records does), instead of the interface's default listing.
  std::optional<size_t> listing_batch;
};

class FakeStorage : public Storage {
 public:
  FakeStorage(StorageConfig config, std::shared_ptr<FakeStorageState> state)
      : config_(std::move(config)), state_(std::move(state)) {}

  nlohmann::json get_admin_status() const override { return config_.to_json_value(); }

  asio::awaitable<KResult<IngestOutcome>> on_sample(Sample sample) override {
    std::lock_guard lock(state_->mu);
    state_->samples.push_back(sample);
    if (state_->fail_with) co_return *state_->fail_with;
    const std::string key(sample.key_expr.as_str());
    auto found = state_->stored.find(key);
    if (found != state_->stored.end() && sample.timestamp && found->second.timestamp &&
        *sample.timestamp < *found->second.timestamp) {
      co_return IngestOutcome::Stale;
    }
    if (sample.kind == SampleKind::Delete) {
      // A deletion marker: listed, never replied.
      state_->stored.insert_or_assign(key, sample);
      co_return IngestOutcome::Removed;
    }
    state_->stored.insert_or_assign(key, sample);
    co_return IngestOutcome::Stored;
  }

  asio::awaitable<KResult<void>> on_query(Query query) override {
    std::vector<Sample> matching;
    {
      std::lock_guard lock(state_->mu);
      state_->queries.push_back(query.selector().to_string());
      for (const auto& [key, sample] : state_->stored) {
        if (sample.kind == SampleKind::Put && sample.key_expr.as_keyexpr().intersects(query.key_expr())) {
          matching.push_back(sample);
        }
      }
    }
    size_t sent_count = 0;
    for (auto& sample : matching) {
      if (state_->fail_query_after && sent_count == *state_->fail_query_after) co_return *state_->query_error;
      auto sent = co_await query.reply(std::move(sample));
      if (!sent.ok()) co_return std::move(sent).error();
      ++sent_count;
    }
    if (state_->fail_query_after && sent_count == *state_->fail_query_after) co_return *state_->query_error;
    co_return ok_result();
  }

  asio::awaitable<KResult<std::vector<StoredEntry>>> get_all_entries() override {
    std::vector<StoredEntry> out;
    {
      std::lock_guard lock(state_->mu);
      for (const auto& [key, sample] : state_->stored) {
        out.emplace_back(sample.key_expr.owned(), sample.timestamp.value_or(Timestamp{NTP64(0), *ID::try_from(1)}));
      }
      if (state_->after_listing) state_->after_listing(*state_);
    }
    co_return out;
  }

  asio::awaitable<KResult<void>> list_entries(EntrySink& sink) override {
    std::optional<size_t> batch_size;
    std::vector<ListedEntry> all;
    {
      std::lock_guard lock(state_->mu);
      batch_size = state_->listing_batch;
      if (batch_size) {
        for (const auto& [key, sample] : state_->stored) {
          all.push_back(ListedEntry{sample.key_expr.owned(),
                                    sample.timestamp.value_or(Timestamp{NTP64(0), *ID::try_from(1)}),
                                    sample.kind == SampleKind::Delete});
        }
      }
    }
    if (!batch_size) co_return co_await Storage::list_entries(sink);
    for (size_t i = 0; i < all.size(); i += *batch_size) {
      const size_t end = std::min(all.size(), i + *batch_size);
      std::vector<ListedEntry> batch(std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(i)),
                                     std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(end)));
      if (!co_await sink.take(batch)) break;
    }
    co_return ok_result();
  }

 private:
  StorageConfig config_;
  std::shared_ptr<FakeStorageState> state_;
};

class FakeVolume : public Volume {
 public:
  // One state per storage name, created on first use.
  std::shared_ptr<FakeStorageState> state(const std::string& name) {
    auto& slot = states_[name];
    if (!slot) slot = std::make_shared<FakeStorageState>();
    return slot;
  }

  nlohmann::json get_admin_status() const override { return {{"root", "/fake"}, {"version", "fake"}}; }

  asio::awaitable<KResult<std::unique_ptr<Storage>>> create_storage(StorageConfig config) override {
    if (config.volume_id != "fake") co_return KERROR("unknown volume {}", config.volume_id);
    auto s = state(config.name);
    co_return std::unique_ptr<Storage>(std::make_unique<FakeStorage>(std::move(config), std::move(s)));
  }
  std::optional<Interceptor> incoming_data_interceptor() const override { return std::nullopt; }
  std::optional<Interceptor> outgoing_data_interceptor() const override { return std::nullopt; }

 private:
  std::map<std::string, std::shared_ptr<FakeStorageState>> states_;
};

}  // namespace kavex::tool::testing

#endif  // KAVEX_TOOL_TESTING_FAKE_VOLUME_TESTING_H_
