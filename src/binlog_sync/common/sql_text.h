#pragma once
// The pieces of SQL text every program writes: identifiers and text literals.
// Hex literals and the UTF-8 check are in platform/common: the SQL client needs them too.

#include <string>
#include <string_view>

namespace binlog_sync {

// `name` between backticks, every backtick in it doubled.
std::string QuoteIdentifier(std::string_view name);
void AppendQuotedIdentifier(std::string& out, std::string_view name);
// 'text' with quotes and backslashes doubled.
void AppendTextLiteral(std::string& out, std::string_view text);
// ASCII letters in lower case; the catalogue's names and keywords compare so.
std::string AsciiLower(std::string_view text);

}  // namespace binlog_sync
