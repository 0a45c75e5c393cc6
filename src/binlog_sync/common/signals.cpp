/*
 * Waits for termination signals on one thread and passes them to the subscribers still alive. A
 * signal goes from the watcher to Deliver, which fills the queues first and then sets the stop
 * flags, whose callbacks run on that same thread. The hub holds its mutex throughout, so a
 * callback must not subscribe to or deliver through the same hub.
 */
#include "binlog_sync/common/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace binlog_sync {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Drops the subscribers that are gone and calls `offer` on the others.
template <typename T, typename F>
void OfferToLiving(std::vector<std::weak_ptr<T>>& subscribers, F offer) {
  // A subscriber can still expire after this sweep, so the loop locks each pointer again.
  std::erase_if(subscribers, [](const auto& w) { return w.expired(); });
  for (auto& weak : subscribers) {
    if (auto subscriber = weak.lock()) offer(*subscriber);
  }
}

}  // namespace

// The callbacks are swapped out under the lock and run after it is released, so each runs once and
// may itself query this flag.
void StopFlag::Request() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (requested_) return;
    requested_ = true;
    callbacks.swap(callbacks_);
    cv_.notify_all();
  }
  for (const auto& callback : callbacks) callback();
}

void StopFlag::OnRequest(std::function<void()> callback) {
  {
    // Checking and storing under one lock means a concurrent Request either takes this callback
    // along or is seen here.
    std::lock_guard lock(mu_);
    if (!requested_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

bool StopFlag::Requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

bool StopFlag::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requested_; });
}

SignalHub::SignalHub() {
  sigset_t set = TerminationSignals();
  // Must come before the thread starts, since a thread inherits its creator's mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this] { watch(); });
}

SignalHub::~SignalHub() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  watcher_.join();
}

std::shared_ptr<SignalQueue> SignalHub::Subscribe() {
  auto queue = std::make_shared<SignalQueue>();
  std::lock_guard lock(mu_);
  subscribers_.push_back(queue);
  return queue;
}

std::shared_ptr<StopFlag> SignalHub::SubscribeStop() {
  auto flag = std::make_shared<StopFlag>();
  std::lock_guard lock(mu_);
  stopFlags_.push_back(flag);
  return flag;
}

void SignalHub::Deliver(int signal) {
  std::lock_guard lock(mu_);
  OfferToLiving(subscribers_, [signal](SignalQueue& queue) { queue.TryPush(signal); });
  OfferToLiving(stopFlags_, [](StopFlag& flag) { flag.Request(); });
}

void SignalHub::watch() {
  sigset_t set = TerminationSignals();
  // A short wait so that the destructor is not held up by an idle watcher.
  const timespec pollInterval{0, 100 * 1000 * 1000};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    // A timeout or an interruption returns -1, and the loop then looks at stopping_ again.
    int sig = sigtimedwait(&set, nullptr, &pollInterval);
    if (sig > 0) Deliver(sig);
  }
}

}  // namespace binlog_sync
