#pragma once
// The bounded queue between the reader thread and FetchEvent. It also carries
// the stream's end: the error that ended it, or its closing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/binlogclient/events.h"
#include "platform/common/error.h"

namespace binlog::detail {

class EventQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EventQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while the queue is full. False once the queue is closed.
  bool Push(Event&& event);

  // Ends the stream with an error; events already queued are still taken.
  void Fail(platform::Error error);

  // Ends the stream at once and wakes every waiter.
  void Close();
  bool closed() const;

  // Waits up to `pause` unless the queue is closed first. True when closed.
  bool SleepUnlessClosed(std::chrono::milliseconds pause);

  // Waits until something has arrived (an event, the error or closing) or
  // the deadline passed. True when something arrived.
  bool WaitForAny(Clock::time_point deadline);

  // The error, when it came before any event was queued.
  std::optional<platform::Error> FailureBeforeAnyEvent() const;

  // The next event, the error, or the deadline outcome.
  platform::Result<Event> Pop(Clock::time_point deadline);

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<Event> events_;
  std::optional<platform::Error> failure_;
  bool closed_ = false;
  // Signalling costs a system call only when someone sleeps.
  int poppersWaiting_ = 0;
  int pushersWaiting_ = 0;
};

}  // namespace binlog::detail
