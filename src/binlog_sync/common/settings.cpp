#include "binlog_sync/common/settings.h"

#include <cstdlib>

#include "binlog_sync/common/session_settings.h"

namespace binlog_sync {

std::optional<std::string> PasswordFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

sql::ConnectionSettings PrimarySettings(std::string password) {
  sql::ConnectionSettings s;
  s.host = "127.0.0.1";
  s.port = kPrimaryPort;
  s.user = "root";
  s.password = std::move(password);
  s.multiStatements = true;
  s.sessionStatements = PrimarySessionStatements();
  return s;
}

sql::ConnectionSettings SecondarySettings(std::string password) {
  sql::ConnectionSettings s = PrimarySettings(std::move(password));
  s.port = kSecondaryPort;
  s.database = std::string(kReplicatedSchema);
  s.sessionStatements = RowSessionStatements();
  return s;
}

BinlogConfig BuiltInBinlogConfig(std::string password) {
  return BinlogConfig{"127.0.0.1", kPrimaryPort, "root", std::move(password), 100, "mariadb-primary"};
}

const std::vector<std::string>& SystemSchemas() {
  static const std::vector<std::string> schemas{"information_schema", "performance_schema", "mysql", "sys"};
  return schemas;
}

}  // namespace binlog_sync
