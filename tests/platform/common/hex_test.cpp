/*
 * Checks that bytes turn into hex digits, bare or wrapped as an X'..' literal, in the letter case
 * asked for, with zero bytes and quotes treated like other bytes.
 */
#include "platform/common/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

using namespace std::string_literals;

TEST(Hex, DigitsAndLiteralsInEitherCase) {
  struct Case {
    std::string bytes;
    HexCase digits;
    std::string wantDigits;
  };
  const Case cases[] = {
      {"", HexCase::kUpper, ""},
      {"\x00\x0A\xFF'"s, HexCase::kUpper, "000AFF27"},
      {"\x00\x0A\xFF'"s, HexCase::kLower, "000aff27"},
      {"\xAB\xCD\xEF", HexCase::kLower, "abcdef"},
  };
  for (const Case& c : cases) {
    // The leading "<" has to survive, which shows that the function appends and does not
    // overwrite.
    std::string digits = "<";
    AppendHexDigits(digits, c.bytes, c.digits);
    EXPECT_EQ(digits, "<" + c.wantDigits) << c.wantDigits;
    std::string literal = "<";
    AppendHexLiteral(literal, c.bytes, c.digits);
    EXPECT_EQ(literal, "<X'" + c.wantDigits + "'") << c.wantDigits;
  }
}

}  // namespace
}  // namespace platform
