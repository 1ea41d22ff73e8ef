// Timer: runs asynchronous actions at given monotonic times, once or
// periodically, from one background loop task per timer.
//
// Events run one at a time inside the loop task, earliest due time first; a
// periodic event is re-armed from the end of its run, so a slow run delays
// the next one and delays are never caught up. A newly added event is taken
// in before a due event runs when both are ready. Stopping the timer (or
// destroying it) ends the loop: events still queued never run, and an action
// waiting inside run() is abandoned at that wait. Nothing the timer does
// reports an error; it logs at trace level under "kavex_collections::timer".
//
// Thread-safety: Timer is thread-compatible: add_async(), stop_async() and
// stop() need external serialisation; the loop task itself may run on any
// thread of its executor. TimedEvent is a move-only value.
#ifndef KAVEX_TIMER_TIMER_H_
#define KAVEX_TIMER_TIMER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async/async_mutex.h"

namespace kavex {

// Capacity of a timer's event channel: add_async() waits while this many
// events are pending.
inline constexpr std::size_t TIMER_EVENTS_CHANNEL_SIZE = 1;

// A timed action.
class Timed {
 public:
  virtual ~Timed() = default;
  // One run of the action; the timer waits for it to finish before anything
  // else. When the timer is stopped during a wait inside run(), the awaiting
  // coroutine is cancelled: the wait fails with operation_aborted (Asio
  // operations and AsyncMutex::lock() honour it), and run() must let that
  // exception end it. Waits that ignore cancellation delay the stop. Any
  // other exception escaping run() ends the timer's loop.
  virtual asio::awaitable<void> run() = 0;
};

class TimedEvent {
 public:
  using Clock = std::chrono::steady_clock;

  // An event due at `due`, repeating every `period` when one is given.
  // REQUIRES: event != nullptr.
  TimedEvent(Clock::time_point due, std::optional<Clock::duration> period,
             std::unique_ptr<Timed> event);

  // An event due `interval` from now that repeats every `interval`: the first
  // run is one interval after this call, not after the event is added.
  static TimedEvent periodic(Clock::duration interval, std::unique_ptr<Timed> action);

  TimedEvent(TimedEvent&&) noexcept = default;
  TimedEvent& operator=(TimedEvent&&) noexcept = default;

  Clock::time_point due() const { return due_; }
  const std::optional<Clock::duration>& period() const { return period_; }
  Timed& event() { return *event_; }

  void set_due(Clock::time_point due) { due_ = due; }

 private:
  Clock::time_point due_;
  std::optional<Clock::duration> period_;
  std::unique_ptr<Timed> event_;
};

namespace timer_internal {
class Queue;
struct StopChannel;
struct EventChannel;
}  // namespace timer_internal

class Timer {
 public:
  // Starts a timer whose loop task is detached: with `blocking` false it is
  // spawned on `executor` (on a strand of it); with true it runs on a thread
  // of its own, which drives it to completion and then ends. The loop counts
  // as outstanding work on its executor until it ends. Ends the process if
  // the thread cannot be started.
  static Timer create(asio::any_io_executor executor, bool blocking);
  // create(executor, false).
  static Timer create_default(asio::any_io_executor executor);

  Timer(Timer&& other) noexcept = default;
  // Ends this timer's loop, as destruction does, then takes over `other`'s.
  Timer& operator=(Timer&& other) noexcept;
  // Without a prior stop, ends the loop: its queued events never run.
  ~Timer();

  // Hands `event` to the loop, waiting while the event channel is full.
  // Dropped without any report when the timer was stopped or its loop ended.
  // The Timer may be destroyed while this waits.
  asio::awaitable<void> add_async(TimedEvent event);

  // Logs "Stopping timer...", sends the stop message and lets go of both
  // channels; does nothing (and logs nothing) on a stopped timer.
  asio::awaitable<void> stop_async();
  // The same without suspending, for callers that must not (a destructor):
  // the stop channel holds one message and only one is ever sent.
  void stop();

 private:
  using Queue = timer_internal::Queue;
  using StopChannel = timer_internal::StopChannel;
  using EventChannel = timer_internal::EventChannel;

  Timer(std::shared_ptr<AsyncMutex<Queue>> events, std::shared_ptr<StopChannel> stop_sender,
        std::shared_ptr<EventChannel> event_sender);
  void drop_senders();

  // Shared with the loop task, which alone locks it.
  std::shared_ptr<AsyncMutex<Queue>> events_;
  // Absent once stopped (or moved from).
  std::shared_ptr<StopChannel> stop_sender_;
  std::shared_ptr<EventChannel> event_sender_;
};

}  // namespace kavex

#endif  // KAVEX_TIMER_TIMER_H_
