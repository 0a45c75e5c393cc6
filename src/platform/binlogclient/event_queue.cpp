#include "platform/binlogclient/event_queue.h"

namespace binlog::detail {

bool EventQueue::Push(Event&& event) {
  std::unique_lock lock(mutex_);
  if (events_.size() >= capacity_ && !closed_) {
    ++pushersWaiting_;
    notFull_.wait(lock, [&] { return events_.size() < capacity_ || closed_; });
    --pushersWaiting_;
  }
  if (closed_) return false;
  events_.push_back(std::move(event));
  if (poppersWaiting_ > 0) notEmpty_.notify_one();
  return true;
}

void EventQueue::Fail(platform::Error error) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(error);
  notEmpty_.notify_all();
}

void EventQueue::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  notEmpty_.notify_all();
  notFull_.notify_all();
}

bool EventQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool EventQueue::SleepUnlessClosed(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  ++pushersWaiting_;
  bool closed = notFull_.wait_for(lock, pause, [&] { return closed_; });
  --pushersWaiting_;
  return closed;
}

bool EventQueue::WaitForAny(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ++poppersWaiting_;
  bool any = notEmpty_.wait_until(lock, deadline, [&] { return !events_.empty() || failure_ || closed_; });
  --poppersWaiting_;
  return any;
}

std::optional<platform::Error> EventQueue::FailureBeforeAnyEvent() const {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return failure_;
  return std::nullopt;
}

platform::Result<Event> EventQueue::Pop(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (events_.empty() && !failure_ && !closed_) {
    ++poppersWaiting_;
    notEmpty_.wait_until(lock, deadline, [&] { return !events_.empty() || failure_ || closed_; });
    --poppersWaiting_;
  }
  if (closed_) return platform::Error("binlog stream closed");
  if (!events_.empty()) {
    Event event = std::move(events_.front());
    events_.pop_front();
    if (pushersWaiting_ > 0) notFull_.notify_one();
    return event;
  }
  if (failure_) return *failure_;
  return platform::Error("binlog fetch deadline exceeded", platform::ErrorKind::kDeadlineExceeded);
}

}  // namespace binlog::detail
