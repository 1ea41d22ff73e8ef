#include "tool/serve/watch_feed.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace kavex::tool {
namespace {

// Runs take() on `io` at least once, until it has `lines` lines or the feed
// overflowed.
WatchFeed::Taken take_all(asio::io_context& io, WatchFeed& feed, size_t lines) {
  WatchFeed::Taken all;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        do {
          WatchFeed::Taken taken = co_await feed.take(std::chrono::seconds(30));
          all.overflowed = taken.overflowed;
          for (auto& line : taken.lines) all.lines.push_back(std::move(line));
        } while (all.lines.size() < lines && !all.overflowed);
      },
      asio::detached);
  io.run();
  return all;
}

// Lines pushed from several threads while the feed is taken all arrive, each
// thread's in its order.
TEST(WatchFeedTest, LinesPushedFromManyThreadsArriveInTheirOrder) {
  asio::io_context io;
  auto feed = std::make_shared<WatchFeed>(io.get_executor(), size_t{1} << 20);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&feed, t] {
      for (int i = 0; i < kLines; ++i) feed->push(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  const WatchFeed::Taken all = take_all(io, *feed, kThreads * kLines);
  for (auto& pusher : pushers) pusher.join();
  EXPECT_FALSE(all.overflowed);
  ASSERT_EQ(all.lines.size(), size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : all.lines) {
    const int t = std::stoi(line.substr(0, line.find(':')));
    EXPECT_EQ(std::stoi(line.substr(line.find(':') + 1)), next[t]++) << line;
  }
}

// A line that would make the waiting lines longer than the capacity
// overflows the feed: the waiting lines are dropped and later ones refused;
// a single line longer than the capacity is taken when none waits.
TEST(WatchFeedTest, OverflowDropsTheWaitingLinesAndEndsTheFeed) {
  struct Case {
    std::vector<std::string> pushed;
    std::vector<std::string> taken;
    bool overflowed;
  };
  const std::vector<Case> cases = {
      {{"12345", "67890"}, {"12345", "67890"}, false},  // exactly the capacity
      {{"12345", "67890", "x", "y"}, {}, true},
      {{"a-line-longer-than-ten"}, {"a-line-longer-than-ten"}, false},
      {{"a-line-longer-than-ten", "b"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pushed.size());
    asio::io_context io;
    auto feed = std::make_shared<WatchFeed>(io.get_executor(), 10);
    for (const std::string& line : c.pushed) feed->push(line);
    const WatchFeed::Taken all = take_all(io, *feed, c.taken.size());
    EXPECT_EQ(all.lines, c.taken);
    EXPECT_EQ(all.overflowed, c.overflowed);
  }
}

}  // namespace
}  // namespace kavex::tool
