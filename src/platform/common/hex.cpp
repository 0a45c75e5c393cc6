/*
 * Turns raw bytes into hex text, bare or wrapped as an SQL literal, appending to whatever the
 * string already holds.
 */
#include "platform/common/hex.h"

namespace platform {

void AppendHexDigits(std::string& out, std::string_view bytes, HexCase digits) {
  const char* kDigits = digits == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.reserve(out.size() + 2 * bytes.size());
  // Unsigned, since a negative char would shift to a negative table index.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
}

void AppendHexLiteral(std::string& out, std::string_view bytes, HexCase digits) {
  out.reserve(out.size() + 2 * bytes.size() + 3);
  out += "X'";
  AppendHexDigits(out, bytes, digits);
  out += '\'';
}

}  // namespace platform
