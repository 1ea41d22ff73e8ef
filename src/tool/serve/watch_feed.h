// The lines a watch over HTTP has yet to send: filled by the threads that
// ingest samples, emptied by the reply's coroutine. Bounded: a line that
// would make the waiting lines longer than `capacity_bytes` (unless none
// waits) overflows the feed, which drops them and takes no more (the watch
// ends), so a watcher that reads slowly never holds a writer up nor grows
// without bound.
//
// Thread-safety: push() from any thread; take() on `executor` only, one call
// at a time. Held by shared_ptr (a push posts a wake that holds it).
#ifndef KAVEX_TOOL_SERVE_WATCH_FEED_H_
#define KAVEX_TOOL_SERVE_WATCH_FEED_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace kavex::tool {

class WatchFeed : public std::enable_shared_from_this<WatchFeed> {
 public:
  struct Taken {
    std::vector<std::string> lines;  // in push order
    bool overflowed = false;         // lines were dropped: the watch must end
  };

  WatchFeed(asio::any_io_executor executor, size_t capacity_bytes);

  // Adds `line`, or overflows the feed (see above).
  void push(std::string line);

  // The lines waiting, at once when there are some (or the feed overflowed),
  // else once one is pushed or `wait` has passed (then none).
  asio::awaitable<Taken> take(std::chrono::milliseconds wait);

 private:
  const size_t capacity_bytes_;
  asio::any_io_executor executor_;
  asio::steady_timer wake_;  // used on executor_ only
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  size_t held_bytes_ = 0;           // guarded by mu_: of lines_
  bool overflowed_ = false;         // guarded by mu_
  bool wake_posted_ = false;        // guarded by mu_
};

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SERVE_WATCH_FEED_H_
