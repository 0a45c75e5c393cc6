#pragma once
// Reading one column value of the text protocol into a destination.

#include <mysql.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/sqlclient/pool.h"

namespace sql::detail {

// `value` is empty for SQL NULL. Gives the reason on failure.
std::optional<std::string> Convert(std::optional<std::string_view> value, const MYSQL_FIELD& field, const Dest& dest);

}  // namespace sql::detail
