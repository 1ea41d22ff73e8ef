// AsyncMutex<T>: a mutex for Asio coroutines that guards a value of type T.
//
// `co_await m.lock()` suspends the awaiting coroutine, never its thread, until
// the mutex can be taken, and gives a Guard through which the value is
// reached. The wait is an Asio asynchronous operation that honours the
// awaiting coroutine's cancellation slot: a waiter that is cancelled (for
// example the losing side of `co_await (a || b)`) never acquires the mutex and
// completes with asio::error::operation_aborted, thrown into the coroutine.
//
// The mutex is held either alone (lock(), lock_blocking(), try_lock()) or
// shared by any number of holders (lock_shared(), try_lock_shared()), for
// work that is safe to run concurrently with other shared holders. A shared
// newcomer joins the holders at once only while nobody waits; otherwise it
// queues, so readers arriving all the time do not starve a waiter for the
// mutex alone. When the mutex falls free and the first queued waiter is a
// shared one, it is woken together with every shared waiter queued right
// behind it.
//
// Unlocking never hands ownership to a waiter: it wakes the first queued
// coroutine on that coroutine's own executor, and the woken coroutine takes
// the mutex only if it is still free when it runs (otherwise it goes back to
// the front of the queue). So a waiter whose executor cannot run at the moment
// (its only thread is blocked) never holds the mutex while unable to release
// it, and lock_blocking() may be called from any thread, including the one
// that runs the waiters. Queued asynchronous waiters are served in FIFO
// order. While a woken waiter has yet to run, a newcomer (lock() or
// try_lock()) may take the free mutex ahead of it, so the mutex does not idle
// while the woken waiter's thread wakes up; after 32 such overtakes in a row
// the woken waiter goes first. lock_blocking() callers go ahead of all of
// them.
//
// Guard::unlock_and_retire() releases the mutex for good: no waiter, queued or
// future, acquires it afterwards. Parked waiters stay suspended until they are
// cancelled or the mutex is destroyed (which completes them with
// operation_aborted).
//
// Thread-safety: AsyncMutex is safe for concurrent use. A Guard is
// thread-compatible and may be released on any thread. As for every Asio
// operation, a waiter's cancellation must be emitted from the context of the
// waiting coroutine's executor (a strand when the executor has several
// threads and the emitter runs concurrently with the waiter).
#ifndef KAVEX_ASYNC_ASYNC_MUTEX_H_
#define KAVEX_ASYNC_ASYNC_MUTEX_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace kavex {

namespace async_internal {

// The lock state and the queue of suspended waiters behind every
// AsyncMutex<T>, independent of T. Safe for concurrent use.
class MutexCore {
 public:
  MutexCore();
  // Completes every parked waiter with operation_aborted.
  // REQUIRES: no thread is inside lock_blocking().
  ~MutexCore();
  MutexCore(const MutexCore&) = delete;
  MutexCore& operator=(const MutexCore&) = delete;

  // Takes the mutex when it is free and nobody waits for it.
  bool try_lock();
  // Takes the mutex shared when no one holds it alone and nobody waits.
  bool try_lock_shared();
  // Complete once the mutex has been taken by this coroutine, alone or
  // shared; throw asio::system_error(operation_aborted) when cancelled first.
  asio::awaitable<void> lock();
  asio::awaitable<void> lock_shared();
  // Blocks the calling thread until the mutex is free, then takes it.
  // REQUIRES: the mutex has not been retired (it would block forever).
  void lock_blocking();
  // REQUIRES: the caller holds the mutex alone.
  void unlock();
  // REQUIRES: the caller holds the mutex shared.
  void unlock_shared();
  // Leaves the mutex taken forever. REQUIRES: the caller holds the mutex
  // alone.
  void unlock_and_retire();
  // How many asynchronous waiters are queued or woken and not yet run.
  size_t waiting() const;

  struct State;

 private:
  asio::awaitable<void> wait(bool shared);

  std::shared_ptr<State> state_;
};

}  // namespace async_internal

template <typename T>
class AsyncMutex {
 public:
  // Move-only ownership of the mutex; unlocks on destruction. A
  // default-constructed or moved-from Guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

    // REQUIRES: owns_lock().
    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }

    // Releases the mutex now; does nothing when the guard holds nothing.
    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->core_.unlock();
    }
    // Releases the mutex for good: nobody acquires it afterwards.
    // REQUIRES: owns_lock().
    void unlock_and_retire() { std::exchange(mutex_, nullptr)->core_.unlock_and_retire(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  // Move-only shared ownership of the mutex; unlocks on destruction. The
  // value is reached by every shared holder at once: only through what is
  // safe for concurrent use. A default-constructed or moved-from SharedGuard
  // holds nothing.
  class SharedGuard {
   public:
    SharedGuard() = default;
    SharedGuard(SharedGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    SharedGuard& operator=(SharedGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~SharedGuard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

    // REQUIRES: owns_lock().
    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }

    // Releases the shared hold now; does nothing when the guard holds
    // nothing.
    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->core_.unlock_shared();
    }

   private:
    friend class AsyncMutex;
    explicit SharedGuard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the mutex is taken; takes it at once, without suspending,
  // when it is free and nobody waits. Throws asio::system_error with
  // operation_aborted when the awaiting coroutine is cancelled first (then the
  // mutex was not taken). REQUIRES: every Guard is gone before the mutex.
  asio::awaitable<Guard> lock() {
    if (!core_.try_lock()) co_await core_.lock();
    co_return Guard(this);
  }

  // As lock(), for a shared hold.
  asio::awaitable<SharedGuard> lock_shared() {
    if (!core_.try_lock_shared()) co_await core_.lock_shared();
    co_return SharedGuard(this);
  }

  // Blocks the calling thread until the mutex is taken alone.
  // REQUIRES: the mutex has not been retired.
  Guard lock_blocking() {
    core_.lock_blocking();
    return Guard(this);
  }

  // The mutex when it is free and nobody waits for it; nullopt otherwise.
  std::optional<Guard> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return Guard(this);
  }

  // A shared hold when nobody holds the mutex alone and nobody waits for it;
  // nullopt otherwise.
  std::optional<SharedGuard> try_lock_shared() {
    if (!core_.try_lock_shared()) return std::nullopt;
    return SharedGuard(this);
  }

  // How many coroutines wait for the mutex now (queued, or woken and yet to
  // run); lock_blocking() callers are not counted. A snapshot, for tests
  // and diagnostics.
  size_t waiting() const { return core_.waiting(); }

 private:
  async_internal::MutexCore core_;
  T value_{};
};

}  // namespace kavex

#endif  // KAVEX_ASYNC_ASYNC_MUTEX_H_
