/*
 * Turns SIGINT and SIGTERM into entries in subscribers' queues, pushed by one watcher thread. The
 * hub holds the queues weakly, so a subscriber leaves by dropping its pointer.
 */
#include "binlog_sync/signals.h"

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

}  // namespace

SignalHub::SignalHub() {
  sigset_t set = TerminationSignals();
  // Blocked before the watcher starts, so that it and threads created here later inherit the mask;
  // an unblocked signal would take its usual action instead of waiting for sigtimedwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this] { watch(); });
}

SignalHub::~SignalHub() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Joined with mu_ released, because the watcher needs it to see stopping_.
  watcher_.join();
}

std::shared_ptr<SignalQueue> SignalHub::Subscribe() {
  auto queue = std::make_shared<SignalQueue>();
  std::lock_guard lock(mu_);
  subscribers_.push_back(queue);
  return queue;
}

void SignalHub::Deliver(int signal) {
  std::lock_guard lock(mu_);
  std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
  for (auto& weak : subscribers_) {
    if (auto queue = weak.lock()) queue->TryPush(signal);
  }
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
    // A time-out or an interrupted wait returns -1 and just leads to the next look at stopping_.
    int sig = sigtimedwait(&set, nullptr, &pollInterval);
    if (sig > 0) Deliver(sig);
  }
}

}  // namespace binlog_sync
