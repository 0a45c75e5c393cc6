#include "binlog_sync/settings.h"

#include <cstdlib>

#include "binlog_sync/handlers.h"

namespace binlog_sync {

std::optional<std::string> PasswordFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {
// Both pools exchange temporal values in UTC, so that a TIMESTAMP keeps its
// instant whatever zone this process or the servers run in.
std::vector<std::string> SessionStatements() { return {"SET time_zone = '+00:00'"}; }
}  // namespace

sql::ConnectionSettings PrimarySettings(std::string password) {
  sql::ConnectionSettings s;
  s.host = "127.0.0.1";
  s.port = kPrimaryPort;
  s.user = "root";
  s.password = std::move(password);
  s.multiStatements = true;
  s.sessionStatements = SessionStatements();
  return s;
}

sql::ConnectionSettings SecondarySettings(std::string password) {
  sql::ConnectionSettings s = PrimarySettings(std::move(password));
  s.port = kSecondaryPort;
  s.database = std::string(kReplicatedSchema);
  return s;
}

BinlogConfig BuiltInBinlogConfig(std::string password) {
  // Filled by position in BinlogConfig's field order.
  return BinlogConfig{"127.0.0.1", kPrimaryPort, "root", std::move(password), 100, "mariadb-primary"};
}

const std::vector<std::string>& SystemSchemas() {
  static const std::vector<std::string> schemas{"information_schema", "performance_schema", "mysql", "sys"};
  return schemas;
}

}  // namespace binlog_sync
