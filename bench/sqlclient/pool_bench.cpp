// Cost of the statement shapes the service repeats: a small upsert sent as
// text with bound arguments versus a server-side prepared statement, and
// reading a streamed result into untyped values. One local server.

#include <benchmark/benchmark.h>

#include "platform/sqlclient/pool.h"
#include "support/test_servers.h"

namespace {

constexpr uint16_t kPort = 3328;
// The id is fixed at 1, so after the first insert each execution updates the same row. Both upsert
// benchmarks send this text, which leaves the way of sending as the difference.
constexpr const char* kUpsert =
    "INSERT INTO bench_position (id, name, pos) VALUES (1, ?, ?) ON DUPLICATE KEY UPDATE name = VALUES(name), pos = "
    "VALUES(pos)";

testsupport::TestServer& Server() {
  // The static is initialised on the first call, so the benchmarks share one server and its tables
  // are created once.
  static auto server = [] {
    auto s = testsupport::TestServer::Start("sqlclient-bench", kPort, testsupport::Role::kSecondary);
    // The recursion limit is raised because the sequence takes about 10,000 steps. Every seventh n
    // is NULL, so the scan meets nulls too.
    s->Sql("CREATE TABLE velmora.bench_position (id INT PRIMARY KEY, name VARCHAR(64), pos BIGINT UNSIGNED);"
           "SET max_recursive_iterations = 1000000;"
           "CREATE TABLE velmora.bench_rows (id BIGINT PRIMARY KEY, s VARCHAR(64), d DOUBLE, n INT NULL) "
           "WITH RECURSIVE seq(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM seq WHERE k < 10000) "
           "SELECT k AS id, CONCAT('row-', k) AS s, k / 3 AS d, IF(k % 7 = 0, NULL, k) AS n FROM seq");
    return s;
  }();
  return *server;
}

void BM_UpsertWithArguments(benchmark::State& state) {
  auto pool = Server().OpenPool("velmora");
  uint64_t pos = 4;
  for (auto _ : state) {
    // A new position each time makes the update change the row; an update to equal values would
    // cost the server less.
    auto done = pool->Execute(kUpsert, {sql::Value{std::string("mariadb-bin.000001")}, sql::Value{pos++}});
    if (!done.ok()) state.SkipWithError(done.error().message().c_str());
  }
}
// Most of the time goes to waiting for the server, which the CPU time of this thread would not
// show.
BENCHMARK(BM_UpsertWithArguments)->UseRealTime();

void BM_UpsertPrepared(benchmark::State& state) {
  auto pool = Server().OpenPool("velmora");
  // Prepared once outside the loop, so only executions are timed.
  auto stmt = pool->Prepare(kUpsert);
  if (!stmt.ok()) return state.SkipWithError(stmt.error().message().c_str());
  uint64_t pos = 4;
  for (auto _ : state) {
    auto done = stmt->Execute({sql::Value{std::string("mariadb-bin.000001")}, sql::Value{pos++}});
    if (!done.ok()) state.SkipWithError(done.error().message().c_str());
  }
}
BENCHMARK(BM_UpsertPrepared)->UseRealTime();

void BM_StreamRowsUntyped(benchmark::State& state) {
  auto pool = Server().OpenPool("velmora");
  std::vector<sql::Value> row(4);
  // The destinations are built from the elements of `row`, so each Scan refills the same four
  // values and `row` must not be resized.
  std::vector<sql::Dest> dests(row.begin(), row.end());
  int64_t rows = 0;
  for (auto _ : state) {
    auto result = pool->Query("SELECT id, s, d, n FROM bench_rows");
    if (!result.ok()) return state.SkipWithError(result.error().message().c_str());
    while (result->Next()) {
      if (result->Scan(dests)) return state.SkipWithError("scan failed");
      ++rows;
    }
  }
  // Counts rows over all iterations, 10,000 for each, so the report shows rows per second.
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_StreamRowsUntyped)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
