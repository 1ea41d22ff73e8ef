#include "async/handoff.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace kavex {
namespace {

using namespace std::chrono_literals;

// Waits on `handoff` and reports the thread it resumed on.
asio::awaitable<void> wait_then_report(Handoff* handoff, std::promise<std::thread::id>* resumed) {
  co_await handoff->wait();
  resumed->set_value(std::this_thread::get_id());
}

TEST(HandoffTest, ResumesTheWaiterOnItsOwnExecutorWhenSignalledBeforeOrAfter) {
  for (const bool signal_first : {false, true}) {
    SCOPED_TRACE(signal_first ? "signalled before the wait" : "signalled while waiting");
    asio::io_context waiter_ctx;
    Handoff handoff;
    std::promise<std::thread::id> resumed;
    auto result = resumed.get_future();
    if (signal_first) handoff.signal();
    asio::co_spawn(waiter_ctx, wait_then_report(&handoff, &resumed), asio::detached);
    std::thread waiter_thread([&] { waiter_ctx.run(); });
    const std::thread::id waiter_id = waiter_thread.get_id();
    if (!signal_first) {
      // The waiter's context keeps running while the coroutine is parked:
      // the wait counts as work.
      EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
      std::thread([&] { handoff.signal(); }).join();
    }
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), waiter_id);
    waiter_thread.join();  // run() returns: nothing is left waiting
  }
}

// Waits on `handoff`, then notes the thread it resumed on.
asio::awaitable<void> wait_then_note(Handoff* handoff, std::atomic<bool>* resumed, std::thread::id* on) {
  co_await handoff->wait();
  *on = std::this_thread::get_id();
  resumed->store(true);
}

// Signals `handoff` inline and notes whether the waiter had resumed when the
// call returned.
asio::awaitable<void> signal_inline_from(Handoff* handoff, const std::atomic<bool>* resumed, bool* inside) {
  handoff->signal_inline();
  *inside = resumed->load();
  co_return;
}

TEST(HandoffTest, InlineSignalResumesInsideTheCallOnlyOnTheWaitersExecutor) {
  for (const bool from_executor : {true, false}) {
    SCOPED_TRACE(from_executor ? "signalled on the waiter's executor" : "signalled from another thread");
    asio::io_context ctx;
    Handoff handoff;
    std::atomic<bool> resumed{false};
    std::thread::id resumed_on;
    asio::co_spawn(ctx, wait_then_note(&handoff, &resumed, &resumed_on), asio::detached);
    // The waiter parks before anything else runs on the context.
    ctx.poll();
    ctx.restart();
    ASSERT_FALSE(resumed.load());
    if (from_executor) {
      bool inside = false;
      asio::co_spawn(ctx, signal_inline_from(&handoff, &resumed, &inside), asio::detached);
      ctx.run();
      EXPECT_TRUE(inside);
    } else {
      std::thread([&] { handoff.signal_inline(); }).join();
      EXPECT_FALSE(resumed.load());  // posted, not run by the signalling thread
      ctx.run();
    }
    EXPECT_TRUE(resumed.load());
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
  }
}

// Many waiters, each signalled from another thread at about the moment it
// starts to wait, all resume exactly once.
TEST(HandoffTest, RacingSignalsAndWaitsLoseNoWakeUp) {
  constexpr int kWaiters = 2000;
  asio::io_context ctx;
  std::vector<std::unique_ptr<Handoff>> handoffs;
  std::vector<std::promise<std::thread::id>> resumed(kWaiters);
  for (int i = 0; i < kWaiters; ++i) handoffs.push_back(std::make_unique<Handoff>());
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(ctx, wait_then_report(handoffs[i].get(), &resumed[i]), asio::detached);
  }
  std::vector<std::thread> runners;
  for (int t = 0; t < 3; ++t) runners.emplace_back([&] { ctx.run(); });
  std::thread signaller([&] {
    for (auto& h : handoffs) h->signal();
  });
  signaller.join();
  for (auto& r : resumed) ASSERT_EQ(r.get_future().wait_for(20s), std::future_status::ready);
  for (auto& t : runners) t.join();
}

}  // namespace
}  // namespace kavex
