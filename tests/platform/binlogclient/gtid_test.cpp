// The GTID state's text: what reads, what is refused, and the text it gives back.

#include "platform/binlogclient/gtid.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace binlog {
namespace {

TEST(GtidState, TextReadsBackInDomainOrderAndBadTextIsRefused) {
  struct Case {
    std::string text;
    std::optional<std::string> written;  // nullopt: refused
  };
  const Case cases[] = {
      {"", ""},
      {"0-1-27", "0-1-27"},
      {"7-2-3,0-1-18446744073709551615", "0-1-18446744073709551615,7-2-3"},
      {"4294967295-4294967295-1", "4294967295-4294967295-1"},
      {"0-1-5,0-2-6", std::nullopt},  // a domain twice
      {"0-1", std::nullopt},
      {"0-1-", std::nullopt},
      {"0-1-5,", std::nullopt},
      {"0-1-5 ", std::nullopt},
      {"-1-1-5", std::nullopt},
      {"0-1-5-6", std::nullopt},
      {"0-1-x", std::nullopt},
      {"4294967296-1-1", std::nullopt},
      {"0-1-1'; DROP TABLE t; --", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto state = GtidState::Parse(c.text);
    ASSERT_EQ(state.has_value(), c.written.has_value());
    if (state) {
      EXPECT_EQ(state->Text(), *c.written);
    }
  }
}

}  // namespace
}  // namespace binlog
