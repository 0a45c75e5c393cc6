/*
 * Sends texts and prepared statements over one client handle and reads their results to the end,
 * so that the connection is ready for the next one. Open connects and sets up the session. A text
 * then passes through Send and Collect, while a prepared statement comes from Prepare or Cached
 * and goes to Execute. Both paths run between beginStatement and endStatement, which hold a ticket
 * of the canceller and turn the failure of a statement cut short into a stop. Library failures
 * become errors in TakeError, where a lost link sets broken_ and so keeps the pool from lending
 * the connection again.
 */
#include "platform/sqlclient/connection.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <poll.h>

#include <chrono>
#include <mutex>
#include <type_traits>

#include "platform/common/connect_options.h"
#include "platform/common/utf8.h"
#include "platform/sqlclient/arguments.h"
#include "platform/sqlclient/canceller.h"

namespace sql::detail {
namespace {

constexpr unsigned kConnectTimeoutSeconds = 5;
constexpr size_t kCachedStatements = 64;  // per connection; the server caps them all

// mysql_library_init must not run in two threads at once, and connections may be opened from
// several, so the first caller does it while the others wait.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Client errors about how a statement was used, not about the link.
bool IsUsageError(unsigned code) {
  // After one of these the link still works, so TakeError leaves the connection usable and
  // MakeError adds no marker.
  switch (code) {
    case CR_NO_PREPARE_STMT:
    case CR_PARAMS_NOT_BOUND:
    case CR_INVALID_PARAMETER_NO:
    case CR_INVALID_BUFFER_USE:
    case CR_UNSUPPORTED_PARAM_TYPE:
    case CR_NO_DATA:
    case CR_NO_STMT_METADATA:
    case CR_NOT_IMPLEMENTED:
    case CR_NEW_STMT_METADATA:
    case CR_BULK_WITHOUT_PARAMETERS:
    case CR_INVALID_PARAMETER:
      return true;
    default:
      return false;
  }
}

// The lower-case text by which callers recognise a lost link.
const char* MarkerFor(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
      return "connection refused";
    case CR_UNKNOWN_HOST:
      return "no such host";
    default:
      return "invalid connection";
  }
}

}  // namespace

bool IsClientErrorCode(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

// A server's 1062 with state 23000 reads "Error 1062 (23000): ...", while the client's 2002 reads
// "Error 2002: ...: connection refused", without the state. The code goes into the error as a
// number too, because IsLostConnection decides by that and not by the kind given here.
Error MakeError(unsigned code, std::string_view sqlstate, std::string_view message) {
  using platform::ErrorKind;
  if (!IsClientErrorCode(code))
    return Error(fmt::format("Error {} ({}): {}", code, sqlstate, message), ErrorKind::kGeneric, code);
  if (IsUsageError(code)) return Error(fmt::format("Error {}: {}", code, message), ErrorKind::kGeneric, code);
  return Error(fmt::format("Error {}: {}: {}", code, message, MarkerFor(code)), ErrorKind::kGeneric, code);
}

// There is no number to go by here, so the kind is what makes IsLostConnection answer true.
Error ClosedPoolError() {
  return Error("sql: database is closed: invalid connection", platform::ErrorKind::kLostConnection);
}

Result<std::unique_ptr<Connection>> Connection::Open(const ConnectionSettings& s) {
  InitLibraryOnce();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Error("sql: out of memory for a connection");
  // From here on `conn` owns the handle, so each early return below closes it.
  std::unique_ptr<Connection> conn(new Connection(m));
  unsigned timeout = kConnectTimeoutSeconds;
  my_bool off = 0;
  // The options only count when set before mysql_real_connect.
  platform::SetConnectOptions(m, s.host, s.tls);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // A silent reconnect would give a new session without the session statements, the prepared
  // statements and the thread id the canceller was told, so a lost link has to show as an error.
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned long flags = CLIENT_MULTI_RESULTS;
  if (s.multiStatements) flags |= CLIENT_MULTI_STATEMENTS;
  if (s.localData) {
    unsigned on = 1;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &on);
    // The library keeps this pointer. It stays good because the Connection lives on the heap and
    // can be neither copied nor moved.
    LocalData::Install(m, &conn->localData_);
  }
  const char* db = s.database.empty() ? nullptr : s.database.c_str();
  const platform::ConnectTarget target = platform::TargetOf(s.host);
  if (!mysql_real_connect(m, target.host, s.user.c_str(), s.password.c_str(), db, s.port, target.socket, flags)) {
    return conn->TakeError();
  }
  if (auto refused = platform::ClearTextRefusal(m, s.tls)) return MakeError(CR_SSL_CONNECTION_ERROR, "HY000", *refused);
  platform::KeepAliveProbes(m, s.host);
  // No canceller is set yet, so these statements take no ticket and a stop does not refuse them.
  for (const std::string& statement : s.sessionStatements) {
    auto done = conn->Run(statement);
    if (!done.ok()) return done.error().Wrap("failed to set up the session");
  }
  return conn;
}

// The order matters: a load's thread uses the handle and the ticket until it is done, so it is
// waited for first. A ticket still held after that belongs to a text sent and never collected. The
// cached statements are closed while the handle they use is still open.
Connection::~Connection() {
  WaitForLoad();
  if (ticket_) canceller_->Abandon(*ticket_);
  ClearCache();
  mysql_close(mysql_);
}

// Pointers that Cached gave out earlier are dead after this. Texts noted as unpreparable get
// another try as well.
void Connection::ClearCache() {
  for (auto& [text, stmt] : prepared_) mysql_stmt_close(stmt);
  prepared_.clear();
  unpreparable_.clear();
}

Error Connection::TakeError() {
  unsigned code = mysql_errno(mysql_);
  if (code == 0) return Error("sql: unknown client error: invalid connection", platform::ErrorKind::kLostConnection);
  if (IsClientErrorCode(code) && !IsUsageError(code)) broken_ = true;
  return MakeError(code, mysql_sqlstate(mysql_), mysql_error(mysql_));
}

// A prepared statement keeps its own error, apart from the handle's; the handle is asked only when
// the statement has none.
Error Connection::TakeError(MYSQL_STMT* stmt) {
  unsigned code = mysql_stmt_errno(stmt);
  if (code == 0) return TakeError();
  if (IsClientErrorCode(code) && !IsUsageError(code)) broken_ = true;
  return MakeError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

// No default database gives an empty string, the same form the settings use for it, so the two can
// be compared.
std::string Connection::Schema() const {
  const char* db = nullptr;
  mariadb_get_infov(mysql_, MARIADB_CONNECTION_SCHEMA, &db);
  return db ? db : "";
}

bool Connection::LooksAlive() const {
  // An idle link has nothing to read: anything readable is the peer's close.
  pollfd p{};
  p.fd = mysql_get_socket(mysql_);
  p.events = POLLIN;
  // With a timeout of 0 poll answers at once. Only 0, nothing to report, counts as alive; a
  // readable socket (1) and a failed poll (-1) both count as dead.
  return p.fd >= 0 && poll(&p, 1, 0) == 0;
}

bool Connection::Answered() const {
  if (loading_) return load_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (!awaiting_) return true;
  pollfd p{};
  p.fd = mysql_get_socket(mysql_);
  p.events = POLLIN;
  // A failed poll is answered too: Collect reports what broke.
  return p.fd < 0 || poll(&p, 1, 0) != 0;
}

Result<int64_t> Connection::Run(std::string_view text) {
  // A Status tests true when it holds an error.
  if (Status sent = Send(text)) return *sent;
  return Collect();
}

// The ticket is taken before anything is sent, so that a refused statement never reaches the
// server. Without a canceller there is nothing to ask, and a ticket already held is kept.
Status Connection::beginStatement() {
  if (!canceller_ || ticket_) return Ok();
  auto ticket = canceller_->Begin(mysql_thread_id(mysql_), mysql_get_socket(mysql_));
  if (!ticket.ok()) return ticket.error();
  ticket_ = ticket.value();
  return Ok();
}

// The ticket is reset here, so End is called once for each.
bool Connection::endStatement() {
  if (!ticket_) return false;
  const bool cut = canceller_->End(*ticket_);
  ticket_.reset();
  return cut;
}

// The number is kept but the kind changes: a KILL QUERY that shows as server error 1317 would
// otherwise count as a lost connection and be run again.
Error Connection::endStatement(Error failure) {
  if (!endStatement()) return failure;
  return Error("stopped: " + failure.message(), platform::ErrorKind::kStopped, failure.code());
}

Status Connection::Send(std::string_view text) {
  if (Status refused = beginStatement()) return refused;
  // When sending fails the ticket ends here, as there will be nothing to collect. Otherwise it
  // stays open until Collect.
  if (mysql_send_query(mysql_, text.data(), text.size()) != 0) return endStatement(TakeError());
  awaiting_ = true;
  return Ok();
}

Result<int64_t> Connection::Collect() {
  if (!awaiting_) return Error("sql: no sent text to collect");
  // Cleared before reading, so that a text whose results failed is not collected a second time.
  awaiting_ = false;
  // The results are read first and the ticket ended afterwards. A statement that succeeded keeps
  // its result even if a cut came late.
  return endStatement(readResults());
}

// Goes through the results one statement at a time. The count is overwritten on each turn: an
// UPDATE of 3 rows followed by a DELETE of 2 gives 2.
Result<int64_t> Connection::readResults() {
  if (mysql_read_query_result(mysql_) != 0) return TakeError();
  int64_t affected = 0;
  for (;;) {
    if (MYSQL_RES* res = mysql_use_result(mysql_)) {
      mysql_free_result(res);  // reads and drops the rows
    } else if (mysql_field_count(mysql_) != 0) {
      return TakeError();
    }
    // Dropping the rows reads them from the network and returns no status, so a failure on the way
    // shows only here.
    if (mysql_errno(mysql_) != 0) return TakeError();
    my_ulonglong n = mysql_affected_rows(mysql_);
    // The library's all-ones value means that there is no count; it becomes 0.
    affected = n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(n);
    // Below 0 there are no more results, 0 means another one is ready, and above 0 the next
    // statement failed.
    int next = mysql_next_result(mysql_);
    if (next < 0) return affected;
    if (next > 0) return TakeError();
  }
}

Result<LoadOutcome> Connection::LoadLocal(std::string_view text, std::string_view bytes) {
  // Only a view is stored, so `bytes` must stay alive until Run returns. Withdrawing afterwards
  // matters when the server never asked for the file: the bytes would otherwise be there for a
  // later statement.
  localData_.Offer(bytes);
  Result<int64_t> done = Run(text);
  localData_.Withdraw();
  if (!done.ok()) return done.error();
  return LoadOutcome{done.value(), mysql_warning_count(mysql_)};
}

Status Connection::SendLoad(std::string text, std::string bytes) {
  if (awaiting()) return Error("sql: the connection has a statement in flight");
  loading_ = true;
  // The lambda owns both strings, since LoadLocal works on views of them. The launch policy must
  // be async: a deferred task would never be ready for Answered, and would run only once somebody
  // waited.
  load_ = std::async(std::launch::async, [this, text = std::move(text), bytes = std::move(bytes)] {
    return LoadLocal(text, bytes);
  });
  return Ok();
}

Result<LoadOutcome> Connection::CollectLoad() {
  if (!loading_) return Error("sql: no load to collect");
  // get() empties the future, so a later WaitForLoad returns at once.
  Result<LoadOutcome> outcome = load_.get();
  loading_ = false;
  return outcome;
}

void Connection::WaitForLoad() {
  if (load_.valid()) load_.wait();
}

void Connection::AppendQuoted(std::string& out, std::string_view bytes) const {
  size_t at = out.size();
  // Room for the worst case: two bytes for each input byte, two quotes and the terminator the
  // library writes. For "it's" appended at 10 the string grows to 21, the escaped text takes 5
  // bytes from 11 on, and the final length is 17.
  out.resize(at + 2 * bytes.size() + 3);
  out[at] = '\'';
  unsigned long n = mysql_real_escape_string(mysql_, out.data() + at + 1, bytes.data(), bytes.size());
  out.resize(at + 1 + n);
  out += '\'';
}

}  // namespace sql::detail

namespace sql::detail {
namespace {

// Points `bind` at `v`; a float is widened into `wide`, which must outlive the bind.
void BindValue(const Value& v, bool binary, MYSQL_BIND& bind, double& wide) {
  // The binds point into the caller's values without copying them, so the values must stay in
  // place until the statement has executed.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          bind.buffer_type = MYSQL_TYPE_NULL;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = const_cast<T*>(&x);
          bind.is_unsigned = std::is_same_v<T, uint64_t>;
        } else if constexpr (std::is_same_v<T, float>) {
          wide = x;
          bind.buffer_type = MYSQL_TYPE_DOUBLE;
          bind.buffer = &wide;
        } else if constexpr (std::is_same_v<T, double>) {
          bind.buffer_type = MYSQL_TYPE_DOUBLE;
          bind.buffer = const_cast<double*>(&x);
        } else {
          // The type tells the server whether the bytes are binary or text in the connection's
          // character set.
          bind.buffer_type = binary ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
          bind.buffer = const_cast<char*>(x.data());
          bind.buffer_length = x.size();
        }
      },
      v);
}

bool GoesInPieces(const Value& v, size_t pieceBytes) {
  const auto* s = std::get_if<std::string>(&v);
  // An empty string has no piece to send, so it goes with the ordinary bind.
  return pieceBytes > 0 && s && !s->empty();
}

}  // namespace

Result<MYSQL_STMT*> Connection::Prepare(std::string_view text) {
  if (Status refused = beginStatement()) return *refused;
  return endStatement(prepareText(text));
}

Result<MYSQL_STMT*> Connection::prepareText(std::string_view text) {
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (!stmt) return TakeError();
  if (mysql_stmt_prepare(stmt, text.data(), text.size()) != 0) {
    // The error is read before the close, which frees it along with the statement.
    Error e = TakeError(stmt);
    mysql_stmt_close(stmt);
    return e;
  }
  return stmt;
}

// The server answers none of these packets; a piece it refuses shows as the
// error of the execution that follows.
Status Connection::SendInPieces(MYSQL_STMT* stmt, unsigned param, std::string_view bytes, size_t pieceBytes) {
  // 10 bytes in pieces of 4 go as 4, 4 and 2. `pieceBytes` must be above 0, or the loop would not
  // advance; executeBound makes sure of it through GoesInPieces.
  for (size_t at = 0; at < bytes.size(); at += pieceBytes) {
    std::string_view piece = bytes.substr(at, pieceBytes);
    if (mysql_stmt_send_long_data(stmt, param, piece.data(), piece.size()) != 0) return TakeError(stmt);
  }
  return Ok();
}

Result<int64_t> Connection::Execute(MYSQL_STMT* stmt, const std::vector<Value>& args) {
  std::vector<TypedArgument> typed;
  typed.reserve(args.size());
  for (const Value& v : args) {
    const auto* s = std::get_if<std::string>(&v);
    typed.push_back({v, s && !platform::validUTF8(*s)});
  }
  return Execute(stmt, typed, 0);
}

Result<int64_t> Connection::Execute(MYSQL_STMT* stmt, const std::vector<TypedArgument>& args, size_t pieceBytes) {
  // A prepared statement exists only in the session that made it, so it cannot run once that
  // session is lost.
  if (broken_) {
    return Error("sql: the statement's connection is broken: invalid connection", platform::ErrorKind::kLostConnection);
  }
  if (Status refused = beginStatement()) return *refused;
  return endStatement(executeBound(stmt, args, pieceBytes));
}

Result<int64_t> Connection::executeBound(MYSQL_STMT* stmt, const std::vector<TypedArgument>& args,
                                         size_t pieceBytes) {
  unsigned long expected = mysql_stmt_param_count(stmt);
  // mysql_stmt_bind_param is given no count and reads one bind per placeholder, so a shorter array
  // would be read past its end.
  if (args.size() != expected) return Error(fmt::format("sql: expected {} arguments, got {}", expected, args.size()));
  std::vector<MYSQL_BIND> binds(args.size());
  // Sized once and never grown, because the binds keep pointers to its elements.
  std::vector<double> widened(args.size());
  for (size_t i = 0; i < args.size(); ++i) BindValue(args[i].value, args[i].binary, binds[i], widened[i]);
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data())) return TakeError(stmt);
  // Pieces go after the bind and before the execution; the library then leaves the bound buffer of
  // that parameter out of the execute packet.
  for (size_t i = 0; i < args.size(); ++i) {
    if (!GoesInPieces(args[i].value, pieceBytes)) continue;
    const std::string& bytes = std::get<std::string>(args[i].value);
    if (Status err = SendInPieces(stmt, static_cast<unsigned>(i), bytes, pieceBytes)) return *err;
  }
  if (mysql_stmt_execute(stmt) != 0) return TakeError(stmt);
  int64_t affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
  // Rows are fetched and dropped to free the connection for the next statement. They do not count
  // as affected: a SELECT of 5 rows gives 0.
  if (mysql_stmt_field_count(stmt) > 0) {
    if (mysql_stmt_store_result(stmt) != 0) return TakeError(stmt);
    mysql_stmt_free_result(stmt);
    affected = 0;
  }
  return affected;
}

Result<MYSQL_STMT*> Connection::Cached(const std::string& text) {
  if (auto it = prepared_.find(text); it != prepared_.end()) return it->second;
  if (unpreparable_.count(text)) return static_cast<MYSQL_STMT*>(nullptr);
  // Both sets count towards the limit, and reaching it empties them together: with 60 prepared and
  // 4 unpreparable texts, the next new one starts afresh.
  if (prepared_.size() + unpreparable_.size() >= kCachedStatements) ClearCache();
  auto made = Prepare(text);
  if (made.ok()) {
    prepared_.emplace(text, *made);
    return made;
  }
  // A broken link says nothing about the text, so its error is passed on and the text is not noted
  // as unpreparable.
  if (broken_) return made.error();
  // Several statements in one text, or a kind the server will not prepare.
  unpreparable_.insert(text);
  return static_cast<MYSQL_STMT*>(nullptr);
}

}  // namespace sql::detail
