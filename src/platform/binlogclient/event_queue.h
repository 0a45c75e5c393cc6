#pragma once
// The bounded queue between the reader thread (the one producer) and the
// FetchEvent caller (the one consumer). It also carries the stream's end: the
// error that ended it, or its closing.
//
// A ring of slots with atomic indices: a lock-protected queue cost a futex
// wake-up per event whenever one side waited on the other, which at millions
// of events per second was most of the client's time. Each side spins a
// little before it sleeps, and a sleeping side is woken only when there is
// reason (an event for the consumer; half the ring, or half the bytes, free
// for the producer).
//
// Bounded twice: in events and in the bytes the events took on the wire, so
// that rows of large BLOBs do not pile up gigabytes. An event larger than the
// byte bound alone still passes, once the queue is empty.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/binlogclient/events.h"
#include "platform/common/error.h"

namespace binlog::detail {

class EventQueue {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr uint64_t kNoByteBound = UINT64_MAX;

  explicit EventQueue(size_t capacity, uint64_t byteCapacity = kNoByteBound);

  // Producer. Blocks while the queue is full. False once the queue is closed.
  bool Push(Event&& event, uint64_t bytes = 0);

  // Producer, in two steps so that an event is decoded in its slot, never
  // moved: the next free slot with room for `bytes` (blocking while the queue
  // is full; nullptr once closed), then its publication. A slot not
  // published is reused by the next Reserve.
  Event* Reserve(uint64_t bytes = 0);
  void Publish();

  // Any thread; for diagnostics.
  uint64_t bytesHeld() const {
    return bytesIn_.load(std::memory_order_acquire) - bytesOut_.load(std::memory_order_acquire);
  }
  uint64_t peakBytesHeld() const { return peakBytesHeld_.load(std::memory_order_relaxed); }
  size_t eventsHeld() const {
    return static_cast<size_t>(tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_relaxed));
  }
  bool producerWaiting() const { return producerSleeping_.load(std::memory_order_relaxed); }

  // Producer. Ends the stream with an error; events already queued are still
  // taken first.
  void Fail(platform::Error error);

  // Any thread. Ends the stream at once and wakes both sides.
  void Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Producer. Waits up to `pause` unless the queue is closed first. True when
  // closed.
  bool SleepUnlessClosed(std::chrono::milliseconds pause);

  // Consumer. Waits until something has arrived (an event, the error or
  // closing) or the deadline passed.
  void WaitForAny(Clock::time_point deadline);

  // Any thread. The consumer's Pop under way, or its next one, returns at
  // once: with an event when one is ready, else the deadline outcome.
  void Wake();

  // Consumer. The error, when it came before any event was queued.
  std::optional<platform::Error> FailureBeforeAnyEvent();

  // Consumer. The next event, the error, the closing or the deadline outcome.
  platform::Result<Event> Pop(Clock::time_point deadline);

 private:
  // Each side reads the other's index only when its cached copy says
  // empty or full, so that the index lines do not bounce on every event.
  bool HasEvent(uint64_t head) {
    if (cachedTail_ != head) return true;
    cachedTail_ = tail_.load(std::memory_order_seq_cst);
    return cachedTail_ != head;
  }
  bool HasRoom(uint64_t tail) {
    if (tail - cachedHead_ < capacity_) return true;
    cachedHead_ = head_.load(std::memory_order_seq_cst);
    return tail - cachedHead_ < capacity_;
  }
  // Like the indices, the byte totals only grow, each written by one side.
  bool HasByteRoom(uint64_t bytes) {
    auto fits = [&] {
      const uint64_t held = bytesIn_.load(std::memory_order_relaxed) - cachedBytesOut_;
      return held == 0 || (held <= byteCapacity_ && bytes <= byteCapacity_ - held);
    };
    if (fits()) return true;
    cachedBytesOut_ = bytesOut_.load(std::memory_order_seq_cst);
    return fits();
  }
  bool Ended() const {
    return closed_.load(std::memory_order_acquire) || failed_.load(std::memory_order_acquire);
  }
  // Spins briefly until `ready` holds; the common wait is shorter than a
  // sleep and wake-up would be.
  template <typename Ready>
  static bool SpinUntil(Ready ready);
  // Consumer. Sleeps until `ready` holds or the deadline passes.
  template <typename Ready>
  void SleepUntil(Clock::time_point deadline, Ready ready);

  const uint64_t capacity_;
  const uint64_t wakeProducerAt_;  // occupancy at which a sleeping producer is woken
  const uint64_t byteCapacity_;
  const uint64_t wakeProducerAtBytes_;
  // Whole cache lines per slot: the consumer taking one event does not
  // steal the line the producer is filling with the next.
  struct alignas(64) Slot {
    Event event;
    uint64_t bytes = 0;
  };
  std::vector<Slot> slots_;

  alignas(64) std::atomic<uint64_t> head_{0};  // next slot to pop; written by the consumer
  std::atomic<uint64_t> bytesOut_{0};          // bytes of the events popped; written by the consumer
  uint64_t cachedTail_ = 0;                    // the consumer's copy of tail_
  alignas(64) std::atomic<uint64_t> tail_{0};  // next slot to fill; written by the producer
  uint64_t cachedHead_ = 0;                    // the producer's copy of head_
  std::atomic<uint64_t> bytesIn_{0};           // bytes of the events published; written by the producer
  uint64_t cachedBytesOut_ = 0;                // the producer's copy of bytesOut_
  uint64_t reservedBytes_ = 0;                 // of the reserved slot
  // The most held at once as the producer saw it: never below the truth,
  // since its copy of bytesOut_ may lag.
  std::atomic<uint64_t> peakBytesHeld_{0};
  alignas(64) std::atomic<bool> consumerSleeping_{false};
  std::atomic<bool> producerSleeping_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> woken_{false};  // cleared by the Pop it ends
  std::optional<platform::Error> failure_;  // set before failed_

  std::mutex mutex_;  // only for sleeping and waking
  std::condition_variable consumerWake_;
  std::condition_variable producerWake_;
};

}  // namespace binlog::detail
