#pragma once
// Client-side binding of '?' arguments: each placeholder outside quotes,
// backticks and comments is replaced by the literal of its argument.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlclient/pool.h"

namespace sql::detail {

// Appends a string literal holding exactly the given bytes.
using QuoteFn = std::function<void(std::string& out, std::string_view bytes)>;

// Offsets of the '?' placeholders of a statement text.
std::vector<size_t> FindPlaceholders(std::string_view sql);
Result<std::string> BindArguments(std::string_view sql, const std::vector<Value>& args, const QuoteFn& quote);

}  // namespace sql::detail
