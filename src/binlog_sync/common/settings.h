#pragma once
// The connections to the two servers as the start settings give them, and
// the password variables, shared by every program that talks to both.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binlog_sync/common/start_settings.h"
#include "platform/sqlclient/pool.h"

namespace binlog_sync {

// The primary's replication link.
struct BinlogConfig {
  std::string Host;
  uint16_t Port = 0;
  std::string User;
  std::string Password;
  uint32_t ServerID = 0;
  std::string Name;
  platform::TlsSettings Tls;
};


inline constexpr const char* kPrimaryPasswordVariable = "BINLOG_SYNC_PRIMARY_PASSWORD";
inline constexpr const char* kSecondaryPasswordVariable = "BINLOG_SYNC_SECONDARY_PASSWORD";
inline constexpr int kMaxOpenConnections = 25;
inline constexpr int kMaxIdleConnections = 5;

// The variable's value; nullopt when it is not set (an empty value is an empty password).
std::optional<std::string> PasswordFromEnvironment(const char* variable);

sql::ConnectionSettings PrimarySettings(const StartSettings& settings, std::string password);
sql::ConnectionSettings SecondarySettings(const StartSettings& settings, std::string password);
BinlogConfig BinlogConfigFor(const StartSettings& settings, std::string password);
// Databases the initial copy never copies, in this order.
const std::vector<std::string>& SystemSchemas();

}  // namespace binlog_sync
