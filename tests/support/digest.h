#pragma once
// Compares tables of two servers by a digest of their ordered rows.

#include <memory>
#include <string>
#include <vector>

#include "platform/sqlclient/pool.h"

namespace testsupport {

// A digest of every row of schema.table, independent of row order,
// with the row count; "missing" when the table cannot be read.
std::string TableDigest(sql::Pool& pool, const std::string& schema, const std::string& table);
std::vector<std::string> TableNames(sql::Pool& pool, const std::string& schema);

}  // namespace testsupport
