/*
 * Passes decoded events from one producer thread to one consumer through a ring of slots, with the
 * stream's failure or closing alongside. The producer reserves a slot, fills it and publishes it
 * by advancing tail_; the consumer moves the event out and hands the slot back by advancing head_.
 * A side that finds no progress spins, then raises its sleeping flag and waits under the mutex,
 * where the other side wakes it.
 */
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

// Zero capacities become 1, which keeps the slot modulo valid. A capacity of 1 gives a wake mark
// of 0, so the producer is woken once the ring is empty.
EventQueue::EventQueue(size_t capacity, uint64_t byteCapacity)
    : capacity_(capacity == 0 ? 1 : capacity),
      wakeProducerAt_(capacity_ / 2),
      byteCapacity_(byteCapacity == 0 ? 1 : byteCapacity),
      wakeProducerAtBytes_(byteCapacity_ / 2),
      slots_(capacity_) {}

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

bool EventQueue::Push(Event&& event, uint64_t bytes) {
  Event* slot = Reserve(bytes);
  if (!slot) return false;
  *slot = std::move(event);
  Publish();
  return true;
}

Event* EventQueue::Reserve(uint64_t bytes) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  auto hasRoom = [&] { return (HasRoom(tail) && HasByteRoom(bytes)) || closed(); };
  if (!hasRoom() && !SpinUntil(hasRoom)) {
    std::unique_lock lock(mutex_);
    // The flag is raised before hasRoom rereads head_ and bytesOut_, while Pop advances those
    // before it reads the flag. With sequentially consistent order at least one side sees the
    // other, so no wake-up is lost.
    producerSleeping_.store(true, std::memory_order_seq_cst);
    producerWake_.wait(lock, hasRoom);
    producerSleeping_.store(false, std::memory_order_relaxed);
  }
  if (closed()) return nullptr;
  reservedBytes_ = bytes;
  return &slots_[tail % capacity_].event;
}

void EventQueue::Publish() {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  slots_[tail % capacity_].bytes = reservedBytes_;
  const uint64_t in = bytesIn_.load(std::memory_order_relaxed) + reservedBytes_;
  bytesIn_.store(in, std::memory_order_relaxed);  // published by the store of tail_
  if (in - cachedBytesOut_ > peakBytesHeld_.load(std::memory_order_relaxed)) {
    peakBytesHeld_.store(in - cachedBytesOut_, std::memory_order_relaxed);
  }
  tail_.store(tail + 1, std::memory_order_seq_cst);
  if (consumerSleeping_.load(std::memory_order_seq_cst)) {
    // Taking the mutex keeps the notification from falling between the consumer's last check and
    // its sleep.
    std::lock_guard lock(mutex_);
    consumerWake_.notify_one();
  }
}

void EventQueue::Fail(platform::Error error) {
  std::lock_guard lock(mutex_);
  // The first error stays: the consumer reads failure_ without the mutex once failed_ is set, so
  // it must not change afterwards.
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

template <typename Ready>
void EventQueue::SleepUntil(Clock::time_point deadline, Ready ready) {
  std::unique_lock lock(mutex_);
  consumerSleeping_.store(true, std::memory_order_seq_cst);
  consumerWake_.wait_until(lock, deadline, ready);
  consumerSleeping_.store(false, std::memory_order_relaxed);
}

void EventQueue::WaitForAny(Clock::time_point deadline) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  // woken_ is not tested here, so Wake does not end this wait; it stays set for the next Pop.
  auto ready = [&] { return HasEvent(head) || Ended(); };
  if (!ready()) SleepUntil(deadline, ready);
}

void EventQueue::Wake() {
  woken_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(mutex_);
  consumerWake_.notify_all();
}

std::optional<platform::Error> EventQueue::FailureBeforeAnyEvent() {
  if (!failed_.load(std::memory_order_acquire) || HasEvent(head_.load(std::memory_order_relaxed))) {
    return std::nullopt;
  }
  return failure_;
}

platform::Result<Event> EventQueue::Pop(Clock::time_point deadline) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  auto ready = [&] { return HasEvent(head) || Ended() || woken_.load(std::memory_order_acquire); };
  if (!ready() && !SpinUntil(ready)) SleepUntil(deadline, ready);
  // Only read on the way through: the line is shared with the producer's flags.
  if (woken_.load(std::memory_order_relaxed)) woken_.store(false, std::memory_order_relaxed);
  // Closing wins over events still queued, whereas a failure is reported only after them.
  if (closed()) return platform::Error("binlog stream closed");
  // Events pushed before the failure are seen once the failure is.
  if (HasEvent(head)) {
    Slot& slot = slots_[head % capacity_];
    // The event must leave the slot before head_ advances, because the producer may refill it from
    // then on.
    platform::Result<Event> event(std::move(slot.event));
    const uint64_t out = bytesOut_.load(std::memory_order_relaxed) + slot.bytes;
    bytesOut_.store(out, std::memory_order_seq_cst);
    head_.store(head + 1, std::memory_order_seq_cst);
    // With capacity 8 the mark is 4: at tail 12, the pop that moves head_ from 7 to 8 leaves 4
    // events and wakes a sleeping producer.
    if (producerSleeping_.load(std::memory_order_seq_cst) &&
        (tail_.load(std::memory_order_relaxed) - (head + 1) <= wakeProducerAt_ ||
         bytesIn_.load(std::memory_order_relaxed) - out <= wakeProducerAtBytes_)) {
      std::lock_guard lock(mutex_);
      producerWake_.notify_one();
    }
    return event;
  }
  if (failed_.load(std::memory_order_acquire)) return *failure_;
  return platform::Error("binlog fetch deadline exceeded", platform::ErrorKind::kDeadlineExceeded);
}

}  // namespace binlog::detail
