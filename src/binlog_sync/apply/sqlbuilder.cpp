#include "binlog_sync/apply/sqlbuilder.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "binlog_sync/common/load_data_text.h"
#include "binlog_sync/common/sql_text.h"
#include "platform/common/hex.h"
#include "platform/common/utf8.h"

namespace binlog_sync {
namespace {

using Kind = RowValue::Kind;
using binlog::TextEncoding;

template <typename Int>
void appendInteger(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Shortest digits that read back to `v` as a double; positional notation for
// decimal exponents -4 to 5, exponent notation otherwise. A FLOAT is written
// by the digits of its value widened to double: the server reads the text
// into a double and narrows that to float, which then gives the same float
// back, where the float's own shortest digits can round beyond the type's
// range (3.4028235e+38) or onto a neighbour.
void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Scientific form gives the shortest digits and the exponent directly:
  // "-1.2345e+06".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = sci.substr(ePos + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  if (negative) out += '-';
  int n = static_cast<int>(digits.size());
  if (exp < -4 || exp > 5) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    appendInteger(out, a);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (n <= exp + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, exp + 1);
    out += '.';
    out.append(digits, exp + 1);
  }
}

// The value's default text form; text and byte strings as they stand.
void appendDefaultText(std::string& out, const RowValue& v) {
  switch (v.kind()) {
    case Kind::kNull:
      break;
    case Kind::kSigned:
      appendInteger(out, v.asSigned());
      break;
    case Kind::kUnsigned:
    case Kind::kBits:
      appendInteger(out, v.asUnsigned());
      break;
    case Kind::kFloat:
      appendFloat(out, static_cast<double>(v.asFloat()));
      break;
    case Kind::kDouble:
      appendFloat(out, v.asDouble());
      break;
    case Kind::kText:
    case Kind::kBytes:
      out += v.str();
      break;
  }
}

// Strings whose bytes are not known to be UTF-8 go as hexadecimal literals,
// so that a latin1 or binary column receives them byte for byte; an empty
// string is always ''.
bool needsHex(const RowValue& v) {
  if (v.str().empty()) return false;
  TextEncoding e = v.encoding();
  return e == TextEncoding::kBinary || e == TextEncoding::kOther || !platform::validUTF8(v.str());
}

void appendValue(std::string& out, const RowValue& v) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "NULL";
      return;
    case Kind::kBytes:
    case Kind::kText:
      if (needsHex(v)) platform::AppendHexLiteral(out, v.str());
      else AppendTextLiteral(out, v.str());
      return;
    case Kind::kBits:
      // Unquoted, the server reads a number and stores its bits; quoted, it
      // would store the bytes of the digits.
      appendInteger(out, v.bits());
      return;
    case Kind::kSigned:
    case Kind::kUnsigned:
      if (v.bareNumber()) {
        appendDefaultText(out, v);
        return;
      }
      [[fallthrough]];
    case Kind::kFloat:
    case Kind::kDouble: {
      out += '\'';
      appendDefaultText(out, v);
      out += '\'';
      return;
    }
  }
}

std::string defaultText(const RowValue& v) {
  std::string s;
  appendDefaultText(s, v);
  return s;
}

// "INTO `schema`.`table`" and the like share this prefix.
void appendTableName(std::string& out, std::string_view schema, std::string_view table) {
  AppendQuotedIdentifier(out, schema);
  out += '.';
  AppendQuotedIdentifier(out, table);
}

// Where one value literal stands in a statement text, and what it holds.
struct LiteralSpan {
  size_t begin;  // at the X of X'..' or at the opening quote
  size_t end;    // just past the closing quote
  bool binary;
};

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// The end of the quoted run opening at `open` (' or `), a doubled quote
// character standing for itself; in text literals a backslash escapes the
// next byte, as the builder writes every backslash doubled.
size_t QuotedEnd(std::string_view text, size_t open) {
  const char quote = text[open];
  size_t i = open + 1;
  while (i < text.size()) {
    if (quote == '\'' && text[i] == '\\') {
      i += 2;
    } else if (text[i] == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) i += 2;
      else return i + 1;
    } else {
      ++i;
    }
  }
  return text.size();
}

// Literals of a statement that this builder wrote, in text order.
std::vector<LiteralSpan> FindLiterals(std::string_view text) {
  std::vector<LiteralSpan> spans;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '`') {
      i = QuotedEnd(text, i);
    } else if (c == '\'') {
      bool hex = i > 0 && text[i - 1] == 'X' && (i == 1 || !IsWordChar(text[i - 2]));
      size_t end = QuotedEnd(text, i);
      spans.push_back({hex ? i - 1 : i, end, hex});
      i = end;
    } else {
      ++i;
    }
  }
  return spans;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// The bytes a literal stands for, into `out` (its capacity kept): the
// inverse of appendTextLiteral and appendHexLiteral.
void DecodeLiteral(std::string& out, std::string_view text, const LiteralSpan& span) {
  out.clear();
  if (span.binary) {
    std::string_view digits = text.substr(span.begin + 2, span.end - span.begin - 3);
    out.resize(digits.size() / 2);
    for (size_t k = 0; k + 1 < digits.size(); k += 2) {
      out[k / 2] = static_cast<char>(HexDigitValue(digits[k]) << 4 | HexDigitValue(digits[k + 1]));
    }
    return;
  }
  std::string_view body = text.substr(span.begin + 1, span.end - span.begin - 2);
  out.reserve(body.size());
  for (size_t k = 0; k < body.size(); ++k) {
    if ((body[k] == '\\' || body[k] == '\'') && k + 1 < body.size()) ++k;
    out += body[k];
  }
}

std::string LiteralBytes(std::string_view text, const LiteralSpan& span) {
  std::string out;
  DecodeLiteral(out, text, span);
  return out;
}

const RowValue& valueAt(const RowImage& row, size_t i) {
  static const RowValue kNull;
  return i < row.size() ? row[i] : kNull;
}

}  // namespace

ParameterizedStatement TakeOutLongestLiterals(std::string_view statement, size_t maxText) {
  std::vector<LiteralSpan> spans = FindLiterals(statement);
  std::vector<size_t> longestFirst(spans.size());
  for (size_t k = 0; k < spans.size(); ++k) longestFirst[k] = k;
  std::stable_sort(longestFirst.begin(), longestFirst.end(), [&](size_t a, size_t b) {
    return spans[a].end - spans[a].begin > spans[b].end - spans[b].begin;
  });
  std::vector<bool> takenOut(spans.size(), false);
  size_t length = statement.size();
  for (size_t k : longestFirst) {
    if (length <= maxText) break;
    takenOut[k] = true;
    length -= spans[k].end - spans[k].begin - 1;  // the literal becomes one '?'
  }

  ParameterizedStatement out;
  out.text.reserve(length);
  size_t copied = 0;
  for (size_t k = 0; k < spans.size(); ++k) {
    if (!takenOut[k]) continue;
    out.text.append(statement.substr(copied, spans[k].begin - copied));
    out.text += '?';
    out.arguments.push_back({LiteralBytes(statement, spans[k]), spans[k].binary});
    copied = spans[k].end;
  }
  out.text.append(statement.substr(copied));
  return out;
}

std::string formatValue(const RowValue& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

bool valuesEqual(const RowValue& a, const RowValue& b) {
  if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
  if (a.kind() == Kind::kBytes) return b.kind() == Kind::kBytes && a.str() == b.str();
  if (b.kind() == Kind::kBytes) return false;
  if (a.kind() == Kind::kText && b.kind() == Kind::kText) return a.str() == b.str();
  return defaultText(a) == defaultText(b);
}

std::string SQLBuilder::getColumnName(const TableMap* map, int64_t index) const {
  if (map && index >= 0 && static_cast<uint64_t>(index) < map->columnNames.size()) {
    return QuoteIdentifier(map->columnNames[static_cast<size_t>(index)]);
  }
  std::string out = "`col_";
  appendInteger(out, index);
  out += '`';
  return out;
}

std::string SQLBuilder::BuildInsert(std::string_view schema, std::string_view table, const TableMap* map,
                                    const RowImage& row, const TableShape* shape) const {
  std::string out = BuildInsertHead(schema, table, map, row.size(), shape);
  out += " VALUES ";
  AppendInsertValues(out, row, shape);
  return out;
}

std::string SQLBuilder::BuildInsertHead(std::string_view schema, std::string_view table, const TableMap* map,
                                        size_t columnCount, const TableShape* shape) const {
  std::string out = "INSERT INTO ";
  appendTableName(out, schema, table);
  appendColumnList(out, map, columnCount, shape);
  return out;
}

void SQLBuilder::appendColumnList(std::string& out, const TableMap* map, size_t columnCount,
                                  const TableShape* shape) const {
  bool first = true;
  for (size_t i = 0; i < columnCount; ++i) {
    if (shape && !shape->use(i).written) continue;
    out += first ? " (" : ", ";
    first = false;
    out += getColumnName(map, static_cast<int64_t>(i));
  }
  if (!first) out += ')';
}

std::string SQLBuilder::BuildLoadDataHead(std::string_view schema, std::string_view table, const TableMap* map,
                                          const TableMap& types, size_t columnCount, const TableShape* shape) const {
  if (types.columns.size() < columnCount) return {};
  size_t written = 0;
  for (size_t i = 0; i < columnCount; ++i) {
    if (shape && !shape->use(i).written) continue;
    if (!binlog::ValuesReadAsText(types.columns[i])) return {};
    ++written;
  }
  if (written == 0) return {};
  std::string qualified;
  appendTableName(qualified, schema, table);
  std::string columns;
  appendColumnList(columns, map, columnCount, shape);
  // " (`a`)" without its blank and parentheses.
  return LoadDataStatement(qualified, "binary", std::string_view(columns).substr(2, columns.size() - 3));
}

bool SQLBuilder::AppendLoadDataLine(std::string& out, std::string_view tuple) {
  const size_t start = out.size();
  auto refuse = [&] {
    out.resize(start);
    return false;
  };
  if (tuple.size() < 3 || tuple.front() != '(' || tuple.back() != ')') return refuse();
  std::string bytes;
  for (size_t i = 1;;) {
    if (i >= tuple.size()) return refuse();
    if (tuple.compare(i, 4, "NULL") == 0) {
      AppendLoadDataNull(out);
      i += 4;
    } else {
      const bool hex = tuple[i] == 'X';
      const size_t open = hex ? i + 1 : i;
      if (open >= tuple.size() || tuple[open] != '\'') return refuse();
      const size_t end = QuotedEnd(tuple, open);
      if (end >= tuple.size()) return refuse();
      DecodeLiteral(bytes, tuple, LiteralSpan{i, end, hex});
      AppendLoadDataField(out, bytes);
      i = end;
    }
    if (i >= tuple.size()) return refuse();
    if (tuple[i] == ')' && i + 1 == tuple.size()) break;
    if (tuple.compare(i, 2, ", ") != 0) return refuse();
    i += 2;
    out += '\t';
  }
  out += '\n';
  return true;
}

void SQLBuilder::AppendInsertValues(std::string& out, const RowImage& row, const TableShape* shape) const {
  out += '(';
  bool first = true;
  for (size_t i = 0; i < row.size(); ++i) {
    if (shape && !shape->use(i).written) continue;
    if (!first) out += ", ";
    first = false;
    appendValue(out, row[i]);
  }
  out += ')';
}

void SQLBuilder::appendRowMatch(std::string& out, const TableMap* map, const RowImage& row,
                                const TableShape* shape) const {
  out += " WHERE ";
  if (!shape) {
    out += getColumnName(map, 0);
    out += " = ";
    appendValue(out, valueAt(row, 0));
    return;
  }
  auto appendCondition = [&](size_t i) {
    const RowValue& value = valueAt(row, i);
    out += getColumnName(map, static_cast<int64_t>(i));
    out += shape->use(i).nullable ? " <=> " : " = ";
    // A FLOAT column holds the nearest single-precision value, which equals
    // no double read from its digits; compared as FLOAT it matches exactly.
    if (value.kind() == Kind::kFloat) out += "CAST(";
    appendValue(out, value);
    if (value.kind() == Kind::kFloat) out += " AS FLOAT)";
  };
  bool first = true;
  auto separate = [&] {
    if (!first) out += " AND ";
    first = false;
  };
  if (!shape->key.empty()) {
    for (uint32_t k : shape->key) {
      separate();
      appendCondition(k);
    }
    return;
  }
  for (size_t i = 0; i < row.size(); ++i) {
    if (!shape->use(i).written) continue;
    separate();
    appendCondition(i);
  }
  if (first) out += "1=0";
  out += " LIMIT 1";
}

std::string SQLBuilder::BuildUpdate(std::string_view schema, std::string_view table, const TableMap* map,
                                    const RowImage& before, const RowImage& after, const TableShape* shape) const {
  std::string out = "UPDATE ";
  appendTableName(out, schema, table);
  if (before.empty() || after.empty()) {
    out += " SET id = id";
    return out;
  }
  std::string assignments;
  std::optional<size_t> firstWritten;
  for (size_t i = 0; i < before.size(); ++i) {
    ColumnUse use = shape ? shape->use(i) : ColumnUse{};
    if (!use.written) continue;
    if (!firstWritten) firstWritten = i;
    const RowValue& next = valueAt(after, i);
    if (!use.alwaysSet && valuesEqual(before[i], next)) continue;
    if (!assignments.empty()) assignments += ", ";
    assignments += getColumnName(map, static_cast<int64_t>(i));
    assignments += " = ";
    appendValue(assignments, next);
  }
  out += " SET ";
  if (assignments.empty()) {
    // Nothing changed: a statement that succeeds and changes nothing.
    size_t column = shape && !shape->key.empty() ? shape->key.front() : firstWritten.value_or(0);
    const std::string name = getColumnName(map, static_cast<int64_t>(column));
    out += name;
    out += " = ";
    out += name;
  } else {
    out += assignments;
  }
  appendRowMatch(out, map, before, shape);
  return out;
}

std::string SQLBuilder::BuildDelete(std::string_view schema, std::string_view table, const TableMap* map,
                                    const RowImage& row, const TableShape* shape) const {
  std::string out = "DELETE FROM ";
  appendTableName(out, schema, table);
  if (row.empty()) {
    out += " WHERE 1=0";
    return out;
  }
  appendRowMatch(out, map, row, shape);
  return out;
}

std::string SQLBuilder::BuildMovedRowCleanup(std::string_view schema, std::string_view table, const TableMap* map,
                                             const RowImage& before, const RowImage& after,
                                             const TableShape* shape) const {
  if (!shape || shape->key.empty() || before.empty() || after.empty()) return {};
  bool moved = false;
  for (uint32_t k : shape->key) moved = moved || !valuesEqual(valueAt(before, k), valueAt(after, k));
  if (!moved) return {};
  // With a key, a row match is " WHERE" and its columns, no LIMIT: the
  // subquery's unqualified names are its own table's.
  std::string out = "DELETE FROM ";
  appendTableName(out, schema, table);
  appendRowMatch(out, map, before, shape);
  out += " AND EXISTS (SELECT 1 FROM ";
  appendTableName(out, schema, table);
  appendRowMatch(out, map, after, shape);
  out += ")";
  return out;
}

bool SQLBuilder::CanDeleteByKey(const RowImage& row, const TableShape* shape) {
  // A nullable or FLOAT key column is matched by another form than "=".
  if (!shape || shape->key.empty() || row.empty()) return false;
  for (uint32_t k : shape->key) {
    if (shape->use(k).nullable || k >= row.size()) return false;
    const Kind kind = row[k].kind();
    if (kind == Kind::kFloat || kind == Kind::kNull) return false;
  }
  return true;
}

std::string SQLBuilder::BuildDeleteByKeyHead(std::string_view schema, std::string_view table, const TableMap* map,
                                             const TableShape& shape) const {
  std::string out = "DELETE FROM ";
  appendTableName(out, schema, table);
  out += " WHERE (";
  for (size_t i = 0; i < shape.key.size(); ++i) {
    if (i > 0) out += ", ";
    out += getColumnName(map, static_cast<int64_t>(shape.key[i]));
  }
  out += ") IN ";
  return out;
}

void SQLBuilder::AppendKeyTuple(std::string& out, const RowImage& row, const TableShape& shape) const {
  out += '(';
  for (size_t i = 0; i < shape.key.size(); ++i) {
    if (i > 0) out += ", ";
    appendValue(out, valueAt(row, shape.key[i]));
  }
  out += ')';
}

}  // namespace binlog_sync
