#pragma once
// One client connection of a pool: the Connector/C handle, how its failures
// read as errors, and whether it may be handed out again.

#include <mysql.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/sqlclient/local_data.h"
#include "platform/sqlclient/pool.h"

namespace sql::detail {

// Client-side codes of Connector/C (as opposed to the server's own).
bool IsClientErrorCode(unsigned code);

// "Error <code> (<sqlstate>): <message>" for server errors; client-side
// failures get a lower-case marker appended that names the kind of loss for
// the reader (IsLostConnection goes by the number).
Error MakeError(unsigned code, std::string_view sqlstate, std::string_view message);
Error ClosedPoolError();

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const ConnectionSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  MYSQL* handle() const { return mysql_; }
  // The last failure on the handle; a client-side one marks the connection broken.
  Error TakeError();
  // Same for a failure of a prepared statement on this connection.
  Error TakeError(MYSQL_STMT* stmt);
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // The current default database as the server last reported it.
  std::string Schema() const;
  // False when an idle connection's socket shows it was closed by the peer.
  bool LooksAlive() const;

  // Runs a text (one statement or several) and consumes all its results;
  // gives the last statement's affected-row count.
  Result<int64_t> Run(std::string_view text);
  // Run in two halves, so that the caller works while the server runs the
  // text. Between them nothing else may use the connection.
  Status Send(std::string_view text);
  Result<int64_t> Collect();
  bool awaiting() const { return loading_ || awaiting_; }
  // Whether Collect (or CollectLoad) would return at once: nothing is in
  // flight, or the server's answer to it has begun to arrive.
  bool Answered() const;
  // Statements from now on run under `canceller` (none when null).
  void SetCanceller(std::shared_ptr<StatementCanceller> canceller) { canceller_ = std::move(canceller); }
  // A LOAD DATA LOCAL INFILE text, its file's bytes given by the caller.
  Result<LoadOutcome> LoadLocal(std::string_view text, std::string_view bytes);
  // LoadLocal on a thread of its own, so that the caller works while the
  // server loads: the server reads the file through the client, which a
  // Send alone would leave unanswered. CollectLoad waits for its outcome;
  // between them nothing else may use the connection.
  Status SendLoad(std::string text, std::string bytes);
  Result<LoadOutcome> CollectLoad();
  // Waits for a load sent and not collected; it stays uncollected.
  void WaitForLoad();
  // Appends `bytes` as a quoted string literal for this connection's charset.
  void AppendQuoted(std::string& out, std::string_view bytes) const;

  // A new server-side prepared statement; the caller closes it.
  Result<MYSQL_STMT*> Prepare(std::string_view text);
  // Executes with one argument per placeholder; gives the affected-row count.
  // Strings go as text when they pass the UTF-8 check, else as binary.
  Result<int64_t> Execute(MYSQL_STMT* stmt, const std::vector<Value>& args);
  // Strings typed by the caller; with `pieceBytes` above 0 they are sent
  // ahead in pieces of at most that size.
  Result<int64_t> Execute(MYSQL_STMT* stmt, const std::vector<TypedArgument>& args, size_t pieceBytes);
  // Sends one string argument of `stmt` ahead of its execution, piece by piece.
  Status SendInPieces(MYSQL_STMT* stmt, unsigned param, std::string_view bytes, size_t pieceBytes);
  // This connection's prepared statement for `text`, made on first use; null
  // when the server cannot prepare the text (it is then sent as text).
  Result<MYSQL_STMT*> Cached(const std::string& text);
  // Closes every statement Cached made.
  void ClearCache();

 private:
  explicit Connection(MYSQL* mysql) : mysql_(mysql) {}
  // A statement goes to the server: the canceller is told (and may refuse it).
  Status beginStatement();
  // It ended; true when the canceller cut it short.
  bool endStatement();
  // Its failure, as a stop's when it was cut short.
  Error endStatement(Error failure);
  template <typename T>
  Result<T> endStatement(Result<T> done) {
    if (!done.ok()) return endStatement(done.error());
    (void)endStatement();
    return done;
  }
  Result<int64_t> readResults();
  Result<int64_t> executeBound(MYSQL_STMT* stmt, const std::vector<TypedArgument>& args, size_t pieceBytes);
  Result<MYSQL_STMT*> prepareText(std::string_view text);

  MYSQL* mysql_;
  std::shared_ptr<StatementCanceller> canceller_;
  std::optional<uint64_t> ticket_;  // of the statement in flight under the canceller
  bool broken_ = false;
  bool awaiting_ = false;  // sent, results not read
  // SendLoad's thread runs, or its outcome is not collected. Only the
  // owner's thread reads or writes it; the other members are the load
  // thread's until load_ is ready.
  bool loading_ = false;
  std::future<Result<LoadOutcome>> load_;
  std::unordered_map<std::string, MYSQL_STMT*> prepared_;
  std::unordered_set<std::string> unpreparable_;
  LocalData localData_;
};

}  // namespace sql::detail
