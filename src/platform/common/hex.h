#pragma once
// The one hex writer: binary SQL literals and the \u00XX escapes of log lines.

#include <string>
#include <string_view>

namespace platform {

enum class HexCase { kUpper, kLower };
// The bytes as hex digits, two per byte, nothing around them.
void AppendHexDigits(std::string& out, std::string_view bytes, HexCase digits = HexCase::kUpper);
// X'0A1B': the bytes as they are, whatever the connection's character set.
void AppendHexLiteral(std::string& out, std::string_view bytes, HexCase digits = HexCase::kUpper);

}  // namespace platform
