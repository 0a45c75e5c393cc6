#include "platform/sqlclient/connection.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <poll.h>

#include <mutex>

namespace sql::detail {
namespace {

constexpr unsigned kConnectTimeoutSeconds = 5;

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Client errors about how a statement was used, not about the link.
bool IsUsageError(unsigned code) {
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

Error MakeError(unsigned code, std::string_view sqlstate, std::string_view message) {
  if (!IsClientErrorCode(code)) return Error(fmt::format("Error {} ({}): {}", code, sqlstate, message));
  if (IsUsageError(code)) return Error(fmt::format("Error {}: {}", code, message));
  return Error(fmt::format("Error {}: {}: {}", code, message, MarkerFor(code)));
}

Error ClosedPoolError() { return Error("sql: database is closed: invalid connection"); }

Result<std::unique_ptr<Connection>> Connection::Open(const ConnectionSettings& s) {
  InitLibraryOnce();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Error("sql: out of memory for a connection");
  std::unique_ptr<Connection> conn(new Connection(m));
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned timeout = kConnectTimeoutSeconds;
  my_bool off = 0;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned long flags = CLIENT_MULTI_RESULTS;
  if (s.multiStatements) flags |= CLIENT_MULTI_STATEMENTS;
  const char* db = s.database.empty() ? nullptr : s.database.c_str();
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), db, s.port, nullptr, flags)) {
    return conn->TakeError();
  }
  for (const std::string& statement : s.sessionStatements) {
    auto done = conn->Run(statement);
    if (!done.ok()) return done.error().Wrap("failed to set up the session");
  }
  return conn;
}

Connection::~Connection() { mysql_close(mysql_); }

Error Connection::TakeError() {
  unsigned code = mysql_errno(mysql_);
  if (code == 0) return Error("sql: unknown client error: invalid connection");
  if (IsClientErrorCode(code) && !IsUsageError(code)) broken_ = true;
  return MakeError(code, mysql_sqlstate(mysql_), mysql_error(mysql_));
}

Error Connection::TakeError(MYSQL_STMT* stmt) {
  unsigned code = mysql_stmt_errno(stmt);
  if (code == 0) return TakeError();
  if (IsClientErrorCode(code) && !IsUsageError(code)) broken_ = true;
  return MakeError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

bool Connection::LooksAlive() const {
  // An idle link has nothing to read: anything readable is the peer's close.
  pollfd p{};
  p.fd = mysql_get_socket(mysql_);
  p.events = POLLIN;
  return p.fd >= 0 && poll(&p, 1, 0) == 0;
}

Result<int64_t> Connection::Run(std::string_view text) {
  if (mysql_real_query(mysql_, text.data(), text.size()) != 0) return TakeError();
  int64_t affected = 0;
  for (;;) {
    if (MYSQL_RES* res = mysql_use_result(mysql_)) {
      mysql_free_result(res);  // reads and drops the rows
    } else if (mysql_field_count(mysql_) != 0) {
      return TakeError();
    }
    if (mysql_errno(mysql_) != 0) return TakeError();
    my_ulonglong n = mysql_affected_rows(mysql_);
    affected = n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(n);
    int next = mysql_next_result(mysql_);
    if (next < 0) return affected;
    if (next > 0) return TakeError();
  }
}

void Connection::AppendQuoted(std::string& out, std::string_view bytes) const {
  size_t at = out.size();
  out.resize(at + 2 * bytes.size() + 3);
  out[at] = '\'';
  unsigned long n = mysql_real_escape_string(mysql_, out.data() + at + 1, bytes.data(), bytes.size());
  out.resize(at + 1 + n);
  out += '\'';
}

}  // namespace sql::detail
