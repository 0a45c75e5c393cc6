#pragma once
// SIGINT and SIGTERM offered to every subscribed one-slot queue. The signals
// are blocked in every thread and taken by one watcher thread, so they never
// end the process by themselves.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace binlog_sync {

// A queue with room for one element; a push that finds it full is dropped.
template <typename T>
class OneSlotQueue {
 public:
  bool TryPush(T value) {
    std::lock_guard lock(mu_);
    if (slot_ || closed_) return false;
    slot_ = std::move(value);
    cv_.notify_all();
    return true;
  }
  // Waits while the slot is taken (a producer that must not drop); a closed
  // queue drops the value.
  void Push(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || closed_; });
    if (closed_) return;
    slot_ = std::move(value);
    cv_.notify_all();
  }
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }
  T Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value(); });
    return *takeLocked();
  }
  // No consumer is left: pending and later values are dropped.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    slot_.reset();
    cv_.notify_all();
  }
  std::optional<T> PopFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return slot_.has_value(); });
    return takeLocked();
  }

 private:
  std::optional<T> takeLocked() {
    std::optional<T> out;
    out.swap(slot_);
    if (out) cv_.notify_all();
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool closed_ = false;
};

using SignalQueue = OneSlotQueue<int>;

// Set once, by the first SIGINT or SIGTERM after it was subscribed (or by
// Request), and never cleared; any thread may look or wait, so that a pause
// in the middle of work ends as soon as a stop is asked for.
class StopFlag {
 public:
  void Request();
  bool Requested() const;
  // Waits up to `timeout`; true when a stop was asked for (at once if it
  // already had been), false when the time ran out first.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Runs `callback` once, on the thread that asks for the stop (at once when
  // it was asked for already): for work that must not wait for a look at
  // the flag, such as ending a blocked statement. It must return quickly.
  void OnRequest(std::function<void()> callback);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool requested_ = false;
  std::vector<std::function<void()>> callbacks_;
};

class SignalHub {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
  // started after it) and starts the watcher. Create it before other threads.
  SignalHub();
  ~SignalHub();
  SignalHub(const SignalHub&) = delete;
  SignalHub& operator=(const SignalHub&) = delete;

  // A new one-slot queue that receives every later signal while it lives.
  std::shared_ptr<SignalQueue> Subscribe();
  // A new stop flag that the first later signal sets.
  std::shared_ptr<StopFlag> SubscribeStop();
  // Offers a signal to the subscribers as if it had arrived (tests).
  void Deliver(int signal);

 private:
  void watch();
  std::mutex mu_;
  std::vector<std::weak_ptr<SignalQueue>> subscribers_;
  std::vector<std::weak_ptr<StopFlag>> stopFlags_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace binlog_sync
