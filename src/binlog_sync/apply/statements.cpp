#include "binlog_sync/apply/statements.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/common/hex.h"

namespace binlog_sync {
namespace {

bool IsWordByte(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// The statement's tokens: words (upper-cased), quoted strings (with their
// quotes) and single punctuation bytes. Comments are blanks; the opener and
// closer of an executable comment are blanks too, its content is code. A
// copy reads on from the same place, which is how a token is looked ahead at.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : s_(text) {}

  std::string Next() {
    SkipBlanks();
    raw_.clear();
    if (s_.empty()) return {};
    const unsigned char c = static_cast<unsigned char>(s_.front());
    size_t n = 1;
    if (IsWordByte(c)) {
      while (n < s_.size() && IsWordByte(static_cast<unsigned char>(s_[n]))) ++n;
      raw_ = std::string(s_.substr(0, n));
      std::string word = raw_;
      for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      s_.remove_prefix(n);
      return word;
    }
    if (c == '\'' || c == '"' || c == '`') {
      while (n < s_.size()) {
        if (s_[n] == '\\' && c != '`') {
          n += 2;
        } else if (s_[n] == static_cast<char>(c)) {
          if (n + 1 < s_.size() && s_[n + 1] == static_cast<char>(c)) {
            n += 2;
          } else {
            ++n;
            break;
          }
        } else {
          ++n;
        }
      }
      n = std::min(n, s_.size());
    }
    raw_ = std::string(s_.substr(0, n));
    s_.remove_prefix(n);
    return raw_;
  }

  // The last token as written, a word's case kept.
  const std::string& raw() const { return raw_; }

  bool AtEnd() {
    SkipBlanks();
    return s_.empty();
  }

 private:
  void SkipBlanks() {
    for (;;) {
      size_t i = 0;
      while (i < s_.size() && std::isspace(static_cast<unsigned char>(s_[i]))) ++i;
      s_.remove_prefix(i);
      if (s_.starts_with("/*!") || s_.starts_with("/*M!")) {
        s_.remove_prefix(s_.starts_with("/*!") ? 3 : 4);
        while (!s_.empty() && std::isdigit(static_cast<unsigned char>(s_.front()))) s_.remove_prefix(1);
      } else if (s_.starts_with("/*")) {
        size_t end = s_.find("*/", 2);
        s_ = end == std::string_view::npos ? std::string_view{} : s_.substr(end + 2);
      } else if (s_.starts_with("*/")) {
        s_.remove_prefix(2);
      } else if (s_.starts_with("#") ||
                 (s_.starts_with("--") && (s_.size() == 2 || std::isspace(static_cast<unsigned char>(s_[2]))))) {
        size_t end = s_.find('\n');
        s_ = end == std::string_view::npos ? std::string_view{} : s_.substr(end + 1);
      } else {
        return;
      }
    }
  }

  std::string_view s_;
  std::string raw_;
};

StatementClass Account(std::string label) { return {StatementKind::kAccount, std::move(label)}; }
StatementClass Trigger(std::string label) { return {StatementKind::kTrigger, std::move(label)}; }
StatementClass Control() { return {StatementKind::kTransactionControl, {}}; }

// DEFINER = user: 'name'@'host', name@host, CURRENT_USER or CURRENT_USER().
std::string SkipDefiner(Tokens& t) {
  std::string next = t.Next();
  if (next == "=") next = t.Next();
  next = t.Next();  // past the name
  if (next == "(") {
    t.Next();  // ")"
    next = t.Next();
  }
  if (next == "@") {
    t.Next();  // the host
    next = t.Next();
  }
  return next;
}

StatementClass Classify(Tokens& t) {
  const std::string first = t.Next();
  if (first == "COMMIT" || first == "ROLLBACK" || first == "SAVEPOINT" || first == "XA") return Control();
  if (first == "BEGIN") {
    // BEGIN NOT ATOMIC opens a compound statement, not a transaction.
    const std::string next = t.Next();
    if (next.empty() || next == "WORK" || next == ";") return Control();
    return {};
  }
  if (first == "RELEASE") return t.Next() == "SAVEPOINT" ? Control() : StatementClass{};
  if (first == "START") return t.Next() == "TRANSACTION" ? Control() : StatementClass{};
  if (first == "GRANT" || first == "REVOKE") return Account(first);
  if (first == "ALTER" || first == "RENAME") {
    return t.Next() == "USER" ? Account(first + " USER") : StatementClass{};
  }
  if (first == "SET") {
    const std::string second = t.Next();
    if (second == "PASSWORD") return Account("SET PASSWORD");
    if (second == "DEFAULT") return t.Next() == "ROLE" ? Account("SET DEFAULT ROLE") : StatementClass{};
    if (second == "STATEMENT") {
      // SET STATEMENT var = value, ... FOR statement: the statement decides.
      for (std::string word = t.Next(); !word.empty(); word = t.Next()) {
        if (word == "FOR") return Classify(t);
      }
    }
    return {};
  }
  if (first == "CREATE") {
    std::string next = t.Next();
    if (next == "OR") {
      t.Next();  // REPLACE
      next = t.Next();
    }
    if (next == "DEFINER") next = SkipDefiner(t);
    if (next == "USER" || next == "ROLE") return Account("CREATE " + next);
    if (next == "TRIGGER") return Trigger("CREATE TRIGGER");
    return {};
  }
  if (first == "DROP") {
    const std::string next = t.Next();
    if (next == "USER" || next == "ROLE") return Account("DROP " + next);
    if (next == "TRIGGER") return Trigger("DROP TRIGGER");
    return {};
  }
  return {};
}

// The next token as a name: a word as written, or a quoted identifier
// without its quotes.
std::optional<std::string> Identifier(Tokens& t) {
  t.Next();
  const std::string& raw = t.raw();
  if (raw.empty()) return std::nullopt;
  const char quote = raw.front();
  if (quote != '`' && quote != '"') {
    if (!IsWordByte(static_cast<unsigned char>(quote))) return std::nullopt;
    return raw;
  }
  if (raw.size() < 2 || raw.back() != quote) return std::nullopt;
  std::string name;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    name.push_back(raw[i]);
    if (raw[i] == quote) ++i;  // a doubled quote stands for one
  }
  return name;
}

// True, and the token taken, when the next token is `word`.
bool Take(Tokens& t, std::string_view word) {
  Tokens ahead = t;
  if (ahead.Next() != word) return false;
  t = ahead;
  return true;
}

void SkipIfExists(Tokens& t) {
  if (!Take(t, "IF")) return;
  Take(t, "NOT");
  t.Next();  // EXISTS
}

// The databases a statement's names lie in; told only when there is one.
class Targets {
 public:
  explicit Targets(std::string_view defaultDatabase) : default_(defaultDatabase) {}

  void Add(std::optional<std::string> db) {
    if (!db || (db_ && *db_ != *db)) unknown_ = true;
    db_ = std::move(db);
  }
  // [db.]table
  void ReadTable(Tokens& t) {
    std::optional<std::string> first = Identifier(t);
    if (first && Take(t, ".")) {
      Add(Identifier(t) ? first : std::nullopt);
    } else if (first && !default_.empty()) {
      Add(std::string(default_));
    } else {
      Add(std::nullopt);
    }
  }
  std::optional<std::string> Result() const { return unknown_ ? std::nullopt : db_; }

 private:
  std::string_view default_;
  std::optional<std::string> db_;
  bool unknown_ = false;
};

// ALTER TABLE's other names: RENAME [TO | AS] name, and EXCHANGE PARTITION
// ... WITH TABLE name.
void ReadAlterNames(Tokens& t, Targets& out) {
  for (std::string word = t.Next(); !word.empty(); word = t.Next()) {
    if (word == "RENAME") {
      if (Take(t, "COLUMN") || Take(t, "INDEX") || Take(t, "KEY")) continue;
      if (!Take(t, "TO")) Take(t, "AS");
      out.ReadTable(t);
    } else if (word == "TABLE") {
      out.ReadTable(t);
    }
  }
}

// RENAME TABLE a [WAIT n | NOWAIT] TO b [, c TO d] ...
void ReadRenamePairs(Tokens& t, Targets& out) {
  do {
    out.ReadTable(t);
    if (Take(t, "WAIT")) t.Next();
    Take(t, "NOWAIT");
    if (t.Next() != "TO") return out.Add(std::nullopt);
    out.ReadTable(t);
  } while (Take(t, ","));
}

// Words that begin ALTER DATABASE's options when it names no database.
bool IsDatabaseOption(const std::string& word) {
  return word == "DEFAULT" || word == "CHARACTER" || word == "CHARSET" || word == "COLLATE" || word == "COMMENT";
}

// True when the statement is of a kind that names what it changes; its
// names are then in `out`.
bool ReadNamedTargets(Tokens& t, Targets& out) {
  const std::string first = t.Next();
  if (first == "SET") {
    if (t.Next() != "STATEMENT") return false;
    for (std::string word = t.Next(); !word.empty(); word = t.Next()) {
      if (word == "FOR") return ReadNamedTargets(t, out);
    }
    return false;
  }
  if (first == "TRUNCATE") {
    Take(t, "TABLE");
    out.ReadTable(t);
    return true;
  }
  if (first == "RENAME") {
    if (!Take(t, "TABLE") && !Take(t, "TABLES")) return false;
    SkipIfExists(t);
    ReadRenamePairs(t, out);
    return true;
  }
  if (first != "CREATE" && first != "ALTER" && first != "DROP") return false;
  if (first == "CREATE" && Take(t, "OR")) t.Next();  // REPLACE
  std::string next = t.Next();
  while (next == "TEMPORARY" || next == "ONLINE" || next == "OFFLINE" || next == "IGNORE" || next == "UNIQUE" ||
         next == "FULLTEXT" || next == "SPATIAL") {
    next = t.Next();
  }
  if (next == "DATABASE" || next == "SCHEMA") {
    Tokens ahead = t;
    if (first == "ALTER" && (ahead.AtEnd() || IsDatabaseOption(ahead.Next()))) return false;
    SkipIfExists(t);
    out.Add(Identifier(t));
    return true;
  }
  if (next == "INDEX" && first != "ALTER") {
    for (std::string word = t.Next(); !word.empty(); word = t.Next()) {
      if (word == "ON") {
        out.ReadTable(t);
        return true;
      }
    }
    out.Add(std::nullopt);
    return true;
  }
  if (next != "TABLE") return false;
  SkipIfExists(t);
  out.ReadTable(t);
  if (first == "DROP") {
    while (Take(t, ",")) out.ReadTable(t);
  } else if (first == "ALTER") {
    ReadAlterNames(t, out);
  }
  return true;
}

std::optional<std::string> Unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

// X'hex' or a plain 'string' without escapes.
std::optional<std::string> XidPart(Tokens& t) {
  std::string token = t.Next();
  const bool hex = token == "X";
  if (hex) token = t.Next();
  if (token.size() < 2 || token.front() != '\'' || token.back() != '\'') return std::nullopt;
  std::string_view inner = std::string_view(token).substr(1, token.size() - 2);
  if (hex) return Unhex(inner);
  if (inner.find_first_of("'\\") != std::string_view::npos) return std::nullopt;
  return std::string(inner);
}

}  // namespace

StatementClass ClassifyStatement(std::string_view statement) {
  Tokens t(statement);
  return Classify(t);
}

bool isTransactionControl(std::string_view statement) {
  return ClassifyStatement(statement).kind == StatementKind::kTransactionControl;
}

bool IsCommitStatement(std::string_view statement) {
  Tokens t(statement);
  if (t.Next() != "COMMIT") return false;
  for (std::string next = t.Next(); !next.empty(); next = t.Next()) {
    if (next != ";") return false;
  }
  return true;
}

std::optional<std::string> StatementTarget(std::string_view statement, std::string_view defaultDatabase) {
  Tokens t(statement);
  Targets named(defaultDatabase);
  if (ReadNamedTargets(t, named)) return named.Result();
  if (defaultDatabase.empty()) return std::nullopt;
  return std::string(defaultDatabase);
}

std::optional<XaCompletion> ParseXaCompletion(std::string_view statement) {
  Tokens t(statement);
  if (t.Next() != "XA") return std::nullopt;
  XaCompletion done;
  const std::string verb = t.Next();
  if (verb != "COMMIT" && verb != "ROLLBACK") return std::nullopt;
  done.commit = verb == "COMMIT";
  auto gtrid = XidPart(t);
  if (!gtrid) return std::nullopt;
  done.xid.gtrid = std::move(*gtrid);
  done.xid.formatId = 1;  // the default when the statement gives none
  std::string next = t.Next();
  if (next == ",") {
    auto bqual = XidPart(t);
    if (!bqual) return std::nullopt;
    done.xid.bqual = std::move(*bqual);
    next = t.Next();
    if (next == ",") {
      const std::string number = t.Next();
      int32_t id = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
      if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
      done.xid.formatId = id;
      next = t.Next();
    }
  }
  // COMMIT ... ONE PHASE never reaches the binlog as a statement of its own.
  if (!next.empty() && next != ";") return std::nullopt;
  return done;
}

std::string XaIdText(const binlog::XaId& xid) {
  // In the server's own spelling, lower-case digits, as the binlog shows it.
  std::string out;
  platform::AppendHexLiteral(out, xid.gtrid, platform::HexCase::kLower);
  out += ',';
  platform::AppendHexLiteral(out, xid.bqual, platform::HexCase::kLower);
  return out + fmt::format(",{}", xid.formatId);
}

}  // namespace binlog_sync
