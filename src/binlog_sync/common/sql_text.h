#pragma once
// The pieces of SQL text every program writes: identifiers, text and hex
// literals, and the UTF-8 check that decides between the two.

#include <cstddef>
#include <string>
#include <string_view>

namespace binlog_sync {

// `name` between backticks, every backtick in it doubled.
std::string QuoteIdentifier(std::string_view name);
void AppendQuotedIdentifier(std::string& out, std::string_view name);
// 'text' with quotes and backslashes doubled.
void AppendTextLiteral(std::string& out, std::string_view text);
enum class HexCase { kUpper, kLower };
// X'0A1B': the bytes as they are, whatever the connection's character set.
void AppendHexLiteral(std::string& out, std::string_view bytes, HexCase digits = HexCase::kUpper);
// The bytes as hex digits, two per byte, nothing around them.
void AppendHexDigits(std::string& out, std::string_view bytes, HexCase digits = HexCase::kUpper);
// Length of the UTF-8 sequence at bytes[i], or 0 when the bytes there are
// not one (overlong forms, surrogates and code points past U+10FFFF included).
size_t Utf8SequenceLength(std::string_view bytes, size_t i);
bool validUTF8(std::string_view bytes);

}  // namespace binlog_sync
