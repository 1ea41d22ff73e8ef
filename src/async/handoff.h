// Handoff: a one-shot wake-up of one suspended coroutine, given from any
// thread.
//
// `co_await h.wait()` suspends the awaiting coroutine until `h.signal()` (or
// `h.signal_inline()`) is called, then resumes it on that coroutine's own
// executor: signal() posts the resumption; signal_inline() runs it inside the
// call when that executor may run it on the calling thread at once (no
// wake-up of another thread, no pass through the executor's queue): a thread
// of the io_context the executor belongs to, and for a strand, an idle one
// (nothing of it running or queued); it posts it otherwise. A signal given
// before the wait makes the wait resume at once (posted). The wait does not honour cancellation: once waiting, a
// coroutine resumes only on the signal, so what the signaller hands over by
// the object that holds the Handoff is never lost.
//
// Thread-safety: wait() and signal() may run concurrently on different
// threads; each is called at most once. After signal() returns, the
// signalling thread no longer touches the Handoff, so the woken coroutine may
// destroy it as soon as it runs.
#ifndef KAVEX_ASYNC_HANDOFF_H_
#define KAVEX_ASYNC_HANDOFF_H_

#include <memory>
#include <mutex>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace kavex {

class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Completes once signal() was called. REQUIRES: called at most once.
  asio::awaitable<void> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto resumer = std::make_unique<HandlerResumer<decltype(handler)>>(std::move(handler));
          std::unique_lock lock(mu_);
          if (!signalled_) {
            resumer_ = std::move(resumer);
            return;
          }
          lock.unlock();
          resumer->post();
        },
        asio::use_awaitable);
  }

  // Resumes the waiter (now, or as soon as it waits), posted to its
  // executor. REQUIRES: neither signal is called more than once.
  void signal() { signal(false); }
  // The same, but a waiter already parked whose executor may run it on this
  // thread at once resumes inside this call, until it suspends again or
  // ends. The caller must expect whatever the waiter does next to run first.
  void signal_inline() { signal(true); }

 private:
  class Resumer {
   public:
    virtual ~Resumer() = default;
    // Posts the waiter's resumption to its executor.
    virtual void post() = 0;
    // Resumes the waiter here when this thread runs its executor; posts it
    // otherwise.
    virtual void dispatch() = 0;
  };

  void signal(bool may_run_inline) {
    std::unique_ptr<Resumer> resumer;
    {
      std::lock_guard lock(mu_);
      signalled_ = true;
      resumer = std::move(resumer_);
    }
    if (resumer == nullptr) return;
    if (may_run_inline) {
      resumer->dispatch();
    } else {
      resumer->post();
    }
  }

  template <typename Handler>
  class HandlerResumer final : public Resumer {
   public:
    explicit HandlerResumer(Handler handler)
        : handler_(std::move(handler)),
          // Tracked work: the executor's run() does not return while a
          // coroutine waits here.
          executor_(asio::prefer(asio::get_associated_executor(handler_),
                                 asio::execution::outstanding_work.tracked)) {}

    void post() override {
      asio::post(executor_, [handler = std::move(handler_)]() mutable { std::move(handler)(); });
    }
    void dispatch() override {
      asio::dispatch(executor_, [handler = std::move(handler_)]() mutable { std::move(handler)(); });
    }

   private:
    Handler handler_;
    asio::any_io_executor executor_;
  };

  std::mutex mu_;
  bool signalled_ = false;            // guarded by mu_
  std::unique_ptr<Resumer> resumer_;  // guarded by mu_; set while the waiter is parked
};

}  // namespace kavex

#endif  // KAVEX_ASYNC_HANDOFF_H_
