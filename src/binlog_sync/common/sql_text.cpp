/*
 * Writes names and strings as SQL tokens by doubling the characters that would end them early.
 */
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
    // The name a`b becomes `a``b`.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

void AppendTextLiteral(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '\'';
  for (char c : text) {
    // Doubling backslashes relies on a session sql_mode without NO_BACKSLASH_ESCAPES.
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += '\'';
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative char values, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace binlog_sync
