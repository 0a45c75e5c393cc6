#include "binlog_sync/apply/statement_session.h"

#include <fmt/format.h>

#include <cctype>

#include "binlog_sync/apply/sqlbuilder.h"
#include "binlog_sync/apply/statements.h"

namespace binlog_sync {

using platform::Error;
using platform::Result;
using platform::Status;

// The character set is the connection's own, which the client library asks
// for at connect (utf8mb4), not the server's default: database names in the
// events are utf8.
const std::string_view kRestoreContextStatement =
    "SET @@session.sql_mode = DEFAULT, @@session.foreign_key_checks = DEFAULT, @@session.unique_checks = DEFAULT, "
    "@@session.sql_auto_is_null = DEFAULT, @@session.character_set_client = utf8mb4, "
    "@@session.collation_connection = utf8mb4_general_ci, @@session.collation_server = DEFAULT, "
    "@@session.time_zone = DEFAULT, @@session.lc_time_names = DEFAULT, "
    "@@session.auto_increment_increment = DEFAULT, @@session.auto_increment_offset = DEFAULT, "
    "@@session.timestamp = DEFAULT";

namespace {

constexpr unsigned kUnknownDatabase = 1049;  // ER_BAD_DB_ERROR

// Names the primary accepted as a time zone: "SYSTEM", offsets and zone
// names. Anything else is refused rather than quoted.
bool PlainTimeZone(std::string_view zone) {
  if (zone.empty()) return false;
  for (unsigned char c : zone) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != ':' && c != '/' && c != '_') return false;
  }
  return true;
}

int Flag(uint32_t flags2, uint32_t bit, bool whenSet) { return ((flags2 & bit) != 0) == whenSet ? 1 : 0; }

}  // namespace

Result<std::string> ContextStatement(const binlog::QueryEvent& event) {
  const binlog::QueryContext& c = event.context;
  if (c.statusMalformed) return Error("the event's session context is malformed");
  if (!c.flags2 || !c.sqlMode || !c.clientCollation || !c.connectionCollation || !c.serverCollation) {
    if (c.unknownStatusCode) {
      return Error(fmt::format("the event's session context is unreadable (status variable {})",
                               *c.unknownStatusCode));
    }
    return Error("the event does not carry the primary's session context");
  }
  if (c.timeZone && !PlainTimeZone(*c.timeZone)) return Error("the event's time zone is not a zone name");
  const uint32_t flags2 = *c.flags2;
  // autocommit stays on: transaction control from the binlog is not run, so
  // each statement is its own transaction here.
  std::string set = fmt::format(
      "SET @@session.sql_mode = {}, @@session.foreign_key_checks = {}, @@session.unique_checks = {}, "
      "@@session.sql_auto_is_null = {}, @@session.character_set_client = {}, @@session.collation_connection = {}, "
      "@@session.collation_server = {}, @@session.time_zone = {}, @@session.lc_time_names = {}, "
      "@@session.auto_increment_increment = {}, @@session.auto_increment_offset = {}, @@session.timestamp = {}.{:06}",
      *c.sqlMode, Flag(flags2, binlog::kFlags2NoForeignKeyChecks, false),
      Flag(flags2, binlog::kFlags2RelaxedUniqueChecks, false), Flag(flags2, binlog::kFlags2AutoIsNull, true),
      *c.clientCollation, *c.connectionCollation, *c.serverCollation,
      c.timeZone ? "'" + *c.timeZone + "'" : std::string("DEFAULT"), c.lcTimeNames.value_or(0),
      c.autoIncrementIncrement.value_or(1), c.autoIncrementOffset.value_or(1), event.timestamp,
      c.microseconds.value_or(0));
  if (c.databaseCollation) set += fmt::format(", @@session.collation_database = {}", *c.databaseCollation);
  return set;
}

StatementSession::StatementSession(const sql::ConnectionSettings& secondary) : settings_(secondary) {
  settings_.multiStatements = false;
  // The session's own state is the server's default, which the restore
  // after each statement returns to.
  settings_.sessionStatements.clear();
}

Result<std::shared_ptr<sql::Pool>> StatementSession::pool() {
  if (pool_ && !pool_->IsClosed()) return pool_;
  auto opened = sql::Pool::Open(settings_);
  if (!opened.ok()) return opened.error();
  pool_ = opened.value();
  pool_->SetLimits(1, 1);
  return pool_;
}

void StatementSession::Reset() {
  if (pool_) pool_->Close();
  pool_.reset();
}

Status StatementSession::Run(const binlog::QueryEvent& event) {
  auto context = ContextStatement(event);
  if (!context.ok()) return context.error();
  auto current = pool();
  if (!current.ok()) return current.error();
  auto session = current.value()->Acquire();
  if (!session.ok()) return session.error();
  return runIn(session.value(), context.value(), event);
}

Status StatementSession::runIn(sql::Session& session, const std::string& context, const binlog::QueryEvent& event) {
  const bool otherDatabase = !event.database.empty() && event.database != settings_.database;
  if (otherDatabase) {
    auto used = session.Execute("USE " + QuoteIdentifier(event.database));
    // A statement that names its database itself (CREATE DATABASE, DDL on
    // `db`.`t`) needs no default database, which may be one not kept here.
    const bool namesItsOwn = !used.ok() && used.error().code() == kUnknownDatabase &&
                             StatementTarget(event.statement, {}).has_value();
    if (!used.ok() && !namesItsOwn) return used.error();
  }
  // After USE: the database's collation is the default the context may override.
  if (auto set = session.Execute(context); !set.ok()) {
    session.Discard();
    return set.error().Wrap("failed to set the primary's session context");
  }
  Status result = session.Execute(event.statement).status();
  bool restored = session.Execute(kRestoreContextStatement).ok();
  if (restored && (otherDatabase || event.context.databaseCollation)) {
    restored = !settings_.database.empty() && session.Execute("USE " + QuoteIdentifier(settings_.database)).ok();
  }
  if (!restored) session.Discard();
  return result;
}

}  // namespace binlog_sync
