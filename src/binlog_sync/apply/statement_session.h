#pragma once
// Runs statements from the binlog on the secondary in the session context the
// primary parsed them in: its character set, sql_mode, checks, time zone,
// locale, auto-increment steps and the statement's timestamp. A text runs as
// one statement only: the connection refuses several in one text.

#include <memory>
#include <string>

#include "platform/binlogclient/events.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"

namespace binlog_sync {

// The one SET that gives a session the context of `event`; an error when the
// event does not say how the primary parsed it.
platform::Result<std::string> ContextStatement(const binlog::QueryEvent& event);
// Puts back every variable ContextStatement sets.
extern const std::string_view kRestoreContextStatement;

class StatementSession {
 public:
  // `secondary`: the secondary's settings; its default database is the one
  // the session returns to after each statement.
  explicit StatementSession(const sql::ConnectionSettings& secondary);

  // Sets the context, switches to the event's database, runs the statement
  // once and restores the session. The statement's error is returned as is.
  platform::Status Run(const binlog::QueryEvent& event);
  // Drops the connection; the next Run makes a new one.
  void Reset();

 private:
  platform::Result<std::shared_ptr<sql::Pool>> pool();
  platform::Status runIn(sql::Session& session, const std::string& context, const binlog::QueryEvent& event);

  sql::ConnectionSettings settings_;
  std::shared_ptr<sql::Pool> pool_;
};

}  // namespace binlog_sync
