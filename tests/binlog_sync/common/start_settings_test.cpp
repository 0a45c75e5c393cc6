// The start settings from the environment: defaults, values, and the line
// that refuses each bad value.

#include "binlog_sync/common/start_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

using Env = std::map<std::string, std::string>;

platform::Result<binlog_sync::StartSettings> Parse(const Env& env) {
  return binlog_sync::ParseStartSettings([&](const char* variable) -> std::optional<std::string> {
    auto it = env.find(variable);
    // Returning "" here instead would make every unset variable look empty, and the built-in
    // values would never be reached.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Supplies a path that can be read, since the parser refuses a TLS file it cannot read; the
// content does not matter to these tests. __FILE__ is the path as the compiler was given it, so a
// relative one resolves only from the matching working directory.
std::string ThisFile() { return __FILE__; }

TEST(StartSettings, UnsetVariablesGiveTheBuiltInValues) {
  auto s = Parse({});
  // Fatal, because the next check dereferences the result, which holds no settings after a
  // refusal.
  ASSERT_TRUE(s.ok()) << s.error().message();
  // One line pins all the built-in values it shows. Schemas, position by GTID, metrics and lag
  // bound are absent from it, as the description names them only when they are set.
  EXPECT_EQ(binlog_sync::DescribeStartSettings(*s),
            "Settings: primary root@127.0.0.1:3306 (TLS off), secondary root@127.0.0.1:3307 (TLS off) database "
            "velmora, server id 100, name mariadb-primary");
}

// Each value differs from the built-in one, so a variable that was ignored would show up as its
// default.
TEST(StartSettings, EveryVariableIsRead) {
  const std::string file = ThisFile();
  // The TLS values have to form an accepted combination: verify-identity needs a CA file,
  // certificate and key go together, and the secondary's "required" must come without a CA. Port
  // 65535 and server id 4294967295 (2^32 - 1) are the largest accepted; the refusal test takes the
  // next number up for each.
  auto s = Parse({{"BINLOG_SYNC_PRIMARY_HOST", "db1.example"},
                  {"BINLOG_SYNC_PRIMARY_PORT", "13306"},
                  {"BINLOG_SYNC_PRIMARY_USER", "reader"},
                  {"BINLOG_SYNC_PRIMARY_TLS", "verify-identity"},
                  {"BINLOG_SYNC_PRIMARY_TLS_CA", file},
                  {"BINLOG_SYNC_PRIMARY_TLS_CERT", file},
                  {"BINLOG_SYNC_PRIMARY_TLS_KEY", file},
                  {"BINLOG_SYNC_SECONDARY_HOST", "/run/mysqld/mysqld.sock"},
                  {"BINLOG_SYNC_SECONDARY_PORT", "65535"},
                  {"BINLOG_SYNC_SECONDARY_USER", "writer"},
                  {"BINLOG_SYNC_SECONDARY_DATABASE", "sync_meta"},
                  {"BINLOG_SYNC_SECONDARY_TLS", "required"},
                  {"BINLOG_SYNC_SERVER_ID", "4294967295"},
                  {"BINLOG_SYNC_NAME", "east-1.v2_a"},
                  {"BINLOG_SYNC_SCHEMAS", "shop,Billing_2"},
                  {"BINLOG_SYNC_POSITION", "gtid"},
                  {"BINLOG_SYNC_METRICS_ADDR", "[::1]:9560"},
                  {"BINLOG_SYNC_MAX_LAG_S", "300"}});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->primary.port, 13306);
  // Checked on the field because the description of a socket path leaves the port out.
  EXPECT_EQ(s->secondary.port, 65535);
  // The description names the client certificate but not the key, so the key is checked here.
  EXPECT_EQ(s->primary.tls.key, file);
  // The brackets of "[::1]:9560" only separate the address from the port; the host is kept without
  // them, which is why the line reads ::1:9560.
  EXPECT_EQ(binlog_sync::DescribeStartSettings(*s),
            "Settings: primary reader@db1.example:13306 (TLS verify-identity, CA " + file + ", client certificate " +
                file + "), secondary writer@/run/mysqld/mysqld.sock (TLS required) database sync_meta, server id "
                "4294967295, name east-1.v2_a, schemas shop, Billing_2, position by GTID, metrics on ::1:9560, lag bound "
                "300 s");
  // The second name of the list is used, which shows that the text was split at the comma and its
  // upper-case letter kept.
  EXPECT_TRUE(s->schemas.StreamsRows("Billing_2"));
  // velmora is the secondary's built-in database name, yet once a list is given only the names in
  // it have their rows streamed.
  EXPECT_FALSE(s->schemas.StreamsRows("velmora"));
  // The address is optional and unset by default, so it is tested before being dereferenced.
  ASSERT_TRUE(s->metricsAddress);
  EXPECT_EQ(s->metricsAddress->port, 9560);
}

// Every interface only when written out.
TEST(StartSettings, MetricsAddressesTaken) {
  struct Case {
    std::string value, host;
    uint16_t port;
  };
  // Ports 1 and 65535 are both ends of the accepted range; 0 and 70000 are among the refused
  // values in the next test.
  for (const Case& c : {Case{"127.0.0.1:9560", "127.0.0.1", 9560}, Case{"0.0.0.0:1", "0.0.0.0", 1},
                        Case{"metrics-host.lan:65535", "metrics-host.lan", 65535}}) {
    auto s = Parse({{"BINLOG_SYNC_METRICS_ADDR", c.value}});
    // The value is part of the message because all the cases share one test, and a failure would
    // otherwise not tell which one it was.
    ASSERT_TRUE(s.ok()) << c.value << ": " << s.error().message();
    ASSERT_TRUE(s->metricsAddress) << c.value;
    EXPECT_EQ(s->metricsAddress->host, c.host);
    EXPECT_EQ(s->metricsAddress->port, c.port);
  }
}

// Each row gives the parser an environment that breaks one rule and expects the exact error text,
// so rewording a message in the parser means changing it here too. Variables a row does not set
// keep their built-in values, which is why a CA file given alone is reported against TLS "off".
TEST(StartSettings, BadValuesAreRefusedWithTheVariableAndWhatItTakes) {
  const std::string file = ThisFile();
  const std::string port = "a number from 1 to 65535";
  const std::string name =
      "1 to 64 of the characters A-Z a-z 0-9 _ . -, without \"..\" and not beginning with \".\"";
  const std::string tls = "\"off\", \"required\", \"verify-ca\" or \"verify-identity\"";
  const std::string host = "a host name, an IP address or a socket path beginning with \"/\"";
  const std::string schemas =
      "a comma list of database names of 1 to 64 characters, none repeated and none a system schema";
  // The line is the complete message, not a part of it.
  struct Case {
    Env env;
    std::string line;
  };
  // Builds the common form of a refusal. For example, the port text with value "0" gives:
  // Environment variable BINLOG_SYNC_PRIMARY_PORT must be a number from 1 to 65535, not "0". The
  // value is quoted whole, so a bad list shows as "a,mysql" and not just the name at fault. Most
  // rows about TLS variables that conflict or depend on each other have other wording and are
  // written out in full.
  auto refused = [](const std::string& variable, const std::string& accepts, const std::string& value) {
    return "Environment variable " + variable + " must be " + accepts + ", not \"" + value + "\"";
  };
  // An IPv6 address needs brackets, since its own colons would hide where the port begins:
  // "::1:9560" is refused here, while "[::1]:9560" is taken above.
  const std::string metrics =
      "HOST:PORT with an IP address or host name and a port from 1 to 65535 (0.0.0.0 for every interface)";
  // The upper end is 2^32 - 1. The number must stand alone, so "5s" is refused rather than read as
  // 5.
  const std::string lag = "a number from 1 to 4294967295";
  // Letter case matters for the fixed words, so "GTID" and "Verify-CA" are refused, but system
  // schemas are recognized in any case, as "Information_Schema" shows. Lists are not trimmed or
  // tidied: a space after the comma, an empty name or a trailing comma refuses the whole value.
  // Length limits are tested one past the end, with 65 characters where 64 are allowed.
  const Case cases[] = {
      {{{"BINLOG_SYNC_METRICS_ADDR", ":9560"}}, refused("BINLOG_SYNC_METRICS_ADDR", metrics, ":9560")},
      {{{"BINLOG_SYNC_METRICS_ADDR", "9560"}}, refused("BINLOG_SYNC_METRICS_ADDR", metrics, "9560")},
      {{{"BINLOG_SYNC_METRICS_ADDR", "127.0.0.1:0"}}, refused("BINLOG_SYNC_METRICS_ADDR", metrics, "127.0.0.1:0")},
      {{{"BINLOG_SYNC_METRICS_ADDR", "127.0.0.1:70000"}},
       refused("BINLOG_SYNC_METRICS_ADDR", metrics, "127.0.0.1:70000")},
      {{{"BINLOG_SYNC_METRICS_ADDR", "a b:1"}}, refused("BINLOG_SYNC_METRICS_ADDR", metrics, "a b:1")},
      {{{"BINLOG_SYNC_METRICS_ADDR", "::1:9560"}}, refused("BINLOG_SYNC_METRICS_ADDR", metrics, "::1:9560")},
      {{{"BINLOG_SYNC_MAX_LAG_S", "0"}}, refused("BINLOG_SYNC_MAX_LAG_S", lag, "0")},
      {{{"BINLOG_SYNC_MAX_LAG_S", "-5"}}, refused("BINLOG_SYNC_MAX_LAG_S", lag, "-5")},
      {{{"BINLOG_SYNC_MAX_LAG_S", "5s"}}, refused("BINLOG_SYNC_MAX_LAG_S", lag, "5s")},
      {{{"BINLOG_SYNC_PRIMARY_PORT", "0"}}, refused("BINLOG_SYNC_PRIMARY_PORT", port, "0")},
      {{{"BINLOG_SYNC_PRIMARY_PORT", "65536"}}, refused("BINLOG_SYNC_PRIMARY_PORT", port, "65536")},
      {{{"BINLOG_SYNC_SECONDARY_PORT", "33o7"}}, refused("BINLOG_SYNC_SECONDARY_PORT", port, "33o7")},
      {{{"BINLOG_SYNC_SECONDARY_PORT", "-1"}}, refused("BINLOG_SYNC_SECONDARY_PORT", port, "-1")},
      {{{"BINLOG_SYNC_PRIMARY_HOST", ""}}, refused("BINLOG_SYNC_PRIMARY_HOST", host, "")},
      {{{"BINLOG_SYNC_SECONDARY_USER", ""}},
       refused("BINLOG_SYNC_SECONDARY_USER", "a user name of at least one character", "")},
      {{{"BINLOG_SYNC_SECONDARY_DATABASE", std::string(65, 'd')}},
       refused("BINLOG_SYNC_SECONDARY_DATABASE", "a database name of 1 to 64 characters", std::string(65, 'd'))},
      {{{"BINLOG_SYNC_SERVER_ID", "0"}}, refused("BINLOG_SYNC_SERVER_ID", "a number from 1 to 4294967295", "0")},
      {{{"BINLOG_SYNC_SERVER_ID", "4294967296"}},
       refused("BINLOG_SYNC_SERVER_ID", "a number from 1 to 4294967295", "4294967296")},
      {{{"BINLOG_SYNC_NAME", "a/b"}}, refused("BINLOG_SYNC_NAME", name, "a/b")},
      {{{"BINLOG_SYNC_NAME", "x..y"}}, refused("BINLOG_SYNC_NAME", name, "x..y")},
      {{{"BINLOG_SYNC_NAME", ".hidden"}}, refused("BINLOG_SYNC_NAME", name, ".hidden")},
      {{{"BINLOG_SYNC_NAME", "east 1"}}, refused("BINLOG_SYNC_NAME", name, "east 1")},
      {{{"BINLOG_SYNC_NAME", ""}}, refused("BINLOG_SYNC_NAME", name, "")},
      {{{"BINLOG_SYNC_SCHEMAS", ""}}, refused("BINLOG_SYNC_SCHEMAS", schemas, "")},
      {{{"BINLOG_SYNC_SCHEMAS", "a,,b"}}, refused("BINLOG_SYNC_SCHEMAS", schemas, "a,,b")},
      {{{"BINLOG_SYNC_SCHEMAS", "a,"}}, refused("BINLOG_SYNC_SCHEMAS", schemas, "a,")},
      {{{"BINLOG_SYNC_SCHEMAS", "a, b"}}, refused("BINLOG_SYNC_SCHEMAS", schemas, "a, b")},
      {{{"BINLOG_SYNC_SCHEMAS", "a,b,a"}}, refused("BINLOG_SYNC_SCHEMAS", schemas, "a,b,a")},
      {{{"BINLOG_SYNC_SCHEMAS", "a,mysql"}}, refused("BINLOG_SYNC_SCHEMAS", schemas, "a,mysql")},
      {{{"BINLOG_SYNC_SCHEMAS", "Information_Schema"}}, refused("BINLOG_SYNC_SCHEMAS", schemas, "Information_Schema")},
      {{{"BINLOG_SYNC_SCHEMAS", "a," + std::string(65, 's')}},
       refused("BINLOG_SYNC_SCHEMAS", schemas, "a," + std::string(65, 's'))},
      {{{"BINLOG_SYNC_POSITION", "GTID"}}, refused("BINLOG_SYNC_POSITION", "\"file\" or \"gtid\"", "GTID")},
      {{{"BINLOG_SYNC_POSITION", ""}}, refused("BINLOG_SYNC_POSITION", "\"file\" or \"gtid\"", "")},
      {{{"BINLOG_SYNC_PRIMARY_TLS", "on"}}, refused("BINLOG_SYNC_PRIMARY_TLS", tls, "on")},
      {{{"BINLOG_SYNC_SECONDARY_TLS", "Verify-CA"}}, refused("BINLOG_SYNC_SECONDARY_TLS", tls, "Verify-CA")},
      {{{"BINLOG_SYNC_PRIMARY_TLS", "verify-ca"}, {"BINLOG_SYNC_PRIMARY_TLS_CA", "/nonexistent/ca.pem"}},
       refused("BINLOG_SYNC_PRIMARY_TLS_CA", "a readable file", "/nonexistent/ca.pem")},
      {{{"BINLOG_SYNC_SECONDARY_TLS", "verify-identity"}},
       "Environment variable BINLOG_SYNC_SECONDARY_TLS_CA must name the CA certificate file when "
       "BINLOG_SYNC_SECONDARY_TLS is \"verify-identity\""},
      {{{"BINLOG_SYNC_PRIMARY_TLS", "required"}, {"BINLOG_SYNC_PRIMARY_TLS_CA", file}},
       "Environment variable BINLOG_SYNC_PRIMARY_TLS_CA is used by BINLOG_SYNC_PRIMARY_TLS \"verify-ca\" or "
       "\"verify-identity\" only, not \"required\""},
      {{{"BINLOG_SYNC_SECONDARY_TLS_CA", file}},
       "Environment variable BINLOG_SYNC_SECONDARY_TLS_CA is used by BINLOG_SYNC_SECONDARY_TLS \"verify-ca\" or "
       "\"verify-identity\" only, not \"off\""},
      {{{"BINLOG_SYNC_PRIMARY_TLS", "required"}, {"BINLOG_SYNC_PRIMARY_TLS_CERT", file}},
       "Environment variables BINLOG_SYNC_PRIMARY_TLS_CERT and BINLOG_SYNC_PRIMARY_TLS_KEY must be set together"},
      {{{"BINLOG_SYNC_PRIMARY_TLS_CERT", file}, {"BINLOG_SYNC_PRIMARY_TLS_KEY", file}},
       "Environment variable BINLOG_SYNC_PRIMARY_TLS_CERT needs BINLOG_SYNC_PRIMARY_TLS other than \"off\""},
  };
  for (const Case& c : cases) {
    // Adds the expected line to any failure below, which identifies the row.
    SCOPED_TRACE(c.line);
    auto s = Parse(c.env);
    // Fatal, because an accepted value has no error to read; the remaining rows are then not run.
    // A wrong message, by contrast, lets the loop go on.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.line);
  }
}

}  // namespace
