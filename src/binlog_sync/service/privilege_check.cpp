/*
 * Compares the privileges a start needs with what SHOW GRANTS reports for the connected account,
 * and names the missing ones together in one error. PrimaryNeeds and SecondaryNeeds build the
 * lists; CheckPrivileges fetches the grant lines, has Grants::Parse turn them into entries of
 * privileges, database pattern and grantee, and asks Grants::Holds about one need at a time. Only
 * global and whole-database grants are kept, so a privilege held on single tables or columns
 * counts as missing.
 */
#include "binlog_sync/service/privilege_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "binlog_sync/common/sql_text.h"

namespace binlog_sync {

using platform::Error;
using platform::Ok;
using platform::Status;

namespace {

// A SHOW GRANTS line as words, `quoted` names and the marks , . * ( ) @.
struct Token {
  std::string text;
  bool quoted = false;
  // A quoted token never equals a keyword or mark, so a database named `ON` or `*` is not taken
  // for syntax.
  bool Is(std::string_view word) const { return !quoted && text == word; }
};

// Splits GRANT SELECT ON `a``b`.* TO `u`@`%` into GRANT, SELECT, ON, a`b, ., *, TO, u, @ and %,
// with a`b, u and % marked as quoted. Backslashes inside quotes are kept, because the pattern
// matching needs them.
std::vector<Token> Tokenize(const std::string& line) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '`' || c == '\'') {
      Token t{"", true};
      for (++i; i < line.size(); ++i) {
        // A doubled quote stands for one quote character and has to be tested before the closing
        // quote, or the name would end too early. A quote left open runs to the end of the line.
        if (line[i] == c && i + 1 < line.size() && line[i + 1] == c) {
          t.text += c;
          ++i;
        } else if (line[i] == c) {
          ++i;
          break;
        } else {
          t.text += line[i];
        }
      }
      tokens.push_back(std::move(t));
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      size_t end = i;
      while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
      tokens.push_back({line.substr(i, end - i)});
      i = end;
    } else {
      tokens.push_back({std::string(1, c)});
      ++i;
    }
  }
  return tokens;
}

// LIKE as the server matches a database grant: % and _ with \ escaping.
bool MatchesPattern(std::string_view name, std::string_view pattern, bool caseless) {
  auto same = [caseless](char a, char b) {
    return caseless ? std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b))
                    : a == b;
  };
  if (pattern.empty()) return name.empty();
  // Tries each possible length for the %, from nothing to the whole rest of the name. This must
  // come before the test for an empty name, since % also matches nothing.
  if (pattern[0] == '%') {
    for (size_t skip = 0; skip <= name.size(); ++skip) {
      if (MatchesPattern(name.substr(skip), pattern.substr(1), caseless)) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (pattern[0] == '_') return MatchesPattern(name.substr(1), pattern.substr(1), caseless);
  // The escaped character is then compared literally: my\_db matches my_db but not myxdb. A lone
  // backslash at the end stands for itself.
  if (pattern[0] == '\\' && pattern.size() > 1) pattern.remove_prefix(1);
  return same(name[0], pattern[0]) && MatchesPattern(name.substr(1), pattern.substr(1), caseless);
}

// Only an unescaped % or _ counts, so my_db is a pattern while my\_db is a name written out.
bool HasWildcard(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') ++i;
    else if (pattern[i] == '%' || pattern[i] == '_') return true;
  }
  return false;
}

std::string Scope(const PrivilegeNeed& need) {
  return need.database ? QuoteIdentifier(*need.database) + ".*" : "*.*";
}

// Keeps each pair of privilege and database once, because the lists passed in may overlap and the
// error would otherwise name a pair twice.
void Add(std::vector<PrivilegeNeed>& needs, const std::string& database,
         std::initializer_list<const char*> privileges) {
  for (const char* p : privileges) {
    PrivilegeNeed need{p, database};
    auto same = [&](const PrivilegeNeed& n) { return n.privilege == need.privilege && n.database == need.database; };
    if (std::none_of(needs.begin(), needs.end(), same)) needs.push_back(std::move(need));
  }
}

}  // namespace

Grants Grants::Parse(const std::vector<std::string>& lines, bool caseless) {
  Grants grants;
  grants.caseless_ = caseless;
  for (const auto& line : lines) {
    auto tokens = Tokenize(line);
    if (tokens.empty() || !tokens[0].Is("GRANT")) continue;
    Entry entry;
    std::string privilege;
    size_t i = 1;
    bool columns = false;  // a column grant gives nothing on whole tables
    for (; i < tokens.size() && !tokens[i].Is("ON"); ++i) {
      const Token& t = tokens[i];
      // Skips the column list whole, so that the comma in SELECT (a, b) does not split the
      // privilege.
      if (t.Is("(")) {
        columns = true;
        while (i < tokens.size() && !tokens[i].Is(")")) ++i;
      } else if (t.Is(",")) {
        if (!columns && !privilege.empty()) entry.privileges.push_back(privilege);
        privilege.clear();
        columns = false;
      } else {
        // Joins the words with single spaces, so REPLICATION and SLAVE become the spelling that
        // the needs use.
        privilege += (privilege.empty() ? "" : " ") + t.text;
      }
    }
    // The last privilege is followed by ON and not by a comma, so it is added here.
    if (!columns && !privilege.empty()) entry.privileges.push_back(privilege);
    // Role grants have no ON; routines and tables are not what is needed.
    if (i + 3 >= tokens.size() || !tokens[i + 2].Is(".")) continue;
    // With ON at index i, a database grant reads name, dot and star at i + 1 to i + 3.
    const Token& db = tokens[i + 1];
    if (!tokens[i + 3].Is("*")) continue;
    if (db.Is("*")) {
      // No pattern marks a global grant, which Holds tests first.
      entry.pattern = std::nullopt;
    } else if (db.quoted) {
      entry.pattern = db.text;
    } else {
      continue;
    }
    for (size_t to = i + 4; to < tokens.size(); ++to) {
      if (!tokens[to].Is("TO")) continue;
      // Stops at the first word that is not part of the account, such as IDENTIFIED. `u`@`%`
      // becomes "u @ % ", a key that is only compared for equality.
      for (size_t g = to + 1; g < tokens.size() && (tokens[g].quoted || tokens[g].Is("@") || tokens[g].Is("PUBLIC"));
           ++g) {
        entry.grantee += tokens[g].text + " ";
      }
      break;
    }
    grants.entries_.push_back(std::move(entry));
  }
  return grants;
}

bool Grants::entryGives(const Entry& entry, const std::string& privilege) const {
  return std::any_of(entry.privileges.begin(), entry.privileges.end(),
                     [&](const std::string& p) { return p == privilege || p == "ALL PRIVILEGES"; });
}

bool Grants::Holds(const PrivilegeNeed& need) const {
  for (const auto& e : entries_) {
    if (!e.pattern && entryGives(e, need.privilege)) return true;
  }
  // A need without a database can be met only by a global grant.
  if (!need.database) return false;
  // The server takes one database grant per grantee: a name written out
  // before the patterns that match it.
  std::vector<std::string> exact;
  for (const auto& e : entries_) {
    if (e.pattern && !HasWildcard(*e.pattern) && MatchesPattern(*need.database, *e.pattern, caseless_)) {
      // The grantee is noted even when this grant lacks the privilege, because it still hides that
      // grantee's patterns. With SELECT on `app\_db` and ALL PRIVILEGES on `app%`, INSERT on
      // app_db is not held.
      exact.push_back(e.grantee);
      if (entryGives(e, need.privilege)) return true;
    }
  }
  for (const auto& e : entries_) {
    // Only patterns of the same grantee are hidden; those of another one, such as PUBLIC, still
    // count.
    if (!e.pattern || !HasWildcard(*e.pattern) || std::count(exact.begin(), exact.end(), e.grantee) > 0) continue;
    if (MatchesPattern(*need.database, *e.pattern, caseless_) && entryGives(e, need.privilege)) return true;
  }
  return false;
}

std::vector<PrivilegeNeed> PrimaryNeeds(const std::vector<std::string>& copied) {
  // Without SHOW DATABASES the listing leaves out, silently, every database
  // the account holds nothing on.
  std::vector<PrivilegeNeed> needs{{"REPLICATION SLAVE", std::nullopt}, {"SHOW DATABASES", std::nullopt}};
  for (const auto& db : copied) Add(needs, db, {"SELECT"});
  return needs;
}

std::vector<PrivilegeNeed> SecondaryNeeds(const std::vector<std::string>& copied, const std::vector<std::string>& streamed,
                                          const std::string& positionDatabase) {
  std::vector<PrivilegeNeed> needs;
  // The copy counts, writes and clears a resumed range; DDL runs in any database.
  for (const auto& db : copied) Add(needs, db, {"SELECT", "INSERT", "DELETE", "CREATE", "DROP", "ALTER", "INDEX"});
  // For a database that is also copied this adds just UPDATE, as Add drops the pairs already
  // listed.
  for (const auto& db : streamed) Add(needs, db, {"SELECT", "INSERT", "UPDATE", "DELETE"});
  Add(needs, positionDatabase, {"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE"});
  return needs;
}

Status CheckPrivileges(sql::Pool& pool, const char* which, const std::vector<PrivilegeNeed>& needs) {
  std::string account;
  int64_t lowerCaseNames = 0;
  if (auto err = pool.QueryRow("SELECT CURRENT_USER(), @@lower_case_table_names", {}, {account, lowerCaseNames})) {
    return err->Wrap(fmt::format("Failed to read the account of {} MariaDB", which));
  }
  const std::string reading = fmt::format("Failed to read the grants of {} on {} MariaDB", account, which);
  auto rows = pool.Query("SHOW GRANTS");
  if (!rows) return rows.error().Wrap(reading);
  std::vector<std::string> lines;
  while (rows->Next()) {
    std::string line;
    if (auto st = rows->Scan({line})) return st->Wrap(reading);
    lines.push_back(std::move(line));
  }
  // Tells a failed read from the end of the rows; without it a shortened list would be reported as
  // missing privileges.
  if (auto st = rows->Err()) return st->Wrap(reading);
  // A nonzero lower_case_table_names means the server compares names without regard to case, so
  // the patterns are matched that way too.
  const Grants grants = Grants::Parse(lines, lowerCaseNames != 0);
  std::string missing;
  // Goes through all needs and does not stop at the first gap, so one failed start shows
  // everything to grant, as in "INSERT on `app`.*, DROP on `app`.*".
  for (const auto& need : needs) {
    if (grants.Holds(need)) continue;
    missing += fmt::format("{}{} on {}", missing.empty() ? "" : ", ", need.privilege, Scope(need));
  }
  if (missing.empty()) return Ok();
  return Error(fmt::format("Account {} on {} MariaDB lacks {}", account, which, missing));
}

}  // namespace binlog_sync
