#include "tool/serve/watch_feed.h"

#include <utility>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kavex::tool {

WatchFeed::WatchFeed(asio::any_io_executor executor, size_t capacity_bytes)
    : capacity_bytes_(capacity_bytes), executor_(executor), wake_(executor) {}

void WatchFeed::push(std::string line) {
  std::lock_guard lock(mu_);
  if (overflowed_) return;
  if (!lines_.empty() && held_bytes_ + line.size() > capacity_bytes_) {
    overflowed_ = true;
    lines_.clear();
    held_bytes_ = 0;
  } else {
    held_bytes_ += line.size();
    lines_.push_back(std::move(line));
  }
  if (wake_posted_) return;
  wake_posted_ = true;
  // The timer is touched on its executor only; the wake runs after a take()
  // that found nothing has begun to wait.
  asio::post(executor_, [self = shared_from_this()] { self->wake_.cancel(); });
}

asio::awaitable<WatchFeed::Taken> WatchFeed::take(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      wake_posted_ = false;
      if (!lines_.empty() || overflowed_ || std::chrono::steady_clock::now() >= deadline) {
        Taken taken{.lines = std::move(lines_), .overflowed = overflowed_};
        lines_.clear();
        held_bytes_ = 0;
        co_return taken;
      }
    }
    // Woken by a push (or by a wake posted before the last look): look again.
    wake_.expires_at(deadline);
    asio::error_code ignored;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace kavex::tool
