#include "platform/sqlclient/canceller.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/sqlclient/connection.h"

namespace sql {

StatementCanceller::StatementCanceller(ConnectionSettings settings, std::chrono::milliseconds grace)
    : settings_([&] {
        settings.canceller.reset();
        settings.sessionStatements.clear();
        return std::move(settings);
      }()),
      grace_(grace),
      worker_([this] { work(); }) {}

StatementCanceller::~StatementCanceller() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    changed_.notify_all();
  }
  worker_.join();
}

void StatementCanceller::Cancel() {
  std::lock_guard lock(mu_);
  if (!cancelledAt_) cancelledAt_ = Clock::now();
  changed_.notify_all();
}

bool StatementCanceller::cutShort() const {
  std::lock_guard lock(mu_);
  return cutShort_;
}

Result<uint64_t> StatementCanceller::Begin(unsigned long threadId, int socket) {
  std::lock_guard lock(mu_);
  if (cutShort_) {
    return Error("stopped: the server's statements are being cancelled, this one is not sent",
                 platform::ErrorKind::kStopped);
  }
  const uint64_t ticket = nextTicket_++;
  inFlight_.emplace(ticket, InFlight{threadId, socket, Clock::now()});
  // Until a stop the worker has nothing to watch: waking it for every
  // statement would cost two thread switches each.
  if (cancelledAt_) changed_.notify_all();
  return ticket;
}

bool StatementCanceller::End(uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = inFlight_.find(ticket);
  if (it == inFlight_.end()) return false;
  const bool cut = it->second.cut;
  inFlight_.erase(it);
  return cut;
}

void StatementCanceller::Abandon(uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = inFlight_.find(ticket);
  if (it == inFlight_.end()) return;
  if (cancelledAt_ && !it->second.cut) cutLocked(it->second);
  inFlight_.erase(it);
}

// Under the lock, so that the statement cannot end and its session start
// another one before the KILL lands.
void StatementCanceller::cutLocked(InFlight& statement) {
  statement.cut = true;
  cutShort_ = true;
  auto killer = detail::Connection::Open(settings_);
  if (killer.ok() && killer.value()->Run(fmt::format("KILL QUERY {}", statement.threadId)).ok()) return;
  // The server cannot be told: at least the caller is freed, its link cut.
  ::shutdown(statement.socket, SHUT_RDWR);
}

void StatementCanceller::work() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!cancelledAt_ || inFlight_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& [ticket, statement] : inFlight_) {
      if (statement.cut) continue;
      const Clock::time_point due = std::max(*cancelledAt_, statement.began) + grace_;
      if (due <= now) {
        cutLocked(statement);
      } else if (!next || due < *next) {
        next = due;
      }
    }
    if (next) {
      changed_.wait_until(lock, *next);
    } else {
      changed_.wait(lock);
    }
  }
}

}  // namespace sql
