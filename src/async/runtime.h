// Runtime: an io_context run by a fixed number of threads, for synchronous
// code that starts asynchronous operations and waits for their results. The
// host tool runs its storages on one; the tests and benchmarks that drive
// storages the way a host does use the same class. run_on_this_thread runs
// one operation on the calling thread instead.
//
// Thread-safety: run, executor and context are safe for concurrent use; run,
// drain and the destructor must not be called on one of the runtime's threads.
// run_on_this_thread uses a context of the calling thread's own.
#ifndef KAVEX_ASYNC_RUNTIME_H_
#define KAVEX_ASYNC_RUNTIME_H_

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace kavex {

// How many threads a host's runtime for its storages has: 3, or 2 when this
// process may run on 2 CPUs or fewer (a thread more than the CPUs only takes
// turns with the others, holding up what it has started). Never 1, so that a
// task that blocks its thread (a stalled write) leaves another one running.
// The host tool's session and the benchmarks that stand for it use this.
inline int host_runtime_threads() {
  constexpr int kMost = 3;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return kMost;
  return std::clamp(CPU_COUNT(&cpus), 2, kMost);
}

class Runtime {
 public:
  // Starts `threads` threads (at least one) that run the context until the
  // runtime is stopped or destroyed.
  explicit Runtime(int threads) : ctx_(threads), work_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // Abandons the tasks still waiting and joins the threads.
  ~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Runs `op` on the runtime and blocks until it completes; returns its
  // value or rethrows its exception.
  // REQUIRES: not called from a thread of this runtime.
  template <typename T>
  T run(asio::awaitable<T> op) {
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    asio::co_spawn(ctx_, fulfil(std::move(op), &promise), asio::detached);
    return result.get();
  }

  // Lets the threads run out of work: no longer keeps them alive for new
  // tasks, and waits up to `limit` until every task has ended. True when
  // they all did. REQUIRES: run() is not called afterwards.
  bool drain(std::chrono::steady_clock::duration limit) {
    work_.reset();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ctx_.stopped()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  template <typename T>
  static asio::awaitable<void> fulfil(asio::awaitable<T> op, std::promise<T>* promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(op));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

namespace runtime_internal {

// The value of `op`, into `out`.
template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

}  // namespace runtime_internal

// Runs `op` to completion on the calling thread, in an io_context of the
// thread's own: the operation and its continuations run here, so a call
// costs no wake-up of another thread unless the operation waits for one
// (a mutex held by a task on a Runtime, say; the waker then posts to this
// thread). For one-shot operations of synchronous callers; work that must
// keep an executor (a storage's background tasks) is started on a Runtime.
// REQUIRES: not called from inside an operation run this way.
template <typename T>
T run_on_this_thread(asio::awaitable<T> op) {
  thread_local asio::io_context context(1);
  std::optional<T> out;
  asio::co_spawn(context, runtime_internal::store_result(std::move(op), &out), asio::detached);
  context.restart();
  context.run();
  return std::move(*out);
}

}  // namespace kavex

#endif  // KAVEX_ASYNC_RUNTIME_H_
