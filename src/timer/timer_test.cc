#include "timer/timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/async_mutex.h"
#include "async/runtime.h"
#include "core/logging_testing.h"
#include "core/logging.h"

namespace kavex {
namespace {

using namespace std::chrono_literals;
using Clock = TimedEvent::Clock;
using testing::ScopedLogCapture;

constexpr auto kLiveness = 5s;  // generous bound for "it happened"

bool eventually(const std::function<bool()>& condition, Clock::duration limit = kLiveness) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The shared runtime, expecting every task of a scenario to have ended when
// the scenario does.
class ScenarioRuntime : public Runtime {
 public:
  explicit ScenarioRuntime(int threads) : Runtime(threads) {}
  ~ScenarioRuntime() { EXPECT_TRUE(drain(kLiveness)) << "a task is still running"; }
};

// Stops `timer` and waits for its loop's last line, so that a loop on a
// thread of its own does not log into a later test's capture.
void stop_and_await_end(Timer& timer) {
  ScopedLogCapture logs;
  timer.stop();
  EXPECT_TRUE(eventually([&] {
    return logs.sink().contains(kTimerTarget, spdlog::level::trace, "A - Timer task no longer running...");
  }));
}

struct Run {
  std::string name;
  Clock::time_point start;
  Clock::time_point end;
};

// The runs of the test's actions, in order of their start.
class Journal {
 public:
  void started(const std::string& name) {
    std::lock_guard lock(mu_);
    runs_.push_back(Run{name, Clock::now(), {}});
  }
  void ended() {
    std::lock_guard lock(mu_);
    runs_.back().end = Clock::now();
  }
  std::vector<Run> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& r : runs()) out.push_back(r.name);
    return out;
  }
  size_t ended_count() {
    size_t n = 0;
    for (const auto& r : runs()) n += r.end != Clock::time_point{};
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<Run> runs_;
};

// Records its runs; each run takes `work` (asleep on a steady_timer).
class RecordingAction : public Timed {
 public:
  RecordingAction(std::shared_ptr<Journal> journal, std::string name, Clock::duration work = 0ms,
                  std::shared_ptr<std::atomic<bool>> destroyed = nullptr)
      : journal_(std::move(journal)), name_(std::move(name)), work_(work),
        destroyed_(std::move(destroyed)) {}
  ~RecordingAction() override {
    if (destroyed_) *destroyed_ = true;
  }

  asio::awaitable<void> run() override {
    journal_->started(name_);
    if (work_ > 0ms) {
      asio::steady_timer sleep(co_await asio::this_coro::executor, work_);
      co_await sleep.async_wait(asio::use_awaitable);
    }
    journal_->ended();
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string name_;
  Clock::duration work_;
  std::shared_ptr<std::atomic<bool>> destroyed_;
};

TimedEvent once(Clock::time_point due, std::unique_ptr<Timed> action) {
  return TimedEvent(due, std::nullopt, std::move(action));
}

struct Executors {
  int threads;
  bool blocking;
  // The setup's part of the test name, e.g. "FourThreadsLoopOnItsOwnThread".
  std::string id() const {
    return std::string(threads == 1 ? "OneThread" : "FourThreads") +
           (blocking ? "LoopOnItsOwnThread" : "LoopOnTheExecutor");
  }
};
void PrintTo(const Executors& executors, std::ostream* os) { *os << executors.id(); }
// Every test runs on each executor setup: one thread or four, and the loop on
// the executor or on a thread of its own.
class TimerTest : public ::testing::TestWithParam<Executors> {};

INSTANTIATE_TEST_SUITE_P(Setups, TimerTest,
                         ::testing::Values(Executors{1, false}, Executors{4, false}, Executors{1, true},
                                           Executors{4, true}),
                         [](const ::testing::TestParamInfo<Executors>& info) { return info.param.id(); });

TEST_P(TimerTest, PeriodicEventRunsOnePeriodAfterCreationThenAfterEachRunEnds) {
  const Executors& executors = GetParam();
  ScenarioRuntime runtime(executors.threads);
  auto journal = std::make_shared<Journal>();
  constexpr auto kPeriod = 100ms;
  constexpr auto kWork = 150ms;  // each run shifts the next one by this
  Timer timer = Timer::create(runtime.executor(), executors.blocking);
  const auto created = Clock::now();
  runtime.run(timer.add_async(
      TimedEvent::periodic(kPeriod, std::make_unique<RecordingAction>(journal, "gc", kWork))));
  ASSERT_TRUE(eventually([&] { return journal->ended_count() >= 3; }));
  stop_and_await_end(timer);
  auto runs = journal->runs();
  EXPECT_GE(runs[0].start - created, kPeriod);
  EXPECT_LT(runs[0].start - created, kLiveness);
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    // Re-armed from the end of the previous run, not from its start.
    EXPECT_GE(runs[i].start - runs[i - 1].end, kPeriod);
    EXPECT_GE(runs[i].start - runs[i - 1].start, kPeriod + kWork);
  }
}

TEST_P(TimerTest, EarlierEventAddedLaterRunsFirst) {
  const Executors& executors = GetParam();
  ScenarioRuntime runtime(executors.threads);
  auto journal = std::make_shared<Journal>();
  Timer timer = Timer::create(runtime.executor(), executors.blocking);
  const auto late_due = Clock::now() + 600ms;
  runtime.run(timer.add_async(once(late_due, std::make_unique<RecordingAction>(journal, "late"))));
  std::this_thread::sleep_for(50ms);  // the loop now sleeps until late_due
  runtime.run(timer.add_async(
      once(Clock::now() + 100ms, std::make_unique<RecordingAction>(journal, "early"))));
  ASSERT_TRUE(eventually([&] { return journal->ended_count() == 2; }));
  EXPECT_EQ(journal->names(), (std::vector<std::string>{"early", "late"}));
  EXPECT_GE(journal->runs()[1].start, late_due);
  stop_and_await_end(timer);
}

TEST_P(TimerTest, PastDueEventRunsAtOnce) {
  const Executors& executors = GetParam();
  ScenarioRuntime runtime(executors.threads);
  auto journal = std::make_shared<Journal>();
  Timer timer = Timer::create_default(runtime.executor());
  if (executors.blocking) timer = Timer::create(runtime.executor(), true);
  // Due long ago, and behind an event due in an hour on which the loop
  // already sleeps.
  runtime.run(timer.add_async(
      once(Clock::now() + 1h, std::make_unique<RecordingAction>(journal, "in an hour"))));
  const auto added = Clock::now();
  runtime.run(timer.add_async(
      once(Clock::now() - 10min, std::make_unique<RecordingAction>(journal, "past"))));
  ASSERT_TRUE(eventually([&] { return journal->ended_count() == 1; }));
  EXPECT_EQ(journal->names(), std::vector<std::string>{"past"});
  EXPECT_LT(journal->runs()[0].start - added, kLiveness);
  stop_and_await_end(timer);
}

TEST_P(TimerTest, EventAddedAfterStopNeverRunsAndSecondStopDoesNothing) {
  const Executors& executors = GetParam();
  struct Case {
    const char* name;
    bool async_stop;
  };
  for (const Case& c : {Case{"stop_async", true}, Case{"stop", false}}) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    ScenarioRuntime runtime(executors.threads);
    auto journal = std::make_shared<Journal>();
    Timer timer = Timer::create(runtime.executor(), executors.blocking);
    auto stop_twice = [&] {
      for (int i = 0; i < 2; ++i) {
        if (c.async_stop) {
          runtime.run(timer.stop_async());
        } else {
          timer.stop();
        }
      }
    };
    stop_twice();
    runtime.run(timer.add_async(once(Clock::now(), std::make_unique<RecordingAction>(journal, "x"))));
    ASSERT_TRUE(eventually([&] {
      return logs.sink().contains(kTimerTarget, spdlog::level::trace, "A - Timer task no longer running...");
    }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(journal->names().empty());
    EXPECT_EQ(logs.sink().messages(kTimerTarget, spdlog::level::trace),
              (std::vector<std::string>{"Stopping timer...", "A - Timer task no longer running..."}));
  }
}

// An action that fails other than by cancellation ends the loop while the
// timer still holds its senders: later adds must neither wait (the channel
// holds one message) nor run.
TEST_P(TimerTest, AddToAnEndedLoopCompletesWithoutRunning) {
  struct FailingAction : Timed {
    asio::awaitable<void> run() override {
      throw std::runtime_error("action failed");
      co_return;
    }
  };
  const Executors& executors = GetParam();
  ScopedLogCapture logs;
  ScenarioRuntime runtime(executors.threads);
  auto journal = std::make_shared<Journal>();
  Timer timer = Timer::create(runtime.executor(), executors.blocking);
  runtime.run(timer.add_async(once(Clock::now(), std::make_unique<FailingAction>())));
  ASSERT_TRUE(eventually([&] {
    return logs.sink().contains(kTimerTarget, spdlog::level::trace, "A - Timer task no longer running...");
  }));
  EXPECT_EQ(logs.sink().messages(kTimerTarget, spdlog::level::err),
            std::vector<std::string>{"A timed event failed, the timer runs no more events: action failed"});
  for (int i = 0; i < 3; ++i) {
    auto added = asio::co_spawn(
        runtime.executor(),
        timer.add_async(once(Clock::now(), std::make_unique<RecordingAction>(journal, "late"))),
        asio::use_future);
    ASSERT_EQ(added.wait_for(kLiveness), std::future_status::ready) << "add " << i << " waits";
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(journal->names().empty());
  timer.stop();  // the loop has ended already
}

TEST_P(TimerTest, MovingATimerOverAnotherEndsTheOverwrittenLoop) {
  const Executors& executors = GetParam();
  ScopedLogCapture logs;
  ScenarioRuntime runtime(executors.threads);
  auto journal = std::make_shared<Journal>();
  Timer timer = Timer::create(runtime.executor(), executors.blocking);
  runtime.run(timer.add_async(
      once(Clock::now() + 200ms, std::make_unique<RecordingAction>(journal, "overwritten"))));
  timer = Timer::create(runtime.executor(), executors.blocking);
  ASSERT_TRUE(eventually([&] {
    return logs.sink().contains(kTimerTarget, spdlog::level::trace, "A - Timer task no longer running...");
  }));
  runtime.run(timer.add_async(once(Clock::now(), std::make_unique<RecordingAction>(journal, "kept"))));
  std::this_thread::sleep_for(400ms);  // past the overwritten event's due time
  EXPECT_EQ(journal->names(), std::vector<std::string>{"kept"});
  stop_and_await_end(timer);
}

TEST_P(TimerTest, DestroyingTheTimerWithoutStopEndsTheLoopAndDiscardsItsEvents) {
  const Executors& executors = GetParam();
  ScopedLogCapture logs;
  ScenarioRuntime runtime(executors.threads);
  auto journal = std::make_shared<Journal>();
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  {
    Timer timer = Timer::create(runtime.executor(), executors.blocking);
    runtime.run(timer.add_async(TimedEvent::periodic(
        300ms, std::make_unique<RecordingAction>(journal, "never", 0ms, destroyed))));
  }
  ASSERT_TRUE(eventually([&] {
    return logs.sink().contains(kTimerTarget, spdlog::level::trace, "A - Timer task no longer running...");
  }));
  EXPECT_TRUE(eventually([&] { return destroyed->load(); })) << "the queued event was not discarded";
  std::this_thread::sleep_for(500ms);  // past the event's due time
  EXPECT_TRUE(journal->names().empty());
  EXPECT_FALSE(logs.sink().contains(kTimerTarget, spdlog::level::trace, "Stopping timer..."));
}

// An action waiting for a lock that the stopping side holds (as a storage's
// close does with a garbage-collection pass) is abandoned at that wait: it
// never gets past it, whether the lock is later released or retired.
TEST_P(TimerTest, StopDuringAWaitingActionAbandonsIt) {
  const Executors& executors = GetParam();
  struct WaitingAction : Timed {
    std::shared_ptr<AsyncMutex<int>> lock;
    std::shared_ptr<std::atomic<int>> stage;  // 1: waiting, 2: got past the wait
    asio::awaitable<void> run() override {
      *stage = 1;
      auto guard = co_await lock->lock();
      *stage = 2;
      ++*guard;
    }
  };
  struct Case {
    const char* name;
    bool async_stop;
    bool retire;  // release the lock for good right after the stop, as a close does
  };
  const Case cases[] = {
      {"stop_async, then unlock", true, false},
      {"stop, then unlock", false, false},
      {"stop, then retire at once", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    ScenarioRuntime runtime(executors.threads);
    auto lock = std::make_shared<AsyncMutex<int>>(0);
    auto stage = std::make_shared<std::atomic<int>>(0);
    auto holder = lock->lock_blocking();
    Timer timer = Timer::create(runtime.executor(), executors.blocking);
    auto action = std::make_unique<WaitingAction>();
    action->lock = lock;
    action->stage = stage;
    runtime.run(timer.add_async(TimedEvent::periodic(50ms, std::move(action))));
    ASSERT_TRUE(eventually([&] { return stage->load() == 1; }));
    if (c.async_stop) {
      runtime.run(timer.stop_async());
    } else {
      timer.stop();
    }
    if (c.retire) holder.unlock_and_retire();
    ASSERT_TRUE(eventually([&] {
      return logs.sink().contains(kTimerTarget, spdlog::level::trace, "A - Timer task no longer running...");
    }));
    if (!c.retire) {
      holder.unlock();
      // The abandoned waiter left the queue: the lock is free again.
      EXPECT_TRUE(eventually([&] { return lock->try_lock().has_value(); }));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stage->load(), 1);
    EXPECT_EQ(logs.sink().messages(kTimerTarget, spdlog::level::trace),
              (std::vector<std::string>{"Stopping timer...", "A - Timer task no longer running..."}));
    // An action abandoned by the stop has not failed.
    EXPECT_EQ(logs.sink().messages(kTimerTarget, spdlog::level::err), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kavex
