#pragma once
// What a statement from the binlog is, read from its first words: leading
// blanks and comments are passed over, and executable comments (/*! */,
// /*M! */) are read as the code they are.

#include <optional>
#include <string>
#include <string_view>

#include "platform/binlogclient/events.h"

namespace binlog_sync {

enum class StatementKind {
  kOther,               // run on the secondary
  kTransactionControl,  // BEGIN, COMMIT, ROLLBACK, SAVEPOINT, XA ...
  kAccount,             // users, roles, grants, passwords
  kTrigger,             // CREATE TRIGGER, DROP TRIGGER
};

struct StatementClass {
  StatementKind kind = StatementKind::kOther;
  // The kind of statement in words ("CREATE USER"), never its text.
  std::string label;
};

StatementClass ClassifyStatement(std::string_view statement);

// BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE SAVEPOINT, START TRANSACTION
// and XA statements.
bool isTransactionControl(std::string_view statement);
// True for a statement that only ends a transaction ("COMMIT"), which is how
// a transaction on non-transactional tables ends in the binlog.
bool IsCommitStatement(std::string_view statement);

// The database a statement changes: the one named by CREATE, ALTER or DROP
// DATABASE, or by the table names of CREATE, ALTER, DROP, RENAME or TRUNCATE
// TABLE and of CREATE or DROP INDEX (an unqualified name is in
// `defaultDatabase`); for any other statement `defaultDatabase`. Nullopt
// when it cannot be told: no default database, or names in more than one.
std::optional<std::string> StatementTarget(std::string_view statement, std::string_view defaultDatabase);

// XA COMMIT or XA ROLLBACK of a prepared transaction, as the primary writes
// them: XA COMMIT X'gtrid',X'bqual',formatId.
struct XaCompletion {
  bool commit = false;
  binlog::XaId xid;
};
std::optional<XaCompletion> ParseXaCompletion(std::string_view statement);

// The identifier as the primary writes it in statements.
std::string XaIdText(const binlog::XaId& xid);

}  // namespace binlog_sync
