// CollectingChannel: a reply channel that keeps every sample sent to it, in
// the order they arrive, for callers that want a query's replies as a list.
// close() makes later sends fail, as a receiver that went away does.
// CollectingSink: the same for the entries of a listing, with the size of
// each batch they came in.
//
// Thread-safety: safe for concurrent use (storages may reply from any thread).
#ifndef KAVEX_HOST_COLLECTING_CHANNEL_H_
#define KAVEX_HOST_COLLECTING_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "host/interface.h"

namespace kavex {

class CollectingChannel final : public ReplyChannel {
 public:
  asio::awaitable<bool> send(Sample sample) override { co_return *try_send(sample); }
  // Never waits.
  std::optional<bool> try_send(Sample& sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    samples_.push_back(std::move(sample));
    return true;
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }

  // The samples received so far.
  std::vector<Sample> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  // The samples received so far, leaving none behind.
  std::vector<Sample> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(samples_, {});
  }
  // The keys of the samples received so far.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& s : samples()) out.emplace_back(s.key_expr.as_str());
    return out;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Sample> samples_;
};

class CollectingSink final : public EntrySink {
 public:
  // Wants no more entries once it has taken `max_batches` batches.
  explicit CollectingSink(size_t max_batches = SIZE_MAX) : max_batches_(max_batches) {}

  asio::awaitable<bool> take(std::vector<ListedEntry>& batch) override {
    std::lock_guard<std::mutex> lock(mutex_);
    batch_sizes_.push_back(batch.size());
    for (auto& entry : batch) entries_.push_back(std::move(entry));
    co_return batch_sizes_.size() < max_batches_;
  }

  // The entries taken so far, in order.
  std::vector<ListedEntry> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // The size of each batch taken so far.
  std::vector<size_t> batch_sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batch_sizes_;
  }

 private:
  std::mutex mutex_;
  const size_t max_batches_;
  std::vector<ListedEntry> entries_;
  std::vector<size_t> batch_sizes_;
};

}  // namespace kavex

#endif  // KAVEX_HOST_COLLECTING_CHANNEL_H_
