// CollectingChannel: a reply channel that keeps every sample sent to it, in
// the order they arrive, for callers that want a query's replies as a list.
// close() makes later sends fail, as a receiver that went away does.
//
// Thread-safety: safe for concurrent use (storages may reply from any thread).
#ifndef KAVEX_HOST_COLLECTING_CHANNEL_H_
#define KAVEX_HOST_COLLECTING_CHANNEL_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "host/interface.h"

namespace kavex {

class CollectingChannel final : public ReplyChannel {
 public:
  asio::awaitable<bool> send(Sample sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) co_return false;
    samples_.push_back(std::move(sample));
    co_return true;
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

}  // namespace kavex

#endif  // KAVEX_HOST_COLLECTING_CHANNEL_H_
