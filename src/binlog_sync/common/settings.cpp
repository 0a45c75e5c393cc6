/*
 * Builds the connection descriptions for both servers and the replication link from parsed start
 * settings plus a password the caller passes in. The two SQL descriptions share one helper and
 * then differ in their session statements; the secondary also gets a default database.
 */
#include "binlog_sync/common/settings.h"

#include <cstdlib>

#include "binlog_sync/common/session_settings.h"

namespace binlog_sync {

std::optional<std::string> PasswordFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

sql::ConnectionSettings SettingsFor(const ServerAddress& server, std::string password) {
  sql::ConnectionSettings s;
  s.host = server.host;
  s.port = server.port;
  s.user = server.user;
  s.tls = server.tls;
  s.password = std::move(password);
  s.multiStatements = true;
  return s;
}

}  // namespace

sql::ConnectionSettings PrimarySettings(const StartSettings& settings, std::string password) {
  sql::ConnectionSettings s = SettingsFor(settings.primary, std::move(password));
  s.sessionStatements = PrimarySessionStatements();
  return s;
}

// Unlike the primary's, these sessions start in a default database, so unqualified table names
// resolve there.
sql::ConnectionSettings SecondarySettings(const StartSettings& settings, std::string password) {
  sql::ConnectionSettings s = SettingsFor(settings.secondary, std::move(password));
  s.database = settings.secondaryDatabase;
  s.sessionStatements = RowSessionStatements();
  return s;
}

// Filled by position: host, user, password and name are all strings, so reordering BinlogConfig's
// fields would swap them without a compile error.
BinlogConfig BinlogConfigFor(const StartSettings& settings, std::string password) {
  const ServerAddress& p = settings.primary;
  return BinlogConfig{p.host, p.port, p.user, std::move(password), settings.serverId, settings.name, p.tls};
}

// Entries must stay in lower case: the schema list check lowers a name before comparing it.
const std::vector<std::string>& SystemSchemas() {
  static const std::vector<std::string> schemas{"information_schema", "performance_schema", "mysql", "sys"};
  return schemas;
}

}  // namespace binlog_sync
