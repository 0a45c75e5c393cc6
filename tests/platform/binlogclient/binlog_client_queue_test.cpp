// The queue between the client's reader thread and FetchEvent: order, bounds
// in events and in bytes, the error after queued events, closing, deadlines
// and wake-ups.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "platform/binlogclient/event_queue.h"

namespace {

using namespace std::chrono_literals;
using binlog::Event;
using binlog::detail::EventQueue;
using Clock = std::chrono::steady_clock;

// The log position serves as a sequence number: tests push 1, 2, 3 and compare logPos after each
// pop, so a lost, repeated or swapped event shows up as a wrong number.
Event Numbered(uint32_t n) {
  Event e;
  e.header.logPos = n;
  return e;
}

TEST(BinlogClientQueue, KeepsOrderAcrossThreadsWithASmallRing) {
  // A capacity of 1 makes the two threads hand over one event at a time. With 3, the 200000 events
  // reuse the few slots again and again, and 64 lets the producer run ahead.
  for (size_t capacity : {1, 3, 64}) {
    EventQueue q(capacity);
    constexpr uint32_t kCount = 200000;
    std::thread producer([&] {
      for (uint32_t i = 1; i <= kCount; ++i) ASSERT_TRUE(q.Push(Numbered(i)));
    });
    for (uint32_t i = 1; i <= kCount; ++i) {
      // The 10s deadline turns a lost wake-up into a failed assertion instead of a test that
      // hangs.
      auto ev = q.Pop(Clock::now() + 10s);
      ASSERT_TRUE(ev.ok()) << ev.error().message();
      ASSERT_EQ(ev->header.logPos, i) << "capacity " << capacity;
    }
    producer.join();
  }
}

// The reader decodes into the reserved slot; an event that failed to decode
// is never published, and its slot serves the next one.
TEST(BinlogClientQueue, ReservedSlotIsDeliveredOnlyOncePublished) {
  EventQueue q(2);
  Event* slot = q.Reserve();
  ASSERT_NE(slot, nullptr);
  slot->header.logPos = 1;
  // The slot is filled but not published, so the consumer must still see an empty queue and run
  // into its deadline.
  auto none = q.Pop(Clock::now() + 50ms);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().IsDeadlineExceeded());
  // Reserving again without publishing gives the same slot back. The value 1 written before is
  // overwritten by 2, and 2 is what the consumer gets.
  ASSERT_EQ(q.Reserve(), slot);
  slot->header.logPos = 2;
  q.Publish();
  auto ev = q.Pop(Clock::now() + 1s);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->header.logPos, 2u);
  q.Close();
  // A null slot is how the producer learns that the queue was closed, so it has to check for it
  // before decoding.
  EXPECT_EQ(q.Reserve(), nullptr);
}

TEST(BinlogClientQueue, ProducerWaitsWhileFull) {
  EventQueue q(4);
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (uint32_t i = 1; i <= 10; ++i) {
      if (!q.Push(Numbered(i))) return;
      // Counted after Push returns, so a push that is still waiting for room is not included.
      ++pushed;
    }
  });
  std::this_thread::sleep_for(200ms);
  // Four of the ten events fit and the fifth push is waiting, so the count stands at 4 until the
  // first pop below.
  EXPECT_EQ(pushed.load(), 4);
  for (uint32_t i = 1; i <= 10; ++i) ASSERT_EQ(q.Pop(Clock::now() + 5s)->header.logPos, i);
  producer.join();
  EXPECT_EQ(pushed.load(), 10);
}

TEST(BinlogClientQueue, ErrorComesAfterQueuedEventsAndStays) {
  EventQueue q(8);
  ASSERT_TRUE(q.Push(Numbered(1)));
  ASSERT_TRUE(q.Push(Numbered(2)));
  q.Fail(platform::Error("server said no"));
  // Two events are still queued ahead of the error, so this is false here. It turns true at the
  // end of the test, once both are popped: what counts is the events still queued, not those ever
  // pushed.
  EXPECT_FALSE(q.FailureBeforeAnyEvent());
  // The deadline is already reached when Pop looks at it, yet a queued event is still handed out:
  // the deadline limits waiting, not delivery.
  EXPECT_EQ(q.Pop(Clock::now())->header.logPos, 1u);
  EXPECT_EQ(q.Pop(Clock::now())->header.logPos, 2u);
  // Two rounds, because the error must not be used up by the first pop that returns it.
  for (int i = 0; i < 2; ++i) {
    auto ev = q.Pop(Clock::now() + 1s);
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ev.error().message(), "server said no");
    EXPECT_FALSE(ev.error().IsDeadlineExceeded());
  }
  EXPECT_TRUE(q.FailureBeforeAnyEvent());
}

TEST(BinlogClientQueue, DeadlineOutcomeOnAnEmptyQueue) {
  EventQueue q(8);
  auto ev = q.Pop(Clock::now() + 50ms);
  ASSERT_FALSE(ev.ok());
  EXPECT_TRUE(ev.error().IsDeadlineExceeded());
  // A wake-up by a push before the deadline.
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    return q.Push(Numbered(9));
  });
  // The push comes about 100ms into this wait, far ahead of the 10s deadline, so the event has to
  // arrive by waking the consumer.
  auto woken = q.Pop(Clock::now() + 10s);
  ASSERT_TRUE(woken.ok());
  EXPECT_EQ(woken->header.logPos, 9u);
  EXPECT_TRUE(later.get());
}

TEST(BinlogClientQueue, CloseWakesBothSides) {
  EventQueue full(1);
  ASSERT_TRUE(full.Push(Numbered(1)));
  // The single slot is already taken and nothing pops from this queue, so only Close can end this
  // push.
  auto blockedPush = std::async(std::launch::async, [&] { return full.Push(Numbered(2)); });
  EventQueue empty(1);
  auto blockedPop = std::async(std::launch::async, [&] { return empty.Pop(Clock::now() + 60s); });
  auto sleeping = std::async(std::launch::async, [&] { return empty.SleepUnlessClosed(60000ms); });
  // Gives the three tasks time to start and block, so that Close meets waiting threads.
  std::this_thread::sleep_for(100ms);
  full.Close();
  empty.Close();
  // The wait is checked before get(), which would block without limit. Five seconds is far below
  // the 60s the pop and the sleep asked for, so being ready in time means Close woke them.
  ASSERT_EQ(blockedPush.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blockedPush.get());
  ASSERT_EQ(blockedPop.wait_for(5s), std::future_status::ready);
  auto ev = blockedPop.get();
  ASSERT_FALSE(ev.ok());
  // A closed queue must be told apart from a passed deadline, after which a caller would simply
  // try again.
  EXPECT_FALSE(ev.error().IsDeadlineExceeded());
  ASSERT_EQ(sleeping.wait_for(5s), std::future_status::ready);
  // True reports that the sleep was cut short by Close.
  EXPECT_TRUE(sleeping.get());
}

// A stop asked for on another thread wakes the consumer's wait, or its next
// one, once; events and later waits are as before.
TEST(BinlogClientQueue, WakeEndsOneWaitAndTheStreamGoesOn) {
  EventQueue q(4);
  auto blockedPop = std::async(std::launch::async, [&] { return q.Pop(Clock::now() + 60s); });
  q.Wake();
  ASSERT_EQ(blockedPop.wait_for(5s), std::future_status::ready);
  auto woken = blockedPop.get();
  ASSERT_FALSE(woken.ok());
  EXPECT_TRUE(woken.error().IsDeadlineExceeded());

  // Used up: the next wait lasts until an event comes.
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    return q.Push(Numbered(1));
  });
  auto ev = q.Pop(Clock::now() + 10s);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->header.logPos, 1u);
  EXPECT_TRUE(later.get());

  // With an event ready the wake gives the event, and is used up by it.
  ASSERT_TRUE(q.Push(Numbered(2)));
  q.Wake();
  ev = q.Pop(Clock::now() + 10s);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->header.logPos, 2u);
  const auto start = Clock::now();
  auto none = q.Pop(start + 200ms);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().IsDeadlineExceeded());
  EXPECT_GE(Clock::now() - start, 200ms);
}

}  // namespace

namespace bytes {

// Polls until the producer is really blocked, which is more reliable than a fixed sleep. It gives
// up after 10s and returns false, so the caller fails instead of hanging.
bool WaitUntilProducerWaits(const EventQueue& q) {
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    if (q.producerWaiting()) return true;
  }
  return false;
}

struct ByteCase {
  const char* name;
  uint64_t bound;
  std::vector<uint64_t> admitted;  // pushed at once, in order
  uint64_t blocked;                // then waits for room
  size_t popsToAdmit;              // pops after which it is admitted
};

class BinlogClientQueueBytes : public ::testing::TestWithParam<ByteCase> {};

TEST_P(BinlogClientQueueBytes, PushWaitsForRoomInBytes) {
  const ByteCase& c = GetParam();
  // No case comes near 64 events, so it is the byte bound that makes a push wait.
  EventQueue q(64, c.bound);
  uint32_t n = 0;
  for (uint64_t size : c.admitted) ASSERT_TRUE(q.Push(Numbered(++n), size));
  uint64_t sum = 0;
  for (uint64_t size : c.admitted) sum += size;
  EXPECT_EQ(q.bytesHeld(), sum);
  auto blocked = std::async(std::launch::async, [&] { return q.Push(Numbered(99), c.blocked); });
  ASSERT_TRUE(WaitUntilProducerWaits(q));
  for (size_t i = 0; i < c.popsToAdmit; ++i) {
    // Checked before each pop: the push must still be waiting until the last needed pop has made
    // room.
    ASSERT_NE(blocked.wait_for(0s), std::future_status::ready) << "admitted after " << i << " pops";
    auto ev = q.Pop(Clock::now() + 5s);
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(ev->header.logPos, i + 1);
  }
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  // An event over the bound is held alone, so nothing more is ever held.
  uint64_t largest = c.blocked;
  for (uint64_t size : c.admitted) largest = std::max(largest, size);
  // With a bound of 100 and a largest event of 50 the peak may reach 100; with an event of 500 it
  // may reach 500, but not 500 plus the small ones queued before it.
  EXPECT_LE(q.peakBytesHeld(), std::max(c.bound, largest));
}

// The bound is inclusive: 60 + 40 fills 100 exactly and is admitted. In needs_two_pops 90 bytes
// are held and 50 wait: one pop leaves 60 + 50 = 110, still too much, and the second leaves 30 +
// 50 = 80, which fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinlogClientQueueBytes,
    ::testing::Values(ByteCase{"fills_to_the_bound", 100, {60, 40}, 1, 1},
                      ByteCase{"needs_two_pops", 100, {30, 30, 30}, 50, 2},
                      // Larger than the bound: waits for an empty queue, then passes alone.
                      ByteCase{"oversized_waits_for_empty", 100, {10, 10}, 500, 2},
                      ByteCase{"after_an_oversized_one", 100, {500}, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BinlogClientQueueBytes, BoundHoldsAcrossThreads) {
  constexpr uint64_t kBound = 1000;
  EventQueue q(4096, kBound);
  constexpr uint32_t kCount = 100000;
  // Sizes run from 0 to 399, for example 37 for event 1 and 7 for event 11, while each 97th event
  // has 3000 bytes, three times the bound, and must pass alone.
  auto sizeOf = [](uint32_t i) -> uint64_t { return i % 97 == 0 ? 3000 : (i * 37) % 400; };
  std::thread producer([&] {
    for (uint32_t i = 1; i <= kCount; ++i) ASSERT_TRUE(q.Push(Numbered(i), sizeOf(i)));
  });
  for (uint32_t i = 1; i <= kCount; ++i) {
    auto ev = q.Pop(Clock::now() + 10s);
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    ASSERT_EQ(ev->header.logPos, i);
    ASSERT_LE(q.bytesHeld(), 3000u);
  }
  producer.join();
  // Each pop must give back exactly the bytes its push added, or the sum would drift away from
  // zero over 100000 events.
  EXPECT_EQ(q.bytesHeld(), 0u);
  EXPECT_LE(q.peakBytesHeld(), 3000u);
  EXPECT_GT(q.peakBytesHeld(), kBound / 2) << "the bound was never approached";
}

}  // namespace bytes
