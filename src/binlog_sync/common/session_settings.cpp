#include "binlog_sync/common/session_settings.h"

namespace binlog_sync {
namespace {

// Temporal values travel in UTC, so a TIMESTAMP keeps its instant whatever
// zone this process or the servers run in.
constexpr const char* kUtc = "SET SESSION time_zone = '+00:00'";
// Global limits meant for ad hoc queries would cut result sets (and the schema
// hash's column list) short without an error, or stop a statement the
// primary already ran. Each value is in range, so a strict global sql_mode
// cannot reject it.
constexpr const char* kNoRowLimit =
    "SET SESSION sql_select_limit = 18446744073709551615, group_concat_max_len = 1073741824, "
    "max_statement_time = 0";

// Row statements and copied rows carry values the primary already accepted:
// backslashes are escapes in our literals, zero dates and an ENUM's empty
// value are stored as they are, and a key 0 stays 0 instead of drawing the
// next AUTO_INCREMENT value. NO_ENGINE_SUBSTITUTION keeps DDL run on these
// sessions from silently choosing another engine. Set first, so that no global
// mode applies to the settings after it.
constexpr const char* kRowSqlMode = "SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO,NO_ENGINE_SUBSTITUTION'";
// Each statement commits on its own; with global autocommit off nothing would.
constexpr const char* kAutocommit = "SET SESSION autocommit = 1, completion_type = 'NO_CHAIN'";
// The secondary cascades and checks for itself: cascaded rows are not in the binlog.
constexpr const char* kChecksOn = "SET SESSION foreign_key_checks = 1, unique_checks = 1";
constexpr const char* kForeignKeyChecksOff = "SET SESSION foreign_key_checks = 0, unique_checks = 1";

}  // namespace

const std::vector<std::string>& PrimarySessionStatements() {
  static const std::vector<std::string> statements{kUtc, kNoRowLimit};
  return statements;
}

const std::vector<std::string>& RowSessionStatements() {
  static const std::vector<std::string> statements{kRowSqlMode, kUtc, kNoRowLimit, kAutocommit, kChecksOn};
  return statements;
}

const std::vector<std::string>& CopySessionStatements() {
  static const std::vector<std::string> statements{kRowSqlMode, kUtc, kNoRowLimit, kAutocommit,
                                                   kForeignKeyChecksOff};
  return statements;
}

}  // namespace binlog_sync
