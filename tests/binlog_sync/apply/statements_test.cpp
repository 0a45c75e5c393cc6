// What a statement from the binlog is, read from its first words.

#include <gtest/gtest.h>

#include "binlog_sync/apply/statements.h"

namespace binlog_sync {
namespace {

struct ClassCase {
  std::string_view text;
  StatementKind kind;
  // The leading words in upper case, whatever case the text uses. Empty for the kinds that need no
  // name in the log.
  std::string label;
};

// Runs a table of texts through ClassifyStatement and compares kind and label. The wanted kind
// depends on the statement the server would run, not on where the words happen to stand.
TEST(Statements, AccountAndTriggerStatementsAreToldFromTheRest) {
  const auto A = StatementKind::kAccount, T = StatementKind::kTrigger, O = StatementKind::kOther,
             C = StatementKind::kTransactionControl;
  const ClassCase cases[] = {
      {"CREATE USER u@localhost IDENTIFIED BY 'pw'", A, "CREATE USER"},
      {"create or replace user 'u'@'%'", A, "CREATE USER"},
      {"  \n\t/* a note */ CREATE USER IF NOT EXISTS u", A, "CREATE USER"},
      {"-- note\nALTER USER root@localhost IDENTIFIED BY 'new'", A, "ALTER USER"},
      {"# note\nDROP USER IF EXISTS u", A, "DROP USER"},
      {"RENAME USER a TO b", A, "RENAME USER"},
      {"GRANT ALL ON *.* TO u WITH GRANT OPTION", A, "GRANT"},
      {"grant r1 to u", A, "GRANT"},
      {"REVOKE ALL PRIVILEGES, GRANT OPTION FROM u", A, "REVOKE"},
      {"SET PASSWORD FOR u = PASSWORD('x')", A, "SET PASSWORD"},
      {"set password = 'x'", A, "SET PASSWORD"},
      {"CREATE ROLE r1", A, "CREATE ROLE"},
      {"DROP ROLE r1", A, "DROP ROLE"},
      {"SET DEFAULT ROLE r1 FOR u", A, "SET DEFAULT ROLE"},
      {"/*!100000 CREATE USER hidden */", A, "CREATE USER"},
      {"/*!GRANT ALL ON *.* TO hidden*/", A, "GRANT"},
      {"/*M!100100 DROP USER hidden */", A, "DROP USER"},
      {"/* plain */ /*!50000 /* nested note */ GRANT SELECT ON t TO u */", A, "GRANT"},
      {"SET STATEMENT max_statement_time = 10, sql_mode = 'FOR' FOR CREATE USER u", A, "CREATE USER"},
      {"SET STATEMENT max_statement_time = 10 FOR CREATE TABLE t (id INT)", O, ""},
      {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW SET @x = 1", T, "CREATE TRIGGER"},
      {"CREATE DEFINER=`root`@`localhost` TRIGGER tr BEFORE UPDATE ON t FOR EACH ROW SET @x = 1", T,
       "CREATE TRIGGER"},
      {"CREATE DEFINER = 'a b'@'%' TRIGGER tr BEFORE UPDATE ON t FOR EACH ROW SET @x = 1", T, "CREATE TRIGGER"},
      {"CREATE DEFINER=CURRENT_USER() TRIGGER tr AFTER DELETE ON t FOR EACH ROW SET @x = 1", T, "CREATE TRIGGER"},
      {"CREATE OR REPLACE DEFINER=u@h TRIGGER tr AFTER DELETE ON t FOR EACH ROW SET @x = 1", T, "CREATE TRIGGER"},
      {"CREATE /*!50017 DEFINER=`u`@`h`*/ /*!50003 TRIGGER tr AFTER INSERT ON t FOR EACH ROW SET @x = 1 */", T,
       "CREATE TRIGGER"},
      {"DROP TRIGGER IF EXISTS tr", T, "DROP TRIGGER"},
      {"CREATE DEFINER=`root`@`localhost` VIEW v AS SELECT 1", O, ""},
      {"CREATE TABLE users (id INT)", O, ""},
      {"CREATE TABLE user (id INT)", O, ""},
      {"DROP TABLE user", O, ""},
      {"INSERT INTO t VALUES ('CREATE USER x')", O, ""},
      {"/* CREATE USER x */ CREATE TABLE t (id INT)", O, ""},
      {"ALTER TABLE user ADD COLUMN x INT", O, ""},
      {"SET @grant = 1", O, ""},
      {"SET NAMES utf8mb4", O, ""},
      {"GRANTS", O, ""},
      {"XA COMMIT X'01',X'',1", C, ""},
      {"", O, ""},
      {"/*!", O, ""},
  };
  for (const ClassCase& c : cases) {
    StatementClass got = ClassifyStatement(c.text);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.label, c.label) << c.text;
  }
}

TEST(Statements, CommitStatementsEndOnlyATransaction) {
  // A trailing semicolon or comment does not matter. COMMIT AND CHAIN is refused because it also
  // opens a new transaction, and XA COMMIT because it completes a prepared one.
  const std::pair<std::string_view, bool> cases[] = {
      {"COMMIT", true}, {" commit ;", true}, {"COMMIT /* c */", true}, {"/*!COMMIT*/", true},
      {"COMMIT AND CHAIN", false}, {"COMMITTED", false}, {"XA COMMIT 'x'", false}, {"", false},
  };
  for (const auto& [text, commit] : cases) EXPECT_EQ(IsCommitStatement(text), commit) << text;
}

TEST(Statements, CreateDatabaseIsRecognised) {
  // SCHEMA counts as DATABASE, and IF NOT EXISTS or OR REPLACE may stand in between. The table
  // named database_t shows that the word after CREATE is what decides.
  const std::pair<std::string_view, bool> cases[] = {
      {"CREATE DATABASE d", true},         {"create schema if not exists d", true},
      {"CREATE OR REPLACE DATABASE d", true}, {"/*!40000 CREATE DATABASE d */", true},
      {"CREATE TABLE database_t (id INT)", false}, {"DROP DATABASE d", false},
      {"ALTER DATABASE d CHARACTER SET utf8mb4", false}, {"", false},
  };
  for (const auto& [text, creates] : cases) EXPECT_EQ(IsCreateDatabase(text), creates) << text;
}

struct XaCase {
  std::string_view text;
  // Empty when the text is no XA COMMIT or XA ROLLBACK of a prepared transaction, or when its
  // identifier cannot be read.
  std::optional<XaCompletion> want;
};

TEST(Statements, XaCompletionsAndTheirIdentifiers) {
  // The identifier lists the format number first, although the text has it last:
  // X'6731',X'622d71',3 becomes 3, "g1" and "b-q", since 67 31 and 62 2d 71 are those letters in
  // hex. A missing branch part is empty and a missing format number is 1. One hex digit, a digit
  // that is not hex and a number with letters after it are all refused, and so is ONE PHASE, which
  // has no prepared transaction behind it.
  const XaCase cases[] = {
      {"XA COMMIT X'6731',X'622d71',3", XaCompletion{true, {3, "g1", "b-q"}}},
      {"XA ROLLBACK X'7831',X'',1", XaCompletion{false, {1, "x1", ""}}},
      {"xa rollback 'plain'", XaCompletion{false, {1, "plain", ""}}},
      {"XA COMMIT 'a', 'b'", XaCompletion{true, {1, "a", "b"}}},
      {"XA COMMIT X'00ff'", XaCompletion{true, {1, std::string("\x00\xff", 2), ""}}},
      {"XA COMMIT 'x' ONE PHASE", std::nullopt},
      {"XA COMMIT X'0'", std::nullopt},
      {"XA COMMIT X'zz'", std::nullopt},
      {"XA COMMIT 'a', 'b', 1x", std::nullopt},
      {"XA END X'01',X'',1", std::nullopt},
      {"XA PREPARE X'01',X'',1", std::nullopt},
      {"COMMIT", std::nullopt},
      {"XA COMMIT", std::nullopt},
  };
  for (const XaCase& c : cases) {
    auto got = ParseXaCompletion(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // Both sides are empty here, so there is nothing further to compare or to dereference.
    if (!got) continue;
    EXPECT_EQ(got->commit, c.want->commit) << c.text;
    EXPECT_EQ(got->xid, c.want->xid) << c.text;
  }
  // The written form always has all three parts, in lower-case hex, so a zero byte and an empty
  // branch part survive. It is a form that ParseXaCompletion reads above.
  EXPECT_EQ(XaIdText({3, "g1", "b-q"}), "X'6731',X'622d71',3");
  EXPECT_EQ(XaIdText({1, std::string("\x00\xff", 2), ""}), "X'00ff',X'',1");
}

}  // namespace
}  // namespace binlog_sync
