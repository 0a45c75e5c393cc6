/*
 * Runs single statements on the secondary with retries, and replaces the shared pool when its
 * connection is lost. ExecutionFor first decides how a statement is sent: as text, or with its
 * longest values bound and sent in pieces when it exceeds the packet limit. ExecuteWithRetry then
 * runs it, sorting each error into already applied, final or worth another try, and calls
 * Reconnect after a lost connection. Waits between tries and reconnects go through the stop flag,
 * so a stop cuts them short with an error of kind kStopped.
 */
#include "binlog_sync/apply/retrying_executor.h"

#include <algorithm>
#include <string>
#include <utility>

#include "binlog_sync/apply/sqlbuilder.h"
#include "binlog_sync/common/logging.h"
#include "binlog_sync/common/settings.h"
#include "platform/sqlclient/lost_connection.h"

namespace binlog_sync {

using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

constexpr int kReconnectAttempts = 5;

constexpr unsigned kDuplicateKey = 1062;    // ER_DUP_ENTRY
constexpr unsigned kLockWaitTimeout = 1205; // ER_LOCK_WAIT_TIMEOUT
constexpr unsigned kDeadlock = 1213;        // ER_LOCK_DEADLOCK

// No server accepts a smaller max_allowed_packet, so shorter statements fit
// without asking.
constexpr size_t kSmallestPacketLimit = 1024;
// Upper bound of one piece of a bound value; smaller packet limits lower it further.
constexpr size_t kLargestPiece = 1024 * 1024;
// A packet carries a command byte before the statement text.
constexpr size_t kCommandBytes = 1;

Error Stopped(std::string_view during) {
  return Error(std::string("stopped ") + std::string(during) + ": the statement is not applied",
               platform::ErrorKind::kStopped);
}

}  // namespace

bool isConnectionError(const Error& err) { return sql::IsLostConnection(err); }

bool IsDuplicateKey(const Error& err) { return err.code() == kDuplicateKey; }

// InnoDB rolls back the whole transaction on a deadlock, but by default only the statement on a
// lock wait timeout, so code inside a transaction has to tell them apart with IsDeadlock.
bool IsLockConflict(const Error& err) { return err.code() == kDeadlock || err.code() == kLockWaitTimeout; }
bool IsDeadlock(const Error& err) { return err.code() == kDeadlock; }

RetryingExecutor::RetryingExecutor(sql::PoolRef& secondary, sql::ConnectionSettings settings,
                                   std::shared_ptr<const StopFlag> stop)
    : secondary_(secondary),
      settings_(std::move(settings)),
      stop_(stop ? std::move(stop) : std::make_shared<StopFlag>()) {}

Result<RetryingExecutor::Execution> RetryingExecutor::ExecutionFor(std::string_view statement) {
  // Captures a view, not a copy: the statement's text must outlive the returned Execution.
  auto asText = [statement](sql::Pool& pool) { return pool.Execute(statement); };
  // With the command byte, 1023 bytes of text just fit into 1024 and go without a question to the
  // server; 1024 bytes of text do not.
  if (statement.size() + kCommandBytes <= kSmallestPacketLimit) return Execution(asText);
  // Unreadable, the limit is left to the server to enforce, as for any statement.
  Result<uint64_t> limit = secondary_.Get()->MaxAllowedPacket();
  if (!limit.ok() || statement.size() + kCommandBytes <= limit.value()) return Execution(asText);

  const size_t maxPacket = static_cast<size_t>(limit.value());
  // Moves literals out of the text into arguments, aiming for a text that fits the packet beside
  // its command byte. The checks below refuse what still doesn't fit before anything is sent.
  ParameterizedStatement bound = TakeOutLongestLiterals(statement, maxPacket - kCommandBytes);
  for (const ParameterizedStatement::Argument& a : bound.arguments) {
    if (a.bytes.size() > maxPacket) {
      return Error("a value of " + std::to_string(a.bytes.size()) +
                   " bytes is larger than the secondary's max_allowed_packet of " + std::to_string(maxPacket) +
                   " bytes");
    }
  }
  if (bound.text.size() + kCommandBytes > maxPacket) {
    return Error("the statement is " + std::to_string(bound.text.size()) +
                 " bytes without its longest values, more than the secondary's max_allowed_packet of " +
                 std::to_string(maxPacket) + " bytes");
  }
  // Shared, so that copies of the Execution and repeated tries use the same bytes. Unlike the
  // plain text path, this one owns its text and values.
  auto args = std::make_shared<std::vector<sql::TypedArgument>>();
  for (ParameterizedStatement::Argument& a : bound.arguments) args->push_back({std::move(a.bytes), a.binary});
  // Half the packet leaves room for what travels with each piece. A limit of 64 MiB gives pieces
  // of 1 MiB, a limit of 1 MiB gives 512 KiB.
  const size_t piece = std::max<size_t>(1, std::min(kLargestPiece, maxPacket / 2));
  return Execution([text = std::move(bound.text), args, piece](sql::Pool& pool) {
    return pool.ExecuteInPieces(text, *args, piece);
  });
}

Status RetryingExecutor::ExecuteWithRetry(const Execution& execution, const RetryOptions& options) {
  // The pool is fetched anew at every try, so a try after Reconnect runs on the new one.
  return ExecuteWithRetry([&] { return execution(*secondary_.Get()); }, options);
}

Status RetryingExecutor::ExecuteWithRetry(const Attempt& attempt, const RetryOptions& options) {
  Status last;
  // An INSERT whose connection broke may have committed before the break.
  bool inDoubt = false;
  // The first try is number 0, so retryAttempts of 3 allows four tries in all.
  for (int64_t k = 0; k <= retryAttempts; ++k) {
    if (k > 0) {
      if (stop_->Requested()) return Stopped("before a retry");
      // The wait doubles with each retry, starting at twice retryDelay: with 100 ms it is 200,
      // 400, then 800 ms.
      std::chrono::nanoseconds wait = retryDelay * (int64_t{1} << k);
      Warnf("[RETRY] Retrying in {} (attempt {}/{})", ShortDuration{wait}, k, retryAttempts);
      if (metrics) metrics->Retried(observe::Server::kSecondary);
      if (stop_->WaitFor(wait)) return Stopped("while waiting to retry");
    }
    Result<int64_t> affected = attempt();
    if (affected.ok()) {
      if (options.logSuccess) Infof("[SUCCESS] {} row(s) affected", affected.value());
      return Ok();
    }
    if (options.duplicateMeansApplied && IsDuplicateKey(affected.error())) {
      Infof("[SUCCESS] Row already applied before the restart: {}", affected.error());
      return Ok();
    }
    if (options.removeMovedRow && IsDuplicateKey(affected.error())) {
      // Otherwise the duplicate is some other unique key's: a real conflict.
      if (Result<int64_t> removed = options.removeMovedRow(); removed.ok() && removed.value() > 0) {
        Infof("[SUCCESS] Row already at its new key before the restart: {}", affected.error());
        return Ok();
      }
    }
    // If try 0 commits but its answer is lost, try 1 meets its own row as a duplicate. Without a
    // lost connection before it, a duplicate stays an error.
    if (options.isInsert && inDoubt && IsDuplicateKey(affected.error())) {
      Infof("[SUCCESS] Row applied before the connection was lost: {}", affected.error());
      return Ok();
    }
    last = affected.error();
    if (last->IsStopped()) return last;  // cut short by a stop: not applied
    if (!options.retryAnyError && !isConnectionError(*last)) return last;
    if (isConnectionError(*last)) {
      // Callers that can't simply repeat the statement on a new session get the error back with
      // the pool left as it is.
      if (!options.reconnectOnConnectionLoss) return last;
      inDoubt = true;
      Errorf("[CONNECTION ERROR] Detected connection error: {}", *last);
      // Only a stop ends the loop here. After a failed reconnect the next try still runs and
      // reports its own error.
      if (Status reconnected = Reconnect(); reconnected && reconnected->IsStopped()) return reconnected;
    }
  }
  return last;
}

Status RetryingExecutor::Reconnect() {
  Warnf("[RECONNECT] Attempting to reconnect to secondary database...");
  secondary_.Get()->Close();
  reconnects_.fetch_add(1);
  if (metrics) metrics->Reconnected(observe::Server::kSecondary);
  // Listeners run once per call, in the order added, after the old pool is closed and before a new
  // one is opened, so they can't count on a working connection.
  for (const ReconnectListener& listener : listeners_) listener();
  Status failure;
  for (int n = 1; n <= kReconnectAttempts; ++n) {
    Result<std::shared_ptr<sql::Pool>> opened = sql::Pool::Open(settings_);
    if (opened.ok()) {
      std::shared_ptr<sql::Pool> pool = opened.value();
      // Current at once, before it is tested; nothing uses the one it replaces.
      if (std::shared_ptr<sql::Pool> replaced = secondary_.Replace(pool); replaced && replaced != pool) {
        replaced->Close();
      }
      pool->SetLimits(kMaxOpenConnections, kMaxIdleConnections);
      failure = pool->Ping();
      if (!failure) {
        Infof("[RECONNECT] Successfully reconnected to secondary database");
        if (metrics) metrics->ServerAnswered(observe::Server::kSecondary, true);
        return Ok();
      }
    } else {
      failure = opened.error();
    }
    Errorf("[RECONNECT] Reconnection attempt {}/{} failed: {}", n, kReconnectAttempts, *failure);
    if (metrics) metrics->ServerAnswered(observe::Server::kSecondary, false);
    // The pause grows by one step per failure: five failures wait 1, 2, 3, 4 and 5 steps, 15 in
    // all, before giving up.
    if (stop_->WaitFor(reconnectStep * n)) return Stopped("while reconnecting");
  }
  Errorf("[RECONNECT] Failed to reconnect after {} attempts", kReconnectAttempts);
  return failure->Wrap("failed to reconnect to the secondary");
}

void RetryingExecutor::AddReconnectListener(ReconnectListener listener) { listeners_.push_back(std::move(listener)); }

}  // namespace binlog_sync
