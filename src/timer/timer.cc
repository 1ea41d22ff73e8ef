#include "timer/timer.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/system_error.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logging.h"

namespace kavex {

namespace timer_internal {

// A min-heap of events on their due times.
class Queue {
 public:
  bool empty() const { return heap_.empty(); }
  TimedEvent::Clock::time_point earliest_due() const { return heap_.front().due(); }

  void push(TimedEvent event) {
    heap_.push_back(std::move(event));
    std::push_heap(heap_.begin(), heap_.end(), later);
  }
  TimedEvent pop_earliest() {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    TimedEvent event = std::move(heap_.back());
    heap_.pop_back();
    return event;
  }

 private:
  static bool later(const TimedEvent& a, const TimedEvent& b) { return a.due() > b.due(); }
  std::vector<TimedEvent> heap_;
};

// Asio 1.22 channels need a payload next to the error code. `keep_alive`
// holds the execution context of a loop that runs on a thread of its own:
// a channel must not outlive its context.
struct StopChannel {
  StopChannel(const asio::any_io_executor& ex, std::shared_ptr<void> context)
      : keep_alive(std::move(context)), channel(ex, 1) {}
  std::shared_ptr<void> keep_alive;
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

struct EventMessage {
  bool is_new = false;
  std::optional<TimedEvent> event;
};

struct EventChannel {
  EventChannel(const asio::any_io_executor& ex, std::shared_ptr<void> context)
      : keep_alive(std::move(context)), channel(ex, TIMER_EVENTS_CHANNEL_SIZE) {}
  std::shared_ptr<void> keep_alive;
  asio::experimental::concurrent_channel<void(asio::error_code, EventMessage)> channel;
};

}  // namespace timer_internal

TimedEvent::TimedEvent(Clock::time_point due, std::optional<Clock::duration> period,
                       std::unique_ptr<Timed> event)
    : due_(due), period_(period), event_(std::move(event)) {}

TimedEvent TimedEvent::periodic(Clock::duration interval, std::unique_ptr<Timed> action) {
  return TimedEvent(Clock::now() + interval, interval, std::move(action));
}

namespace {

using asio::awaitable;
using asio::use_awaitable;
using timer_internal::EventChannel;
using timer_internal::EventMessage;
using timer_internal::StopChannel;
using QueueMutex = AsyncMutex<timer_internal::Queue>;

void log_dropped() {
  logger(kTimerTarget)->trace("Timer has been dropped. Unable to run timed events.");
}

// Completes on a stop message and when the channel is closed alike.
awaitable<void> wait_for_stop(std::shared_ptr<StopChannel> stop) {
  asio::error_code ec;
  co_await stop->channel.async_receive(asio::redirect_error(use_awaitable, ec));
}

// The next message, or nullopt when the channel is closed. Throws
// asio::system_error when the wait is cancelled.
awaitable<std::optional<EventMessage>> receive_event(EventChannel& events) {
  asio::error_code ec;
  auto receive = events.channel.async_receive(asio::redirect_error(use_awaitable, ec));
  EventMessage message = co_await std::move(receive);
  if (ec == asio::experimental::error::channel_closed) co_return std::nullopt;
  if (ec) throw asio::system_error(ec);
  co_return message;
}

// Runs the events until the event channel is closed; holds the queue's lock
// all along.
awaitable<void> run_events(std::shared_ptr<QueueMutex> events,
                          std::shared_ptr<EventChannel> channel) {
  using namespace asio::experimental::awaitable_operators;
  auto queue = co_await events->lock();
  asio::steady_timer sleeper(co_await asio::this_coro::executor);
  for (;;) {
    if (queue->empty()) {
      std::optional<EventMessage> message = co_await receive_event(*channel);
      if (!message) {
        log_dropped();
        co_return;
      }
      queue->push(std::move(*message->event));
      continue;
    }
    sleeper.expires_at(queue->earliest_due());
    // The receive is polled first, so a new event is taken in before a due
    // one runs.
    auto receive = receive_event(*channel);
    auto due = sleeper.async_wait(use_awaitable);
    auto race = std::move(receive) || std::move(due);
    auto first = co_await std::move(race);
    if (first.index() == 0) {
      std::optional<EventMessage>& message = std::get<0>(first);
      if (!message) {
        log_dropped();
        co_return;
      }
      if (message->is_new) queue->push(std::move(*message->event));
      continue;
    }
    TimedEvent event = queue->pop_earliest();
    co_await event.event().run();
    if (event.period()) {
      event.set_due(TimedEvent::Clock::now() + *event.period());
      queue->push(std::move(event));
    }
  }
}

// The event loop as a side of the race that always completes normally: the
// race takes the first side that succeeds, and an action that fails (other
// than by cancellation) must end the loop, not leave it waiting for a stop.
// Such a failure ends every later run of the timer's events, so it is logged.
awaitable<void> run_events_until_failure(std::shared_ptr<QueueMutex> events,
                                         std::shared_ptr<EventChannel> channel) {
  std::optional<std::string> failure;
  try {
    co_await run_events(std::move(events), std::move(channel));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // A cancelled side is abandoned by the stop: that is no failure.
  if (failure && state.cancelled() == asio::cancellation_type::none) {
    logger(kTimerTarget)->error("A timed event failed, the timer runs no more events: {}", *failure);
  }
}

// The loop task. The stop wait is polled first; whichever side completes
// first cancels the other, abandoning an action at its current wait.
awaitable<void> run_loop(std::shared_ptr<QueueMutex> events,
                        std::shared_ptr<StopChannel> stop,
                        std::shared_ptr<EventChannel> channel) {
  using namespace asio::experimental::awaitable_operators;
  auto stopped = wait_for_stop(stop);
  auto running = run_events_until_failure(std::move(events), channel);
  auto race = std::move(stopped) || std::move(running);
  co_await std::move(race);
  logger(kTimerTarget)->trace("A - Timer task no longer running...");
  // The receiving ends are gone: pending and later sends fail at once.
  stop->channel.close();
  channel->channel.close();
}

// A completion handler for the loop that keeps the executor's run() going
// until the loop ends: waits on channels count as no outstanding work.
auto keep_running_until_done(const asio::any_io_executor& ex) {
  asio::any_io_executor work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  return [work = std::move(work)](std::exception_ptr) {};
}

}  // namespace

Timer Timer::create(asio::any_io_executor executor, bool blocking) {
  auto events = std::make_shared<QueueMutex>();
  if (!blocking) {
    // One strand keeps the loop's racing waits and their cancellation in
    // order on a multi-threaded executor.
    asio::any_io_executor strand = asio::make_strand(executor);
    auto stop = std::make_shared<StopChannel>(strand, nullptr);
    auto channel = std::make_shared<EventChannel>(strand, nullptr);
    asio::co_spawn(strand, run_loop(events, stop, channel), keep_running_until_done(strand));
    return Timer(std::move(events), std::move(stop), std::move(channel));
  }
  auto context = std::make_shared<asio::io_context>(1);
  auto stop = std::make_shared<StopChannel>(context->get_executor(), context);
  auto channel = std::make_shared<EventChannel>(context->get_executor(), context);
  // The work is counted before the thread starts: a send that completes on
  // the channel at once (an add_async racing with the start) counts work on
  // the context too, and the context stops when that count drops to zero.
  auto keep_running = keep_running_until_done(context->get_executor());
  try {
    std::thread([context, events, stop, channel, keep_running = std::move(keep_running)]() mutable {
      asio::co_spawn(*context, run_loop(std::move(events), std::move(stop), std::move(channel)),
                     std::move(keep_running));
      context->run();
    }).detach();
  } catch (const std::system_error&) {
    std::abort();  // a timer that cannot run is not recoverable
  }
  return Timer(std::move(events), std::move(stop), std::move(channel));
}

Timer Timer::create_default(asio::any_io_executor executor) {
  return create(std::move(executor), false);
}

Timer::Timer(std::shared_ptr<AsyncMutex<Queue>> events, std::shared_ptr<StopChannel> stop_sender,
             std::shared_ptr<EventChannel> event_sender)
    : events_(std::move(events)),
      stop_sender_(std::move(stop_sender)),
      event_sender_(std::move(event_sender)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    drop_senders();
    events_ = std::move(other.events_);
    stop_sender_ = std::move(other.stop_sender_);
    event_sender_ = std::move(other.event_sender_);
  }
  return *this;
}

Timer::~Timer() { drop_senders(); }

void Timer::drop_senders() {
  // The last stop sender going away closes the stop channel, which ends the
  // loop.
  if (stop_sender_ != nullptr) stop_sender_->channel.close();
  stop_sender_.reset();
  event_sender_.reset();
}

awaitable<void> Timer::add_async(TimedEvent event) {
  // Our own reference: the channel outlives a Timer destroyed meanwhile.
  std::shared_ptr<EventChannel> channel = event_sender_;
  if (channel == nullptr) co_return;
  EventMessage message{true, std::move(event)};
  asio::error_code ec;  // a closed channel: the loop has ended
  auto send = channel->channel.async_send(asio::error_code{}, std::move(message),
                                          asio::redirect_error(use_awaitable, ec));
  co_await std::move(send);
}

awaitable<void> Timer::stop_async() {
  std::shared_ptr<StopChannel> stop = std::exchange(stop_sender_, nullptr);
  if (stop == nullptr) co_return;
  event_sender_.reset();
  // Logged before the message goes out, so that it always precedes the
  // loop's own last line, which another thread may write right after.
  logger(kTimerTarget)->trace("Stopping timer...");
  asio::error_code ec;  // a closed channel: the loop has ended
  auto send = stop->channel.async_send(asio::error_code{}, true,
                                       asio::redirect_error(use_awaitable, ec));
  co_await std::move(send);
}

void Timer::stop() {
  std::shared_ptr<StopChannel> stop = std::exchange(stop_sender_, nullptr);
  if (stop == nullptr) return;
  event_sender_.reset();
  logger(kTimerTarget)->trace("Stopping timer...");  // before the loop's last line
  // Fails only when the loop has ended (closed channel); never full, since
  // this is the only stop message.
  stop->channel.try_send(asio::error_code{}, true);
}

}  // namespace kavex
