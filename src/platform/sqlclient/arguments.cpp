/*
 * Builds the final statement text on the client. One scan finds the offsets of the placeholders,
 * then the text between them is copied and each argument's literal is put in its place, with
 * strings going through the caller's quote function. Offsets refer to the original statement, so a
 * '?' inside an argument is never taken for a placeholder.
 */
#include "platform/sqlclient/arguments.h"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>

#include "platform/common/hex.h"
#include "platform/common/utf8.h"

namespace sql::detail {
namespace {

// Index just past a quoted run that starts at `i` (the opening quote).
size_t SkipQuoted(std::string_view s, size_t i) {
  const char quote = s[i];
  // Within backticks a backslash is an ordinary character; in the other quotes it keeps the next
  // character from closing the run.
  const bool backslashEscapes = quote != '`';
  for (++i; i < s.size(); ++i) {
    if (backslashEscapes && s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        ++i;  // a doubled quote stands for itself
      } else {
        return i + 1;
      }
    }
  }
  // An unclosed quote swallows the rest, so no '?' after it counts.
  return s.size();
}

size_t SkipToLineEnd(std::string_view s, size_t i) {
  size_t end = s.find('\n', i);
  return end == std::string_view::npos ? s.size() : end + 1;
}

bool StartsDashComment(std::string_view s, size_t i) {
  if (s.compare(i, 2, "--") != 0) return false;
  // MySQL needs a space or control character after the dashes: in "5--?" the '?' is still a
  // placeholder.
  return i + 2 >= s.size() || static_cast<unsigned char>(s[i + 2]) <= ' ';
}

template <typename Float>
Status AppendFloat(std::string& out, Float f) {
  // SQL has no literal for NaN or infinity.
  if (!std::isfinite(f)) return Error(fmt::format("sql: cannot send {} as an argument", f));
  // The shortest digits that read back as the same value, at the argument's own precision: a float
  // 0.1 gives 0.1.
  fmt::format_to(std::back_inserter(out), "{}", f);
  return Ok();
}

Status AppendLiteral(std::string& out, const Value& v, const QuoteFn& quote) {
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "NULL";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", x);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return AppendFloat(out, x);
        } else if (platform::validUTF8(x)) {
          quote(out, x);
        } else {
          // Bytes that are not text in the connection's charset go as binary.
          platform::AppendHexLiteral(out, x);
        }
        return Ok();
      },
      v);
}

}  // namespace

std::vector<size_t> FindPlaceholders(std::string_view s) {
  std::vector<size_t> found;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = SkipQuoted(s, i);
    } else if (c == '#' || StartsDashComment(s, i)) {
      i = SkipToLineEnd(s, i);
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      if (c == '?') found.push_back(i);
      ++i;
    }
  }
  return found;
}

Result<std::string> BindArguments(std::string_view sql, const std::vector<Value>& args, const QuoteFn& quote) {
  std::vector<size_t> marks = FindPlaceholders(sql);
  if (marks.size() != args.size()) {
    return Error(fmt::format("sql: expected {} arguments, got {}", marks.size(), args.size()));
  }
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  size_t from = 0;
  for (size_t k = 0; k < marks.size(); ++k) {
    out.append(sql.substr(from, marks[k] - from));
    // A Status converts to true when it holds an error.
    if (Status s = AppendLiteral(out, args[k], quote)) return *s;
    // For "a=? AND b=?" the marks are 2 and 10: "a=" is copied, then from 3 " AND b=", and the
    // tail starts at 11.
    from = marks[k] + 1;
  }
  out.append(sql.substr(from));
  return out;
}

}  // namespace sql::detail
