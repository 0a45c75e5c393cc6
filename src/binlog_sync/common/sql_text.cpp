#include "binlog_sync/common/sql_text.h"

#include <cctype>

namespace binlog_sync {

std::string QuoteIdentifier(std::string_view name) {
  std::string out;
  AppendQuotedIdentifier(out, name);
  return out;
}

void AppendQuotedIdentifier(std::string& out, std::string_view name) {
  out += '`';
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

void AppendTextLiteral(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += '\'';
}

void AppendHexDigits(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.reserve(out.size() + 2 * bytes.size());
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
}

void AppendHexLiteral(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + 2 * bytes.size() + 3);
  out += "X'";
  AppendHexDigits(out, bytes);
  out += '\'';
}

bool validUTF8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    size_t more;
    if (b < 0x80) more = 0;
    else if ((b & 0xE0) == 0xC0) more = 1;
    else if ((b & 0xF0) == 0xE0) more = 2;
    else if ((b & 0xF8) == 0xF0) more = 3;
    else return false;
    if (more > n - i - 1) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace binlog_sync
