#pragma once
// What the service's accounts must hold, checked at start from SHOW GRANTS,
// so that a narrow account stops the start instead of a copy half-way.

#include <optional>
#include <string>
#include <vector>

#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"

namespace binlog_sync {

// One privilege on all databases (no database) or on one database.
struct PrivilegeNeed {
  std::string privilege;
  std::optional<std::string> database;
};

// What the session's SHOW GRANTS lines give: the account's own grants and
// those of its default role. Table and column grants are left out: the copy
// lists and reads whole databases.
class Grants {
 public:
  // `caseless`: database names compare without case (lower_case_table_names).
  static Grants Parse(const std::vector<std::string>& lines, bool caseless);
  bool Holds(const PrivilegeNeed& need) const;

 private:
  struct Entry {
    std::string grantee;
    std::optional<std::string> pattern;  // none: *.*
    std::vector<std::string> privileges;
  };
  bool entryGives(const Entry& entry, const std::string& privilege) const;
  std::vector<Entry> entries_;
  bool caseless_ = false;
};

// The binlog stream and the copy's reads, over `copied` databases.
std::vector<PrivilegeNeed> PrimaryNeeds(const std::vector<std::string>& copied);
// The copy's writes and the DDL from the binlog on `copied`, the row changes
// of the `streamed` databases, the position tables in `positionDatabase`.
std::vector<PrivilegeNeed> SecondaryNeeds(const std::vector<std::string>& copied, const std::vector<std::string>& streamed,
                                          const std::string& positionDatabase);

// An error naming the account (as CURRENT_USER() gives it) and every need it
// lacks; `which` names the server in it.
platform::Status CheckPrivileges(sql::Pool& pool, const char* which, const std::vector<PrivilegeNeed>& needs);

}  // namespace binlog_sync
