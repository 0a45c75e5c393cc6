// The queue between the client's reader thread and FetchEvent: order, bound,
// the error after queued events, closing and deadlines.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/binlogclient/event_queue.h"

namespace {

using namespace std::chrono_literals;
using binlog::Event;
using binlog::detail::EventQueue;
using Clock = std::chrono::steady_clock;

Event Numbered(uint32_t n) {
  Event e;
  e.header.logPos = n;
  return e;
}

TEST(BinlogClientQueue, KeepsOrderAcrossThreadsWithASmallRing) {
  for (size_t capacity : {1, 3, 64}) {
    EventQueue q(capacity);
    constexpr uint32_t kCount = 200000;
    std::thread producer([&] {
      for (uint32_t i = 1; i <= kCount; ++i) ASSERT_TRUE(q.Push(Numbered(i)));
    });
    for (uint32_t i = 1; i <= kCount; ++i) {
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
  auto none = q.Pop(Clock::now() + 50ms);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().IsDeadlineExceeded());
  ASSERT_EQ(q.Reserve(), slot);
  slot->header.logPos = 2;
  q.Publish();
  auto ev = q.Pop(Clock::now() + 1s);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->header.logPos, 2u);
  q.Close();
  EXPECT_EQ(q.Reserve(), nullptr);
}

TEST(BinlogClientQueue, ProducerWaitsWhileFull) {
  EventQueue q(4);
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (uint32_t i = 1; i <= 10; ++i) {
      if (!q.Push(Numbered(i))) return;
      ++pushed;
    }
  });
  std::this_thread::sleep_for(200ms);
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
  EXPECT_FALSE(q.FailureBeforeAnyEvent());
  EXPECT_EQ(q.Pop(Clock::now())->header.logPos, 1u);
  EXPECT_EQ(q.Pop(Clock::now())->header.logPos, 2u);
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
  auto woken = q.Pop(Clock::now() + 10s);
  ASSERT_TRUE(woken.ok());
  EXPECT_EQ(woken->header.logPos, 9u);
  EXPECT_TRUE(later.get());
}

TEST(BinlogClientQueue, CloseWakesBothSides) {
  EventQueue full(1);
  ASSERT_TRUE(full.Push(Numbered(1)));
  auto blockedPush = std::async(std::launch::async, [&] { return full.Push(Numbered(2)); });
  EventQueue empty(1);
  auto blockedPop = std::async(std::launch::async, [&] { return empty.Pop(Clock::now() + 60s); });
  auto sleeping = std::async(std::launch::async, [&] { return empty.SleepUnlessClosed(60000ms); });
  std::this_thread::sleep_for(100ms);
  full.Close();
  empty.Close();
  ASSERT_EQ(blockedPush.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blockedPush.get());
  ASSERT_EQ(blockedPop.wait_for(5s), std::future_status::ready);
  auto ev = blockedPop.get();
  ASSERT_FALSE(ev.ok());
  EXPECT_FALSE(ev.error().IsDeadlineExceeded());
  ASSERT_EQ(sleeping.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sleeping.get());
}

}  // namespace
