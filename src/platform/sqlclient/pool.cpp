/*
 * Lends connections to callers and takes them back, keeping their number within the pool's limits.
 * Each operation takes a Lease, which either reuses an idle connection, opens a new one or waits.
 * Rows, Statement and Session hold the lease in their state, so the connection returns to the pool
 * when they are destroyed, after they have read or closed what they had open on it. A lease also
 * shares ownership of the pool, which therefore outlives the connections it has lent out. The
 * counters and the idle list are shared by all threads under one mutex, which is not held while
 * connecting or running statements.
 */
#include "platform/sqlclient/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/sqlclient/arguments.h"
#include "platform/sqlclient/connection.h"
#include "platform/sqlclient/conversion.h"

namespace sql {

using detail::Connection;

// `mu` guards everything but `settings`, which is const and read without it. `settings` must stay
// declared before `canceller`, whose first value is taken from it.
struct Pool::State {
  explicit State(ConnectionSettings s) : settings(std::move(s)), canceller(settings.canceller) {}
  const ConnectionSettings settings;
  std::shared_ptr<StatementCanceller> canceller;
  mutable std::mutex mu;
  std::condition_variable freed;  // a connection was returned or closed
  std::vector<std::unique_ptr<Connection>> idle;
  int open = 0;  // idle ones and those lent out
  int maxOpen = 25;
  int maxIdle = 5;
  bool closed = false;
  std::optional<uint64_t> maxAllowedPacket;  // the server's, once read
};

namespace detail {

// A connection lent out by a pool; gives it back (or closes it) when destroyed.
struct Lease {
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<Connection> c) : pool(std::move(p)), conn(std::move(c)) {}
  // Moving leaves `conn` null, and GiveBack does nothing for such a lease, so the connection is
  // returned once.
  Lease(Lease&&) noexcept = default;
  // A plain member-wise assignment would destroy the connection held so far without lowering
  // `open`.
  Lease& operator=(Lease&&) = delete;
  ~Lease() { GiveBack(); }

  static Result<Lease> Take(std::shared_ptr<Pool> pool);
  void GiveBack();

  std::shared_ptr<Pool> pool;
  std::unique_ptr<Connection> conn;
  bool discard = false;
};

// Tries the idle connections first, the latest returned before the others, then a free slot, and
// otherwise waits without a time limit. After a wait everything is checked again, as another
// thread may have been quicker or the pool may have closed.
Result<Lease> Lease::Take(std::shared_ptr<Pool> pool) {
  Pool::State& st = *pool->state_;
  std::vector<std::unique_ptr<Connection>> dead;  // closed after the lock is released
  std::unique_lock lock(st.mu);
  for (;;) {
    if (st.closed) return ClosedPoolError();
    while (!st.idle.empty()) {
      std::unique_ptr<Connection> c = std::move(st.idle.back());
      st.idle.pop_back();
      if (c->LooksAlive()) {
        // Set again on each loan, because the pool's canceller may have changed since the last
        // one.
        c->SetCanceller(st.canceller);
        return Lease(std::move(pool), std::move(c));
      }
      --st.open;
      dead.push_back(std::move(c));
    }
    if (st.open < st.maxOpen) {
      // The slot is claimed before the lock is released for the slow connect. With a limit of 25
      // and 24 open, a second caller arriving meanwhile sees 25 and waits.
      ++st.open;
      std::shared_ptr<StatementCanceller> canceller = st.canceller;
      lock.unlock();
      auto made = Connection::Open(st.settings);
      if (made.ok()) {
        made.value()->SetCanceller(std::move(canceller));
        return Lease(std::move(pool), std::move(made).value());
      }
      lock.lock();
      // The claimed slot is given up again, and one waiting thread is woken to try it.
      --st.open;
      st.freed.notify_one();
      return made.error();
    }
    st.freed.wait(lock);
  }
}

void Lease::GiveBack() {
  if (!conn) return;
  // A load still running owns the connection; outside the lock, as it may take long.
  conn->WaitForLoad();
  Pool::State& st = *pool->state_;
  // Declared outside the locked block, so that a connection not kept is closed after the lock is
  // released.
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lock(st.mu);
    // Results still unread or a load not collected would mix with the next borrower's statements,
    // so such a connection is closed. The test on `open` shrinks the pool after its limit was
    // lowered: with 12 open and a new limit of 10, two returned connections are closed before one
    // is kept.
    bool keep = !st.closed && !discard && !conn->broken() && !conn->awaiting() && st.open <= st.maxOpen &&
                static_cast<int>(st.idle.size()) < st.maxIdle;
    if (keep) {
      st.idle.push_back(std::move(conn));
    } else {
      drop = std::move(conn);
      --st.open;
    }
    // Whether the connection was kept or closed, one waiting caller can now go on, with it or with
    // its slot.
    st.freed.notify_one();
  }
}

// Needs the connection because quoting depends on its character set. Without arguments the text
// goes out as it stands, with any question marks in it untouched.
Result<std::string> Bound(Connection& conn, std::string_view sql, const std::vector<Value>& args) {
  if (args.empty()) return std::string(sql);
  return BindArguments(sql, args, [&conn](std::string& out, std::string_view bytes) { conn.AppendQuoted(out, bytes); });
}

Result<int64_t> ExecuteOn(Connection& conn, std::string_view sql, const std::vector<Value>& args) {
  if (args.empty()) return conn.Run(sql);
  auto text = Bound(conn, sql, args);
  if (!text.ok()) return text.error();
  return conn.Run(*text);
}

// Pooled connections keep their default database, so a statement prepared on
// one stays right for it (a session may change it with USE).
Result<int64_t> ExecuteCachedOn(Connection& conn, std::string_view sql, const std::vector<Value>& args) {
  // Only a text with arguments is worth preparing. Cached gives null for one that cannot be
  // prepared, and it then falls through to be sent with its arguments written in as literals.
  if (!args.empty()) {
    auto stmt = conn.Cached(std::string(sql));
    if (!stmt.ok()) return stmt.error();
    if (*stmt) return conn.Execute(*stmt, args);
  }
  return ExecuteOn(conn, sql, args);
}

// Builds the objects whose constructors only this layer may call.
struct Access {
  static Result<Rows> Query(std::optional<Lease> lease, Connection& conn, std::string_view sql,
                            const std::vector<Value>& args);
  static Status QueryRow(Result<Rows> rows, std::initializer_list<Dest> dests);
  static Result<Statement> Prepare(Lease lease, std::string_view sql);
  static Session MakeSession(Lease lease);
};

}  // namespace detail

// ---- Rows ----

struct Rows::State {
  State(std::optional<detail::Lease> l, Connection& c) : lease(std::move(l)), conn(&c) {}
  // The body runs before the members are destroyed, so the remaining results are read off before
  // the lease returns the connection.
  ~State() { Finish(); }

  Status Start(std::string_view text);
  Status ScanRow(const Dest* dests, size_t count) const;
  void Finish();
  // Only the first error is kept; later ones usually follow from it.
  void Keep(Error e) {
    if (!err) err = std::move(e);
  }

  std::optional<detail::Lease> lease;  // set when the rows own their connection
  // Points at the heap object the lease owns, or at a session's connection, so moving the lease
  // does not disturb it.
  Connection* conn;
  MYSQL_RES* res = nullptr;
  MYSQL_FIELD* fields = nullptr;
  unsigned columns = 0;
  MYSQL_ROW row = nullptr;
  unsigned long* lengths = nullptr;
  Status err;
};

Status Rows::State::Start(std::string_view text) {
  MYSQL* m = conn->handle();
  if (mysql_real_query(m, text.data(), text.size()) != 0) return conn->TakeError();
  // Statements before the first one that yields rows only report a count.
  for (;;) {
    // Rows are streamed, not buffered: the connection is busy until Finish has read them all.
    res = mysql_use_result(m);
    if (res) break;
    if (mysql_field_count(m) != 0 || mysql_errno(m) != 0) return conn->TakeError();
    int next = mysql_next_result(m);
    // No statement gave rows. `res` stays null, so Next returns false at once and Err reports
    // nothing.
    if (next < 0) return Ok();
    if (next > 0) return conn->TakeError();
  }
  columns = mysql_num_fields(res);
  fields = mysql_fetch_fields(res);
  return Ok();
}

// May run more than once: Next calls it at the end of the rows and the destructor calls it again,
// when there is nothing left to do.
void Rows::State::Finish() {
  row = nullptr;
  MYSQL* m = conn->handle();
  if (res) {
    mysql_free_result(res);  // reads what is left of the rows
    res = nullptr;
    if (mysql_errno(m) != 0) Keep(conn->TakeError());
  }
  // For "SELECT 1; SELECT 2" the caller sees only the first result. The second is read and dropped
  // here, since the library refuses a new command while results are pending.
  while (!conn->broken() && mysql_more_results(m)) {
    int next = mysql_next_result(m);
    if (next < 0) break;
    if (next > 0) {
      Keep(conn->TakeError());
      break;
    }
    if (MYSQL_RES* more = mysql_use_result(m)) mysql_free_result(more);
  }
}

Status Rows::State::ScanRow(const Dest* dests, size_t count) const {
  if (!row) return Error("sql: Scan called without a current row");
  if (count != columns) {
    return Error(fmt::format("sql: expected {} destination arguments in Scan, not {}", columns, count));
  }
  // Columns are converted from left to right, so when one fails the destinations before it have
  // already been written.
  for (unsigned i = 0; i < columns; ++i) {
    std::optional<std::string_view> value;
    // A null pointer is SQL NULL. The length comes from the library because a value may contain
    // zero bytes.
    if (row[i]) value = std::string_view(row[i], lengths[i]);
    if (auto reason = detail::Convert(value, fields[i], dests[i])) {
      return Error(fmt::format("sql: Scan error on column index {}, name \"{}\": {}", i, fields[i].name, *reason));
    }
  }
  return Ok();
}

Rows::Rows(std::unique_ptr<State> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  State& s = *state_;
  if (!s.res) return false;
  // The library gives null both at the end and on a failure; its error number tells them apart.
  // Callers see false in either case and have to ask Err.
  s.row = mysql_fetch_row(s.res);
  if (s.row) {
    s.lengths = mysql_fetch_lengths(s.res);
    return true;
  }
  if (mysql_errno(s.conn->handle()) != 0) s.Keep(s.conn->TakeError());
  s.Finish();
  return false;
}

Status Rows::Scan(std::initializer_list<Dest> dests) { return state_->ScanRow(dests.begin(), dests.size()); }
Status Rows::Scan(const std::vector<Dest>& dests) { return state_->ScanRow(dests.data(), dests.size()); }

Status Rows::Err() const { return state_->err; }
size_t Rows::ColumnCount() const { return state_->columns; }

// ---- Statement ----

struct Statement::State {
  State(detail::Lease l, MYSQL_STMT* s) : lease(std::move(l)), stmt(s) {}
  // Closed in the body, while the lease still holds the connection the statement belongs to.
  ~State() { mysql_stmt_close(stmt); }
  detail::Lease lease;
  MYSQL_STMT* stmt;
};

Statement::Statement(std::unique_ptr<State> state) : state_(std::move(state)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

Result<int64_t> Statement::Execute(const std::vector<Value>& args) {
  if (!state_) return Error("sql: statement is closed");
  return state_->lease.conn->Execute(state_->stmt, args);
}

// ---- Session ----

struct Session::State {
  explicit State(detail::Lease l) : lease(std::move(l)) {}
  // A connection moved to another database (USE) would take it back to the pool.
  ~State() {
    if (!lease.conn) return;
    lease.conn->WaitForLoad();  // the load's thread uses the connection until then
    // Runs before the lease member is destroyed, so GiveBack already sees the flag.
    if (lease.conn->Schema() != lease.pool->settings().database) lease.discard = true;
  }
  detail::Lease lease;
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

namespace {
Error NoSession() { return Error("sql: session is discarded: invalid connection", platform::ErrorKind::kLostConnection); }
Error Unread() { return Error("sql: the results of a sent text are not read yet"); }
}  // namespace

// The methods that start something on the connection check it here first. Collect and CollectLoad
// look only for the session, since unread results are what they are there for.
Status Session::usable() const {
  if (!state_) return NoSession();
  if (state_->lease.conn->awaiting()) return Unread();
  return Ok();
}

Status Session::Send(std::string_view sql) {
  if (Status s = usable()) return s;
  return state_->lease.conn->Send(sql);
}

// True for a discarded session as well, so that a polling caller goes on to Collect and gets the
// error there.
bool Session::Answered() const { return !state_ || state_->lease.conn->Answered(); }

Result<int64_t> Session::Collect() {
  if (!state_) return NoSession();
  return state_->lease.conn->Collect();
}

Result<int64_t> Session::Execute(std::string_view sql, const std::vector<Value>& args) {
  if (Status s = usable()) return *s;
  return detail::ExecuteOn(*state_->lease.conn, sql, args);
}

Result<int64_t> Session::ExecutePrepared(std::string_view sql, const std::vector<Value>& args) {
  if (Status s = usable()) return *s;
  return detail::ExecuteCachedOn(*state_->lease.conn, sql, args);
}

Result<int64_t> Session::ExecuteInPieces(std::string_view sql, const std::vector<TypedArgument>& args,
                                         size_t pieceBytes) {
  if (Status s = usable()) return *s;
  // Connection::Execute takes 0 to mean that strings are not sent in pieces, so it is turned away
  // here.
  if (pieceBytes == 0) return Error("sql: pieces of 0 bytes");
  detail::Connection& conn = *state_->lease.conn;
  Result<MYSQL_STMT*> stmt = conn.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  Result<int64_t> done = conn.Execute(stmt.value(), args, pieceBytes);
  // Closed whether or not the execution succeeded; this statement is not in the connection's
  // cache, so nothing else would close it.
  mysql_stmt_close(stmt.value());
  return done;
}

Result<Rows> Session::Query(std::string_view sql, const std::vector<Value>& args) {
  if (Status s = usable()) return *s;
  // The rows get no lease and borrow the session's connection, so the session has to outlive them.
  return detail::Access::Query(std::nullopt, *state_->lease.conn, sql, args);
}

Status Session::QueryRow(std::string_view sql, const std::vector<Value>& args, std::initializer_list<Dest> dests) {
  return detail::Access::QueryRow(Query(sql, args), dests);
}

Result<LoadOutcome> Session::LoadLocalData(std::string_view sql, std::string_view bytes) {
  if (Status s = usable()) return *s;
  return state_->lease.conn->LoadLocal(sql, bytes);
}

Status Session::SendLoadLocalData(std::string sql, std::string bytes) {
  if (Status s = usable()) return s;
  return state_->lease.conn->SendLoad(std::move(sql), std::move(bytes));
}

Result<LoadOutcome> Session::CollectLoad() {
  if (!state_) return NoSession();
  return state_->lease.conn->CollectLoad();
}

void Session::ForgetPreparedStatements() {
  if (state_) state_->lease.conn->ClearCache();
}

void Session::Discard() {
  if (!state_) return;
  // The flag must be set before the state is destroyed, as that is when the lease decides between
  // keeping and closing the connection.
  state_->lease.discard = true;
  state_.reset();
}

// ---- Access ----

namespace detail {

Result<Rows> Access::Query(std::optional<Lease> lease, Connection& conn, std::string_view sql,
                           const std::vector<Value>& args) {
  auto text = Bound(conn, sql, args);
  if (!text.ok()) return text.error();
  // The state takes the lease before the text is sent, so that a failed start also reads off what
  // is pending and then returns the connection.
  auto state = std::make_unique<Rows::State>(std::move(lease), conn);
  if (Status s = state->Start(*text)) return *s;
  return Rows(std::move(state));
}

// Takes the first row and ignores any others, which are read off when `rows` is destroyed. A
// failure to fetch is told apart from an empty result through Err.
Status Access::QueryRow(Result<Rows> rows, std::initializer_list<Dest> dests) {
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (Status e = rows->Err()) return e;
    return Error("sql: no rows in result set", platform::ErrorKind::kNoRows);
  }
  return rows->Scan(dests);
}

Result<Statement> Access::Prepare(Lease lease, std::string_view sql) {
  auto stmt = lease.conn->Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  return Statement(std::make_unique<Statement::State>(std::move(lease), *stmt));
}

Session Access::MakeSession(Lease lease) { return Session(std::make_unique<Session::State>(std::move(lease))); }

}  // namespace detail

// ---- Pool ----

Result<std::shared_ptr<Pool>> Pool::Open(ConnectionSettings settings) {
  if (settings.host.empty()) return Error("sql: invalid settings: empty host");
  if (settings.port == 0) return Error("sql: invalid settings: port 0");
  if (settings.user.empty()) return Error("sql: invalid settings: empty user");
  // The pool has to be owned by a shared_ptr from the start, because its methods hand
  // shared_from_this() to the leases.
  return std::shared_ptr<Pool>(new Pool(std::make_unique<State>(std::move(settings))));
}

Pool::Pool(std::unique_ptr<State> state) : state_(std::move(state)) {}
Pool::~Pool() { Close(); }

void Pool::SetLimits(int maxOpen, int maxIdle) {
  // Declared before the lock, and so destroyed after it: the surplus connections are closed with
  // the mutex free.
  std::vector<std::unique_ptr<Connection>> extra;
  std::lock_guard lock(state_->mu);
  State& st = *state_;
  // A limit of 0 or below means none. The idle limit never exceeds the open one: (3, 5) keeps at
  // most 3 idle.
  st.maxOpen = maxOpen > 0 ? maxOpen : std::numeric_limits<int>::max();
  st.maxIdle = std::clamp(maxIdle, 0, st.maxOpen);
  while (static_cast<int>(st.idle.size()) > st.maxIdle) {
    extra.push_back(std::move(st.idle.back()));
    st.idle.pop_back();
    --st.open;
  }
  // A higher limit may let several waiting threads go on, so all are woken.
  st.freed.notify_all();
}

// Connections already lent out keep the canceller they have; the new one applies from the next
// loan on.
void Pool::SetCanceller(std::shared_ptr<StatementCanceller> canceller) {
  std::lock_guard lock(state_->mu);
  state_->canceller = std::move(canceller);
}

Status Pool::Ping() {
  auto lease = detail::Lease::Take(shared_from_this());
  if (!lease.ok()) return lease.error();
  if (mysql_ping(lease->conn->handle()) != 0) return lease->conn->TakeError();
  return Ok();
}

// Idle connections are closed at once, lent ones when they come back. Waiting threads are woken to
// find the pool closed. A second call finds nothing left to close.
void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->open -= static_cast<int>(state_->idle.size());
  idle.swap(state_->idle);
  state_->freed.notify_all();
}

bool Pool::IsClosed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

Result<int64_t> Pool::Execute(std::string_view sql, const std::vector<Value>& args) {
  auto lease = detail::Lease::Take(shared_from_this());
  if (!lease.ok()) return lease.error();
  return detail::ExecuteCachedOn(*lease->conn, sql, args);
}

Result<Rows> Pool::Query(std::string_view sql, const std::vector<Value>& args) {
  auto lease = detail::Lease::Take(shared_from_this());
  if (!lease.ok()) return lease.error();
  // Taken before the lease is moved away; the connection itself stays where it is on the heap.
  Connection& conn = *lease->conn;
  return detail::Access::Query(std::move(lease).value(), conn, sql, args);
}

Status Pool::QueryRow(std::string_view sql, const std::vector<Value>& args, std::initializer_list<Dest> dests) {
  return detail::Access::QueryRow(Query(sql, args), dests);
}

Result<Statement> Pool::Prepare(std::string_view sql) {
  auto lease = detail::Lease::Take(shared_from_this());
  if (!lease.ok()) return lease.error();
  return detail::Access::Prepare(std::move(lease).value(), sql);
}

Result<int64_t> Pool::ExecuteInPieces(std::string_view sql, const std::vector<TypedArgument>& args,
                                      size_t pieceBytes) {
  if (pieceBytes == 0) return Error("sql: pieces of 0 bytes");
  auto statement = Prepare(sql);
  if (!statement.ok()) return statement.error();
  return statement->state_->lease.conn->Execute(statement->state_->stmt, args, pieceBytes);
}

Result<uint64_t> Pool::MaxAllowedPacket() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->maxAllowedPacket) return *state_->maxAllowedPacket;
  }
  std::string text;
  if (Status err = QueryRow("SELECT @@max_allowed_packet", {}, {text})) return err->Wrap("failed to read max_allowed_packet");
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number above 0 that fits: "67108864" passes, while "64M" stops at the
  // M and is turned down.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return Error("sql: unexpected max_allowed_packet \"" + text + "\"");
  }
  std::lock_guard lock(state_->mu);
  state_->maxAllowedPacket = value;
  return value;
}

Result<Session> Pool::Acquire() {
  auto lease = detail::Lease::Take(shared_from_this());
  if (!lease.ok()) return lease.error();
  return detail::Access::MakeSession(std::move(lease).value());
}

const ConnectionSettings& Pool::settings() const { return state_->settings; }

}  // namespace sql
