#pragma once
// A MySQL-protocol client with connection pooling, on MariaDB Connector/C.
// A Pool is one handle, safe for use by many threads; connections are made
// on demand within the limits, and a caller waits while all are busy.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/common/connect_options.h"
#include "platform/common/error.h"

namespace sql {

using platform::Error;
using platform::Result;
using platform::Ok;
using platform::Status;

class StatementCanceller;

struct ConnectionSettings {
  std::string host = "127.0.0.1";  // or a Unix socket path
  uint16_t port = 3306;
  platform::TlsSettings tls;
  std::string user = "root";
  std::string password;
  std::string database;  // empty: no default database
  bool multiStatements = true;
  // Run on every new connection, in order, before it is handed out
  // (for instance "SET time_zone = '+00:00'").
  std::vector<std::string> sessionStatements;
  // When set, ends the statements of these connections that a stop finds
  // running (see canceller.h).
  std::shared_ptr<StatementCanceller> canceller;
  // The connections answer LOAD DATA LOCAL INFILE, with the bytes of
  // Session::LoadLocalData only (never a file).
  bool localData = false;
};

// What a LOAD DATA statement did: rows it wrote, warnings it gave.
struct LoadOutcome {
  int64_t rows = 0;
  unsigned warnings = 0;
};
// The server refuses LOAD DATA LOCAL INFILE as such (local_infile OFF).
bool IsLocalDataRefused(const platform::Error& err);

// An untyped value: what a query yields for an untyped destination and what
// a prepared statement or a '?' argument takes. std::string holds bytes.
using Value = std::variant<std::monostate, int64_t, uint64_t, float, double, std::string>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// An argument whose string is typed by the caller, as a quoted literal (text
// of the connection's character set) or an X'..' literal (binary) would be.
struct TypedArgument {
  Value value;
  bool binary = false;  // for a string only
};

// Where a column of a row is read to.
class Dest {
 public:
  Dest(std::string& text) : kind_(Kind::kText), ptr_(&text) {}  // NOLINT
  Dest(int64_t& number) : kind_(Kind::kInt64), ptr_(&number) {}  // NOLINT
  Dest(uint32_t& number) : kind_(Kind::kUInt32), ptr_(&number) {}  // NOLINT
  Dest(Value& untyped) : kind_(Kind::kUntyped), ptr_(&untyped) {}  // NOLINT

  enum class Kind { kText, kInt64, kUInt32, kUntyped };
  Kind kind() const { return kind_; }
  void* ptr() const { return ptr_; }

 private:
  Kind kind_;
  void* ptr_;
};

class Pool;
namespace detail {
class Connection;
struct Lease;
struct Access;
}  // namespace detail

// Rows of a result, streamed from the server one at a time. Holds its
// connection until destroyed; destroying it releases the result on every path.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row; false after the last row or on an error (see Err).
  bool Next();
  // Reads the current row, one destination per column.
  Status Scan(std::initializer_list<Dest> dests);
  Status Scan(const std::vector<Dest>& dests);
  // After Next returned false: the error that cut the rows short, if any.
  Status Err() const;
  size_t ColumnCount() const;

 private:
  friend class Pool;
  friend struct detail::Access;
  struct State;
  explicit Rows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A server-side prepared statement, bound to one connection of its pool.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Executes with one argument per placeholder; gives the affected-row count.
  Result<int64_t> Execute(const std::vector<Value>& args);

 private:
  friend class Pool;
  friend struct detail::Access;
  struct State;
  explicit Statement(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One connection of a pool held for several statements in a row (a
// transaction, a session variable). Goes back to the pool when destroyed;
// Discard() makes it be closed instead.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  Result<int64_t> Execute(std::string_view sql, const std::vector<Value>& args = {});
  // As Pool::Execute: the text is prepared once on this connection and then
  // only executed, each argument sent as a parameter of its own kind.
  Result<int64_t> ExecutePrepared(std::string_view sql, const std::vector<Value>& args);
  // As Pool::ExecuteInPieces, on this session's connection.
  Result<int64_t> ExecuteInPieces(std::string_view sql, const std::vector<TypedArgument>& args, size_t pieceBytes);
  // Execute in two halves: Send returns once the text is on its way, Collect
  // waits for its results. Any other call in between fails; a session given
  // up with results unread is closed, not pooled.
  Status Send(std::string_view sql);
  Result<int64_t> Collect();
  // Whether Collect or CollectLoad would return at once (nothing in flight
  // included): the caller may work on until then.
  bool Answered() const;
  // The rows must be destroyed before the next call on this session.
  Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {});
  Status QueryRow(std::string_view sql, const std::vector<Value>& args, std::initializer_list<Dest> dests);
  // Runs a LOAD DATA LOCAL INFILE statement whose file holds `bytes`; the
  // pool's settings must allow it (ConnectionSettings::localData).
  Result<LoadOutcome> LoadLocalData(std::string_view sql, std::string_view bytes);
  // LoadLocalData in two halves, as Send and Collect: the statement runs,
  // and its file streams, while the caller works.
  Status SendLoadLocalData(std::string sql, std::string bytes);
  Result<LoadOutcome> CollectLoad();
  // Closes the statements ExecutePrepared kept on this connection (their
  // client-side buffers grow with the placeholders), keeping the connection.
  void ForgetPreparedStatements();
  void Discard();

 private:
  friend class Pool;
  friend struct detail::Access;
  struct State;
  explicit Session(std::unique_ptr<State> state);
  Status usable() const;
  std::unique_ptr<State> state_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Validates the settings; connects nothing.
  static Result<std::shared_ptr<Pool>> Open(ConnectionSettings settings);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Before any call: 25 open, 5 idle. maxOpen <= 0 means no limit; maxIdle
  // is at most maxOpen.
  void SetLimits(int maxOpen, int maxIdle);
  // Puts the statements of every connection lent out from now on under
  // `canceller` (the settings' own at first).
  void SetCanceller(std::shared_ptr<StatementCanceller> canceller);
  Status Ping();
  // Closes idle connections; every later call fails.
  void Close();
  bool IsClosed() const;

  // One or more statements separated by semicolons; the count is the last one's.
  // With arguments, the text is prepared once per connection and then only
  // executed (a text the server cannot prepare gets the arguments bound in).
  Result<int64_t> Execute(std::string_view sql, const std::vector<Value>& args = {});
  Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {});
  // The first row into dests; no row gives an error whose IsNoRows() is true.
  Status QueryRow(std::string_view sql, const std::vector<Value>& args, std::initializer_list<Dest> dests);
  Result<Statement> Prepare(std::string_view sql);
  // Prepares `sql` for this call alone and executes it with one argument per
  // '?'. String arguments reach the server before the execution, in pieces
  // of at most `pieceBytes` bytes, so that no packet has to hold a whole large
  // value (the server still limits each argument to its max_allowed_packet).
  Result<int64_t> ExecuteInPieces(std::string_view sql, const std::vector<TypedArgument>& args, size_t pieceBytes);
  // The server's max_allowed_packet: the largest packet, and so the longest
  // statement text, it accepts. Read once, on first use, for the pool's life.
  Result<uint64_t> MaxAllowedPacket();
  // Takes one connection out of the pool for the caller's own use.
  Result<Session> Acquire();

  const ConnectionSettings& settings() const;

 private:
  struct State;
  explicit Pool(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend struct detail::Lease;
};

}  // namespace sql
