#include "async/async_mutex.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace kavex::async_internal {
namespace {

enum class WaiterStatus {
  kStarting,  // initiated, not queued yet
  kQueued,    // in the queue
  kWoken,     // taken off the queue; an attempt to take the mutex is posted
  kDone,      // completed or about to be, with success or operation_aborted
};

// One suspended lock() call. The completion handler's type is known only in
// HandlerWaiter; the queue logic sees this interface.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  virtual ~Waiter() = default;

  // The executor the waiting coroutine runs on, with outstanding work tracked
  // so that the executor's run() does not return while the waiter is parked.
  virtual asio::any_io_executor executor() const = 0;
  // Resumes the waiting coroutine. Must run on executor().
  virtual void complete(asio::error_code ec) = 0;

  void post_complete(asio::error_code ec) {
    asio::post(executor(), [self = shared_from_this(), ec] { self->complete(ec); });
  }

  // Whether the waiter asks for the mutex shared (lock_shared) rather than
  // alone. Set before the waiter is queued.
  bool shared = false;
  // Guarded by State::mu.
  WaiterStatus status = WaiterStatus::kStarting;
  // How often newcomers took the mutex while this waiter was woken; at
  // kMaxOvertakes no newcomer overtakes it any more.
  int overtaken = 0;
};

template <typename Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        executor_(asio::prefer(asio::get_associated_executor(handler_),
                               asio::execution::outstanding_work.tracked)) {}

  asio::any_io_executor executor() const override { return executor_; }

  void complete(asio::error_code ec) override {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    Handler handler = std::move(handler_);
    std::move(handler)(ec);
  }

 private:
  Handler handler_;
  asio::any_io_executor executor_;
};

}  // namespace

// Newcomers may overtake a woken waiter this many times in a row: enough to
// keep the mutex busy through the woken thread's wake-up latency, few enough
// that no waiter starves.
constexpr int kMaxOvertakes = 32;

struct MutexCore::State {
  std::mutex mu;
  std::condition_variable cv;
  // Held alone (lock, lock_blocking); a retired mutex stays locked forever.
  bool locked = false;
  // How many hold it shared.
  size_t readers = 0;
  int blocking_waiters = 0;
  std::deque<std::shared_ptr<Waiter>> queue;
  // The waiter for the mutex alone whose attempt to take it is posted but has
  // not run; at most one, and never beside woken shared waiters.
  std::shared_ptr<Waiter> woken;
  // The shared waiters woken together whose attempts have not run yet.
  std::vector<std::shared_ptr<Waiter>> woken_shared;

  bool anyone_woken() const { return woken != nullptr || !woken_shared.empty(); }

  // Whether a woken waiter may take the mutex now, alone or shared: threads
  // blocked in lock_blocking() go first.
  bool free_for_async(bool shared) const {
    if (locked || blocking_waiters > 0) return false;
    return shared || readers == 0;
  }
  // A newcomer may take a free mutex ahead of a woken waiter that has not run
  // yet, a bounded number of times: the mutex then stays busy instead of
  // idling until the woken waiter's thread wakes up, and no waiter starves.
  // A shared newcomer joins the readers only while nobody waits, so that a
  // stream of readers does not starve a waiter for the mutex alone.
  bool free_for_newcomer(bool shared) const {
    if (!free_for_async(shared)) return false;
    if (shared) return woken == nullptr && queue.empty();
    if (!woken_shared.empty()) return false;
    return woken != nullptr ? woken->overtaken < kMaxOvertakes : queue.empty();
  }

  // Takes the first queued waiter off the queue to let it try its luck, or,
  // when it is a shared one, every shared waiter queued right behind it too,
  // unless a woken waiter has yet to run. REQUIRES: mu held.
  std::vector<std::shared_ptr<Waiter>> wake_next() {
    std::vector<std::shared_ptr<Waiter>> out;
    if (anyone_woken() || queue.empty()) return out;
    if (!queue.front()->shared) {
      woken = std::move(queue.front());
      queue.pop_front();
      woken->status = WaiterStatus::kWoken;
      out.push_back(woken);
      return out;
    }
    while (!queue.empty() && queue.front()->shared) {
      auto w = std::move(queue.front());
      queue.pop_front();
      w->status = WaiterStatus::kWoken;
      woken_shared.push_back(w);
      out.push_back(std::move(w));
    }
    return out;
  }

  // Forgets that `w` was woken. REQUIRES: mu held, w->status == kWoken.
  void forget_woken(const std::shared_ptr<Waiter>& w) {
    if (w == woken) {
      woken.reset();
      return;
    }
    woken_shared.erase(std::find(woken_shared.begin(), woken_shared.end(), w));
  }
};

namespace {

using State = MutexCore::State;

// Runs on the woken waiter's executor.
void attempt(State& s, const std::shared_ptr<Waiter>& w) {
  std::unique_lock lock(s.mu);
  if (w->status != WaiterStatus::kWoken) return;  // cancelled meanwhile
  s.forget_woken(w);
  if (!s.free_for_async(w->shared)) {
    ++w->overtaken;
    // Whoever holds the mutex (or is about to) wakes the queue again on
    // unlock.
    w->status = WaiterStatus::kQueued;
    s.queue.push_front(w);
    return;
  }
  if (w->shared) {
    ++s.readers;
  } else {
    s.locked = true;
  }
  w->status = WaiterStatus::kDone;
  lock.unlock();
  w->complete({});
}

void post_attempts(const std::shared_ptr<State>& s, std::vector<std::shared_ptr<Waiter>> woken) {
  for (auto& w : woken) {
    auto ex = w->executor();
    asio::post(ex, [weak = std::weak_ptr<State>(s), w = std::move(w)] {
      if (auto state = weak.lock()) attempt(*state, w);
    });
  }
}

void cancel(const std::shared_ptr<State>& s, const std::shared_ptr<Waiter>& w) {
  std::vector<std::shared_ptr<Waiter>> next;
  {
    std::lock_guard lock(s->mu);
    switch (w->status) {
      case WaiterStatus::kDone:
        return;
      case WaiterStatus::kStarting:
        break;
      case WaiterStatus::kQueued:
        s->queue.erase(std::find(s->queue.begin(), s->queue.end(), w));
        break;
      case WaiterStatus::kWoken:
        // Pass the wake-up on, or the next waiter would sleep through a free
        // mutex.
        s->forget_woken(w);
        if (s->free_for_async(/*shared=*/false)) next = s->wake_next();
        break;
    }
    w->status = WaiterStatus::kDone;
  }
  w->post_complete(asio::error::operation_aborted);
  post_attempts(s, std::move(next));
}

// Installed in the waiting coroutine's cancellation slot. Any cancellation
// type is honoured: an abandoned wait has no side effect to undo.
class CancelHandler {
 public:
  CancelHandler(std::weak_ptr<State> state, std::weak_ptr<Waiter> waiter)
      : state_(std::move(state)), waiter_(std::move(waiter)) {}

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto state = state_.lock();
    auto waiter = waiter_.lock();
    if (state != nullptr && waiter != nullptr) cancel(state, waiter);
  }

 private:
  std::weak_ptr<State> state_;
  std::weak_ptr<Waiter> waiter_;
};

void enqueue(const std::shared_ptr<State>& s, const std::shared_ptr<Waiter>& w) {
  {
    std::lock_guard lock(s->mu);
    if (w->status == WaiterStatus::kDone) return;  // cancelled while starting
    if (!s->free_for_newcomer(w->shared)) {
      w->status = WaiterStatus::kQueued;
      s->queue.push_back(w);
      return;
    }
    if (w->shared) {
      ++s->readers;
    } else {
      s->locked = true;
    }
    w->status = WaiterStatus::kDone;
  }
  // An initiating function must not call its handler directly.
  w->post_complete({});
}

}  // namespace

MutexCore::MutexCore() : state_(std::make_shared<State>()) {}

MutexCore::~MutexCore() {
  std::deque<std::shared_ptr<Waiter>> parked;
  {
    std::lock_guard lock(state_->mu);
    parked.swap(state_->queue);
    if (state_->woken != nullptr) parked.push_back(std::move(state_->woken));
    for (auto& w : state_->woken_shared) parked.push_back(std::move(w));
    state_->woken_shared.clear();
    for (auto& w : parked) w->status = WaiterStatus::kDone;
  }
  for (auto& w : parked) w->post_complete(asio::error::operation_aborted);
}

bool MutexCore::try_lock() {
  std::lock_guard lock(state_->mu);
  if (!state_->free_for_newcomer(/*shared=*/false)) return false;
  state_->locked = true;
  return true;
}

bool MutexCore::try_lock_shared() {
  std::lock_guard lock(state_->mu);
  if (!state_->free_for_newcomer(/*shared=*/true)) return false;
  ++state_->readers;
  return true;
}

asio::awaitable<void> MutexCore::lock() { return wait(/*shared=*/false); }

asio::awaitable<void> MutexCore::lock_shared() { return wait(/*shared=*/true); }

asio::awaitable<void> MutexCore::wait(bool shared) {
  if (shared ? try_lock_shared() : try_lock()) co_return;
  // A named initiation: g++ 12 may destroy a temporary with a non-trivial
  // destructor twice when it appears inside a co_await expression.
  auto initiation = [state = state_, shared](auto handler) {
        // The slot is set up before the waiter is queued, so the completion
        // (which clears it) cannot race with setting it up.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<HandlerWaiter<decltype(handler)>>(std::move(handler));
        waiter->shared = shared;
        if (slot.is_connected()) {
          slot.template emplace<CancelHandler>(state, std::weak_ptr<Waiter>(waiter));
        }
        enqueue(state, waiter);
      };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code)>(
      std::move(initiation), asio::use_awaitable);
}

size_t MutexCore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + (state_->woken != nullptr ? 1 : 0) + state_->woken_shared.size();
}

void MutexCore::lock_blocking() {
  std::unique_lock lock(state_->mu);
  ++state_->blocking_waiters;
  state_->cv.wait(lock, [this] { return !state_->locked && state_->readers == 0; });
  --state_->blocking_waiters;
  state_->locked = true;
}

void MutexCore::unlock() {
  std::vector<std::shared_ptr<Waiter>> next;
  {
    std::lock_guard lock(state_->mu);
    state_->locked = false;
    if (state_->blocking_waiters > 0) {
      // The blocked thread takes it; its own unlock wakes the queue.
      state_->cv.notify_one();
      return;
    }
    next = state_->wake_next();
  }
  post_attempts(state_, std::move(next));
}

void MutexCore::unlock_shared() {
  std::vector<std::shared_ptr<Waiter>> next;
  {
    std::lock_guard lock(state_->mu);
    if (--state_->readers > 0) return;
    if (state_->blocking_waiters > 0) {
      state_->cv.notify_one();
      return;
    }
    next = state_->wake_next();
  }
  post_attempts(state_, std::move(next));
}

void MutexCore::unlock_and_retire() {
  // Nobody is woken and the mutex is never marked free again.
  std::lock_guard lock(state_->mu);
  state_->locked = true;
}

}  // namespace kavex::async_internal
