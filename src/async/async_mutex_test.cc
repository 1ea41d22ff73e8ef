#include "async/async_mutex.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kavex {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

bool is_aborted(std::exception_ptr e) {
  if (e == nullptr) return false;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// Runs `ctx` on `n` threads until it runs out of work.
void run_on(asio::io_context& ctx, int n) {
  std::vector<std::thread> threads;
  for (int i = 1; i < n; ++i) threads.emplace_back([&ctx] { ctx.run(); });
  ctx.run();
  for (auto& t : threads) t.join();
}

// Runs `scenario` on a thread of its own and waits for it at most `limit`.
// On timeout the thread is left behind (blocked), so the scenario must own
// everything it touches.
bool finishes_within(std::function<void()> scenario, std::chrono::seconds limit) {
  std::packaged_task<void()> task(std::move(scenario));
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  if (done.wait_for(limit) != std::future_status::ready) return false;
  done.get();
  return true;
}

TEST(AsyncMutexTest, MutualExclusionAcrossThreadsAndCoroutines) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads: " + std::to_string(threads));
    asio::io_context ctx(threads);
    AsyncMutex<long> mutex(0);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    constexpr int kCoroutines = 200;
    constexpr int kRounds = 20;
    for (int c = 0; c < kCoroutines; ++c) {
      asio::co_spawn(
          ctx,
          [&]() -> awaitable<void> {
            for (int r = 0; r < kRounds; ++r) {
              auto guard = co_await mutex.lock();
              if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
              long seen = *guard;
              // Give the other coroutines and threads a chance to barge in.
              co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
              *guard = seen + 1;
              inside.fetch_sub(1);
            }
          },
          asio::detached);
    }
    run_on(ctx, threads);
    EXPECT_EQ(overlaps.load(), 0);
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, kCoroutines * kRounds);
  }
}

TEST(AsyncMutexTest, AsyncWaitersAreServedInArrivalOrderAndOvertakenBoundedTimes) {
  asio::io_context ctx(1);
  AsyncMutex<std::vector<int>> mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  for (int id = 0; id < 5; ++id) {
    asio::co_spawn(
        ctx,
        [&mutex, id]() -> awaitable<void> {
          auto guard = co_await mutex.lock();
          guard->push_back(id);
        },
        asio::detached);
  }
  ctx.poll();  // all five are queued now
  EXPECT_EQ(mutex.waiting(), 5u);
  holder.reset();
  EXPECT_EQ(mutex.waiting(), 5u);  // the first one woken, not yet run
  // The first waiter is woken but has not run yet: newcomers may take the
  // mutex ahead of it, a bounded number of times...
  for (int overtake = 0; overtake < 32; ++overtake) {
    SCOPED_TRACE(overtake);
    auto overtaking = mutex.try_lock();
    ASSERT_TRUE(overtaking.has_value());
    ctx.poll();  // the woken waiter finds it taken and goes back to the front
  }
  // ...and then no more: newcomers, try_lock included, queue behind.
  EXPECT_FALSE(mutex.try_lock().has_value());
  asio::co_spawn(
      ctx,
      [&mutex]() -> awaitable<void> {
        auto guard = co_await mutex.lock();
        guard->push_back(5);
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(mutex.waiting(), 0u);
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  // Waiter 0 had been overtaken enough, so it went first; the late newcomer 5
  // then overtook the freshly woken waiter 1, and the queue kept its order.
  EXPECT_EQ(**guard, (std::vector<int>{0, 5, 1, 2, 3, 4}));
}

// A waiter that loses a race against a timer never acquires the mutex, and
// the mutex stays usable: the waiter queued behind it gets it.
TEST(AsyncMutexTest, WaiterLosingARaceNeverAcquires) {
  using namespace asio::experimental::awaitable_operators;
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads: " + std::to_string(threads));
    asio::io_context ctx(threads);
    // The race's two sides and its cancellation run on one strand.
    auto strand = asio::make_strand(ctx);
    AsyncMutex<int> mutex(0);
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());
    std::atomic<bool> loser_acquired{false};
    std::atomic<int> race_winner{-1};
    std::atomic<bool> next_acquired{false};

    asio::co_spawn(
        strand,
        [&]() -> awaitable<void> {
          auto lock_and_mark = [&]() -> awaitable<void> {
            auto guard = co_await mutex.lock();
            loser_acquired = true;
          };
          asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
          auto result = co_await (lock_and_mark() || timer.async_wait(use_awaitable));
          race_winner = static_cast<int>(result.index());
          // Only now release the holder: the lost waiter must be gone from
          // the queue, so the next waiter gets the mutex.
          holder.reset();
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
          co_await timer.async_wait(use_awaitable);  // queue behind the racer
          auto guard = co_await mutex.lock();
          next_acquired = true;
        },
        asio::detached);
    run_on(ctx, threads);
    EXPECT_EQ(race_winner.load(), 1);
    EXPECT_FALSE(loser_acquired.load());
    EXPECT_TRUE(next_acquired.load());
    EXPECT_TRUE(mutex.try_lock().has_value());
  }
}

// Cancelling through the coroutine's cancellation slot, for each cancellation
// type, both while the waiter is queued and after an unlock woke it but
// before it ran. The wake-up passes on to the next waiter.
TEST(AsyncMutexTest, CancelledWaiterCompletesAbortedAndPassesTheWakeOn) {
  struct Case {
    const char* name;
    asio::cancellation_type_t type;
    bool woken_first;
  };
  const Case cases[] = {
      {"terminal, queued", asio::cancellation_type::terminal, false},
      {"partial, queued", asio::cancellation_type::partial, false},
      {"total, queued", asio::cancellation_type::total, false},
      {"terminal, woken", asio::cancellation_type::terminal, true},
      {"total, woken", asio::cancellation_type::total, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx(1);
    AsyncMutex<int> mutex(0);
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());
    asio::cancellation_signal signal;
    bool first_acquired = false;
    std::exception_ptr first_error;
    bool first_done = false;
    bool second_acquired = false;

    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          // Let every cancellation type through to the wait.
          co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
          auto guard = co_await mutex.lock();
          first_acquired = true;
        },
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
          first_error = e;
          first_done = true;
        }));
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          auto guard = co_await mutex.lock();
          second_acquired = true;
        },
        asio::detached);
    ctx.poll();  // both queued
    ASSERT_FALSE(first_done);
    if (c.woken_first) holder.reset();  // the first waiter's attempt is posted
    signal.emit(c.type);
    holder.reset();
    ctx.run();
    EXPECT_TRUE(first_done);
    EXPECT_TRUE(is_aborted(first_error));
    EXPECT_FALSE(first_acquired);
    EXPECT_TRUE(second_acquired);
    EXPECT_TRUE(mutex.try_lock().has_value());
  }
}

// Shared holders overlap one another and never the holder alone, across
// threads; readers and writers all get through.
TEST(AsyncMutexTest, SharedHoldersOverlapButNeverWithTheHolderAlone) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads: " + std::to_string(threads));
    asio::io_context ctx(threads);
    AsyncMutex<long> mutex(0);
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> most_readers{0};
    std::atomic<int> overlaps{0};
    std::atomic<long> reads{0};
    constexpr int kCoroutines = 100;
    constexpr int kRounds = 20;
    for (int c = 0; c < kCoroutines; ++c) {
      const bool writer = c % 4 == 0;
      asio::co_spawn(
          ctx,
          [&, writer]() -> awaitable<void> {
            for (int r = 0; r < kRounds; ++r) {
              if (writer) {
                auto guard = co_await mutex.lock();
                if (writers.fetch_add(1) != 0 || readers.load() != 0) overlaps.fetch_add(1);
                long seen = *guard;
                co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
                *guard = seen + 1;
                writers.fetch_sub(1);
              } else {
                auto guard = co_await mutex.lock_shared();
                const int now = readers.fetch_add(1) + 1;
                if (writers.load() != 0) overlaps.fetch_add(1);
                int most = most_readers.load();
                while (now > most && !most_readers.compare_exchange_weak(most, now)) {
                }
                co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
                readers.fetch_sub(1);
                reads.fetch_add(1);
              }
            }
          },
          asio::detached);
    }
    run_on(ctx, threads);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(most_readers.load(), 1);
    EXPECT_EQ(reads.load(), long{kCoroutines - kCoroutines / 4} * kRounds);
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, long{kCoroutines / 4} * kRounds);
  }
}

// When the mutex falls free, the shared waiters at the front of the queue are
// woken together; one queued behind a waiter for the mutex alone waits for
// that one, and so does a shared newcomer (a writer is not starved by a
// stream of readers). A woken shared waiter that is cancelled leaves the
// others woken.
TEST(AsyncMutexTest, SharedWaitersAtTheFrontAreWokenTogether) {
  for (bool cancel_one : {false, true}) {
    SCOPED_TRACE(cancel_one ? "one woken reader cancelled" : "no cancellation");
    asio::io_context ctx(1);
    AsyncMutex<int> mutex(0);
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());
    std::vector<std::string> order;
    std::vector<std::unique_ptr<AsyncMutex<int>::SharedGuard>> held;
    asio::cancellation_signal signal;
    auto reader = [&](std::string name) -> awaitable<void> {
      co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
      auto guard = co_await mutex.lock_shared();
      order.push_back(name);
      held.push_back(std::make_unique<AsyncMutex<int>::SharedGuard>(std::move(guard)));
    };
    asio::co_spawn(ctx, reader("r1"), asio::detached);
    asio::co_spawn(ctx, reader("r2"), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back("w");
        },
        asio::detached);
    asio::co_spawn(ctx, reader("r3"), asio::detached);
    ctx.poll();  // all four queued
    EXPECT_EQ(mutex.waiting(), 4u);
    holder.reset();
    if (cancel_one) signal.emit(asio::cancellation_type::terminal);
    ctx.poll();
    const std::vector<std::string> readers_first =
        cancel_one ? std::vector<std::string>{"r1"} : std::vector<std::string>{"r1", "r2"};
    EXPECT_EQ(order, readers_first);
    EXPECT_EQ(mutex.waiting(), 2u);  // the writer, and r3 behind it
    EXPECT_FALSE(mutex.try_lock_shared().has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    held.clear();
    ctx.run();
    std::vector<std::string> all = readers_first;
    all.insert(all.end(), {"w", "r3"});
    EXPECT_EQ(order, all);
    held.clear();
    EXPECT_TRUE(mutex.try_lock().has_value());
  }
}

// lock_blocking() waits for every shared holder.
TEST(AsyncMutexTest, LockBlockingWaitsForSharedHolders) {
  AsyncMutex<int> mutex(0);
  auto first = mutex.try_lock_shared();
  auto second = mutex.try_lock_shared();
  ASSERT_TRUE(first.has_value() && second.has_value());
  std::atomic<bool> taken{false};
  std::thread blocked([&] {
    auto guard = mutex.lock_blocking();
    taken = true;
  });
  first.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken.load());
  second.reset();
  blocked.join();
  EXPECT_TRUE(taken.load());
  EXPECT_TRUE(mutex.try_lock_shared().has_value());
}

// The close of a storage calls lock_blocking() from a destructor, possibly on
// the only thread of the executor that would run a queued waiter. That waiter
// is woken, not handed the mutex, so the thread is not blocked forever.
TEST(AsyncMutexTest, LockBlockingOnTheWaitersOnlyThreadDoesNotDeadlock) {
  struct Case {
    const char* name;
    bool released_by_other_thread;
  };
  for (const Case& c : {Case{"released before", false}, Case{"released later by another thread", true}}) {
    SCOPED_TRACE(c.name);
    auto order = std::make_shared<std::vector<std::string>>();
    bool finished = finishes_within(
        [order, other = c.released_by_other_thread] {
          asio::io_context ctx(1);
          AsyncMutex<int> mutex(0);
          auto holder = mutex.try_lock();
          asio::co_spawn(
              ctx,
              [&]() -> awaitable<void> {
                auto guard = co_await mutex.lock();
                order->push_back("async");
              },
              asio::detached);
          ctx.poll();  // the async waiter is queued
          std::thread releaser;
          asio::post(ctx, [&] {
            if (other) {
              releaser = std::thread([&] {
                std::this_thread::sleep_for(50ms);
                holder.reset();
              });
            } else {
              holder.reset();
            }
            auto guard = mutex.lock_blocking();
            order->push_back("blocking");
          });
          ctx.run();
          if (releaser.joinable()) releaser.join();
        },
        10s);
    ASSERT_TRUE(finished) << "lock_blocking deadlocked";
    EXPECT_EQ(*order, (std::vector<std::string>{"blocking", "async"}));
  }
}

TEST(AsyncMutexTest, GuardReleasedOnAnotherThreadWakesWaiter) {
  asio::io_context ctx(4);
  AsyncMutex<std::string> mutex;
  auto holder = mutex.lock_blocking();
  *holder = "from holder";
  std::promise<std::string> seen;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        auto guard = co_await mutex.lock();
        seen.set_value(*guard);
      },
      asio::detached);
  std::thread runner([&] { run_on(ctx, 4); });
  std::this_thread::sleep_for(20ms);
  std::thread([g = std::move(holder)]() mutable { g.unlock(); }).join();
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "from holder");
  runner.join();
}

// After unlock_and_retire nobody acquires the mutex: not the waiter that the
// release itself woke, not one queued before, not one arriving later. They
// stay parked until cancelled, or until the mutex is destroyed.
TEST(AsyncMutexTest, RetiredMutexIsNeverAcquiredAgain) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "ended by destruction" : "ended by cancellation");
    asio::io_context ctx(1);
    auto mutex = std::make_unique<AsyncMutex<int>>(7);
    auto holder = mutex->try_lock();
    ASSERT_TRUE(holder.has_value());
    int acquired = 0;
    int aborted = 0;
    std::vector<asio::cancellation_signal> signals(3);
    auto spawn_waiter = [&](asio::cancellation_signal& signal) {
      asio::co_spawn(
          ctx,
          [&]() -> awaitable<void> {
            auto guard = co_await mutex->lock();
            ++acquired;
          },
          asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
            if (is_aborted(e)) ++aborted;
          }));
    };
    spawn_waiter(signals[0]);
    spawn_waiter(signals[1]);
    ctx.poll();
    // As the storage's close does: release the async holder (waking the first
    // waiter), take the mutex ahead of it, then retire.
    holder.reset();
    auto closer = mutex->lock_blocking();
    *closer = 0;
    closer.unlock_and_retire();
    spawn_waiter(signals[2]);
    ctx.run_for(100ms);
    EXPECT_EQ(acquired, 0);
    EXPECT_EQ(aborted, 0);
    EXPECT_FALSE(mutex->try_lock().has_value());
    if (destroy) {
      mutex.reset();
    } else {
      for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
    }
    ctx.run();  // returns once no waiter is left
    EXPECT_EQ(acquired, 0);
    EXPECT_EQ(aborted, 3);
  }
}

}  // namespace
}  // namespace kavex
