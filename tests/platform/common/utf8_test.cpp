/*
 * Checks two functions on UTF-8 byte strings: one judges a whole string, the other measures the
 * single sequence that starts at an offset. Both are run over tables that pair well-formed input
 * with overlong, surrogate and cut-off sequences.
 */
#include "platform/common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

using namespace std::string_literals;

// The boundary rows come in pairs: U+10FFFF passes while the next value up fails, and U+D7FF
// passes while the first surrogate fails. Strings with a zero byte need the s suffix, or they
// would end at that byte.
TEST(ValidUTF8, StructuralCheckOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\0\x01\x7F"s, true},
      {"a\0b"s, true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", true},
      {"\xC0\x80", false},             // overlong
      {"\xC0\xAF", false},
      {"\xE0\x80\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF7\xBF\xBF\xBF", false},
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xED\x9F\xBF", true},          // U+D7FF
      {"\xFF", false},
      {"\xFF\x00"s, false},
      {"\x80", false},                 // continuation as lead
      {"\xBF", false},
      {"\xF8\x80\x80\x80\x80", false},
      {"\xC3", false},                 // runs past the end
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC3\x41", false},             // not a continuation byte
      {"a\xE2\x82\xAC" "b\xE9", false},
  };
  for (const auto& [bytes, valid] : cases) {
    EXPECT_EQ(validUTF8(bytes), valid) << testing::PrintToString(bytes);
  }
}

// A result of 0 means that no whole valid sequence starts at the offset. In "a\xC3\xA9" offset 1
// gives 2, while offset 1 in "\xC3\xA9" lands on the second byte and gives 0.
TEST(Utf8SequenceLength, MeasuresTheSequenceAtAnOffset) {
  struct Case {
    std::string bytes;
    size_t at;
    size_t want;
  };
  const Case cases[] = {
      {"a", 0, 1},
      {"a\xC3\xA9", 1, 2},
      {"\xE2\x82\xAC!", 0, 3},
      {"x\xF0\x9F\x98\x80", 1, 4},
      {"\xC3\xA9", 1, 0},              // inside a sequence
      {"a\xE2\x82", 1, 0},             // cut short
      {"\xED\xA0\x80", 0, 0},          // surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.bytes, c.at), c.want) << testing::PrintToString(c.bytes) << " at " << c.at;
  }
}

}  // namespace
}  // namespace platform
