#include "platform/binlogclient/event_queue.h"

#include <thread>

namespace binlog::detail {
namespace {

constexpr auto kSpinTime = std::chrono::microseconds(20);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

EventQueue::EventQueue(size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), wakeProducerAt_(capacity_ / 2), slots_(capacity_) {}

template <typename Ready>
bool EventQueue::SpinUntil(Ready ready) {
  const auto end = Clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      CpuRelax();
    }
    if (Clock::now() >= end) return false;
  }
}

bool EventQueue::Push(Event&& event) {
  Event* slot = Reserve();
  if (!slot) return false;
  *slot = std::move(event);
  Publish();
  return true;
}

Event* EventQueue::Reserve() {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  auto hasRoom = [&] { return HasRoom(tail) || closed(); };
  if (!hasRoom() && !SpinUntil(hasRoom)) {
    std::unique_lock lock(mutex_);
    producerSleeping_.store(true, std::memory_order_seq_cst);
    producerWake_.wait(lock, hasRoom);
    producerSleeping_.store(false, std::memory_order_relaxed);
  }
  if (closed()) return nullptr;
  return &slots_[tail % capacity_].event;
}

void EventQueue::Publish() {
  tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  if (consumerSleeping_.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(mutex_);
    consumerWake_.notify_one();
  }
}

void EventQueue::Fail(platform::Error error) {
  std::lock_guard lock(mutex_);
  if (failed_.load(std::memory_order_relaxed)) return;
  failure_ = std::move(error);
  failed_.store(true, std::memory_order_release);
  consumerWake_.notify_all();
}

void EventQueue::Close() {
  closed_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(mutex_);
  consumerWake_.notify_all();
  producerWake_.notify_all();
}

bool EventQueue::SleepUnlessClosed(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return producerWake_.wait_for(lock, pause, [&] { return closed(); });
}

void EventQueue::WaitForAny(Clock::time_point deadline) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  auto ready = [&] { return HasEvent(head) || Ended(); };
  if (ready()) return;
  std::unique_lock lock(mutex_);
  consumerSleeping_.store(true, std::memory_order_seq_cst);
  consumerWake_.wait_until(lock, deadline, ready);
  consumerSleeping_.store(false, std::memory_order_relaxed);
}

std::optional<platform::Error> EventQueue::FailureBeforeAnyEvent() {
  if (!failed_.load(std::memory_order_acquire) || HasEvent(head_.load(std::memory_order_relaxed))) {
    return std::nullopt;
  }
  return failure_;
}

platform::Result<Event> EventQueue::Pop(Clock::time_point deadline) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  auto ready = [&] { return HasEvent(head) || Ended(); };
  if (!ready() && !SpinUntil(ready)) {
    WaitForAny(deadline);
  }
  if (closed()) return platform::Error("binlog stream closed");
  // Events pushed before the failure are seen once the failure is.
  if (HasEvent(head)) {
    platform::Result<Event> event(std::move(slots_[head % capacity_].event));
    head_.store(head + 1, std::memory_order_seq_cst);
    if (producerSleeping_.load(std::memory_order_seq_cst) &&
        tail_.load(std::memory_order_relaxed) - (head + 1) <= wakeProducerAt_) {
      std::lock_guard lock(mutex_);
      producerWake_.notify_one();
    }
    return event;
  }
  if (failed_.load(std::memory_order_acquire)) return *failure_;
  return platform::Error("binlog fetch deadline exceeded", platform::ErrorKind::kDeadlineExceeded);
}

}  // namespace binlog::detail
