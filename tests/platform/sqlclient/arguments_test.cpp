/*
 * Checks how SQL text with ? placeholders is turned into complete text. FindPlaceholders gives the
 * byte offsets of the real placeholders, and BindArguments puts a literal at each, using a quoting
 * function supplied by the caller for strings.
 */
#include "platform/sqlclient/arguments.h"

#include <gtest/gtest.h>

namespace sql::detail {
namespace {

// Stands in for the connection's escaping, visibly different from it.
void FakeQuote(std::string& out, std::string_view bytes) {
  out += "<";
  out += bytes;
  out += ">";
}

// Offsets count from 0, so "SELECT ?" gives 7. Two dashes open a comment only when a space
// follows, so the ? at 21 after "--no" still counts.
TEST(FindPlaceholders, SkipsQuotesBackticksAndComments) {
  struct Case {
    std::string_view sql;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"SELECT ?", {7}},
      {"SELECT '?', ?", {12}},
      {"SELECT \"?\", ?", {12}},
      {"SELECT `a?b`, ?", {14}},
      {"SELECT 'it''s ?', ?", {18}},
      {"SELECT 'back\\' ?', ?", {19}},
      {"SELECT \"x\"\"?\", ?", {15}},
      {"SELECT ? -- what?\n, ?", {7, 20}},
      {"SELECT ? --no comment?", {7, 21}},
      {"SELECT ? # why?\n, ?", {7, 18}},
      {"SELECT /* ? */ ?", {15}},
      {"SELECT 'unterminated ?", {}},
      {"SELECT /* unterminated ?", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FindPlaceholders(c.sql), c.want) << c.sql;
}

TEST(BindArguments, ReplacesEachPlaceholderByItsLiteral) {
  // The lowest int64 is written as a subtraction because its digits without the sign do not fit
  // the type. The quoted '?' takes no argument, so six values fill six places.
  auto got = BindArguments("INSERT INTO t VALUES (?, ?, ?, ?, ?, '?', ?)",
                           {Value{}, Value{int64_t{-9223372036854775807 - 1}}, Value{uint64_t{18446744073709551615u}},
                            Value{1.5}, Value{std::string("it's")}, Value{0.25f}},
                           FakeQuote);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "INSERT INTO t VALUES (NULL, -9223372036854775808, 18446744073709551615, 1.5, <it's>, '?', 0.25)");
}

TEST(BindArguments, SendsBytesThatAreNotUtf8AsHex) {
  // The explicit length 3 keeps the zero byte and the quote after it. The result carries no angle
  // brackets, so FakeQuote was not used.
  auto got = BindArguments("SELECT ?", {Value{std::string("\xff\x00'", 3)}}, FakeQuote);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "SELECT X'FF0027'");
}

TEST(BindArguments, FailsOnCountMismatchAndNonFiniteNumbers) {
  auto few = BindArguments("SELECT ?, ?", {Value{int64_t{1}}}, FakeQuote);
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().message(), "sql: expected 2 arguments, got 1");
  // The only ? is inside quotes, so no argument is expected and one is too many.
  EXPECT_FALSE(BindArguments("SELECT '?'", {Value{int64_t{1}}}, FakeQuote).ok());
  EXPECT_FALSE(BindArguments("SELECT ?", {Value{1.0 / 0.0}}, FakeQuote).ok());
}

}  // namespace
}  // namespace sql::detail
