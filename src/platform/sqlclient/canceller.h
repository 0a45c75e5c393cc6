#pragma once
// Ends the statements in flight on a server when asked to (a stop), so that
// none holds its caller up and none runs on after the caller has gone: a
// statement still running `grace` after the request (or after it began, when
// later) is cut short by KILL QUERY from a short connection of its own. Once
// one was, the server is taken to be stuck and later statements are refused
// before they reach it. Shared by every connection made with the settings
// that carry it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/sqlclient/pool.h"

namespace sql {

class StatementCanceller {
 public:
  // `settings` reach the server for the KILL (their own canceller unused).
  StatementCanceller(ConnectionSettings settings, std::chrono::milliseconds grace);
  ~StatementCanceller();
  StatementCanceller(const StatementCanceller&) = delete;
  StatementCanceller& operator=(const StatementCanceller&) = delete;

  // From any thread; returns at once.
  void Cancel();
  // A statement was cut short or refused since Cancel.
  bool cutShort() const;

  // For the connection layer. A statement of the session with server thread
  // `threadId` on socket `socket` begins: its ticket, or a stopped error.
  Result<uint64_t> Begin(unsigned long threadId, int socket);
  // It ended; true when it was cut short (its failure is then the stop's).
  bool End(uint64_t ticket);
  // Its connection closes with the results unread: when cancelling, it is
  // ended on the server first, so that it never runs after its caller.
  void Abandon(uint64_t ticket);

 private:
  using Clock = std::chrono::steady_clock;
  struct InFlight {
    unsigned long threadId;
    int socket;
    Clock::time_point began;
    bool cut = false;
  };
  void work();
  void cutLocked(InFlight& statement);

  const ConnectionSettings settings_;
  const std::chrono::milliseconds grace_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<uint64_t, InFlight> inFlight_;
  uint64_t nextTicket_ = 1;
  std::optional<Clock::time_point> cancelledAt_;
  bool cutShort_ = false;
  bool quit_ = false;
  std::thread worker_;
};

}  // namespace sql
