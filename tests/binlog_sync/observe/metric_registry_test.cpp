// The text exposition: label escaping, families and series as Prometheus
// reads them, the bound on label sets.

#include "binlog_sync/observe/metric_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using binlog_sync::observe::EscapeHelp;
using binlog_sync::observe::EscapeLabelValue;
using binlog_sync::observe::MetricRegistry;
using binlog_sync::observe::MetricType;

TEST(MetricRegistry, LabelValuesAndHelpEscaped) {
  struct Case {
    std::string raw, label, help;
  };
  // Label values escape backslash, quote and line feed, while help text leaves quotes alone. The
  // last case combines them: the raw string is a backslash, a quote and a real line feed, so the
  // label has three escapes and the help two. Tabs and UTF-8 bytes pass through both unchanged.
  const Case cases[] = {
      {"plain_table", "plain_table", "plain_table"},
      {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
      {R"(quo"te)", R"(quo\"te)", R"(quo"te)"},
      {"line\nfeed", R"(line\nfeed)", R"(line\nfeed)"},
      {"tab\tand ünïcode", "tab\tand ünïcode", "tab\tand ünïcode"},
      {R"(\"
)", R"(\\\"\n)", R"(\\"\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(EscapeLabelValue(c.raw), c.label);
    EXPECT_EQ(EscapeHelp(c.raw), c.help);
  }
}

TEST(MetricRegistry, WritesFamiliesInTheTextFormat) {
  MetricRegistry r;
  auto rows = r.Register({"t_rows_total", MetricType::kCounter, "Rows.\nApplied.", {"database", "table"}, 3});
  auto lag = r.Register({"t_lag_seconds", MetricType::kGauge, "Lag.", {}, 1});
  auto empty = r.Register({"t_unused", MetricType::kGauge, "Never set.", {"x"}, 1});
  (void)empty;
  // The series with the quote is added first but expected second, so series are not written in
  // insertion order. Families do keep the order of registration, and one without series writes not
  // even its HELP line.
  r.Add(rows, {"velmora", "b\"q"}, 2);
  r.Add(rows, {"velmora", "a"}, 1);
  r.Add(rows, {"velmora", "a"}, 1);
  r.Set(lag, {}, 0.25);
  EXPECT_EQ(r.Exposition(),
            "# HELP t_rows_total Rows.\\nApplied.\n"
            "# TYPE t_rows_total counter\n"
            "t_rows_total{database=\"velmora\",table=\"a\"} 2\n"
            "t_rows_total{database=\"velmora\",table=\"b\\\"q\"} 2\n"
            "# HELP t_lag_seconds Lag.\n"
            "# TYPE t_lag_seconds gauge\n"
            "t_lag_seconds 0.25\n");
}

TEST(MetricRegistry, LabelSetsBoundedAndRemovable) {
  MetricRegistry r;
  auto rows = r.Register({"t_rows_total", MetricType::kCounter, "Rows.", {"table"}, 2});
  r.Add(rows, {"a"});
  r.Add(rows, {"b"});
  r.Add(rows, {"c"});  // past the bound
  // A full family still counts for label sets it already holds, so `a` reaches 2 and the drop
  // count stays at 1.
  r.Add(rows, {"a"});
  EXPECT_EQ(r.droppedSeries(), 1u);
  r.RemoveIf(rows, [](const MetricRegistry::Labels& l) { return l[0] == "b"; });
  EXPECT_EQ(r.Exposition(), "# HELP t_rows_total Rows.\n# TYPE t_rows_total counter\nt_rows_total{table=\"a\"} 2\n");
  // Removing `b` freed one of the two places. `c` starts at 1 because its dropped increment was
  // not kept.
  r.Add(rows, {"c"});  // room again
  EXPECT_NE(r.Exposition().find("t_rows_total{table=\"c\"} 1\n"), std::string::npos);
}

}  // namespace
