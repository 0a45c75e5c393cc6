#!/usr/bin/env python3
"""Soak driver: steady mixed load on the primary, apply-lag probe, memory and
descriptor samples of the service, digest check at the end, summary table.

Apply lag: every second a probe row carrying the primary's NOW(6) is
inserted in autocommit; a trigger that exists only on the secondary stamps
the secondary's NOW(6) when the service's INSERT of that row runs. Both
servers share the host's clock. The digest check leaves out the tables the
primary does not have (the probe stamps, the saved position).

Talks to both servers through long-lived `mariadb` CLI processes over their
sockets (no driver is installed); passwords reach the CLI through MYSQL_PWD.
"""

import argparse
import collections
import json
import os
import queue
import random
import statistics
import subprocess
import sys
import threading
import time


class Client:
    """One `mariadb` session fed through a pipe; `query` waits for its answer."""

    def __init__(self, instance_dir, database="velmora", errors=None):
        with open(os.path.join(instance_dir, "root.password")) as f:
            password = f.read()
        env = dict(os.environ, MYSQL_PWD=password)
        self.proc = subprocess.Popen(
            ["mariadb", "--no-defaults", "--socket=" + os.path.join(instance_dir, "mariadbd.sock"),
             "-uroot", "-N", "-B", "-n", "--force", database],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors or subprocess.DEVNULL,
            env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.marker = 0

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, sql):
        self.proc.stdin.write(sql + "\n")
        self.proc.stdin.flush()

    def query(self, sql, timeout=120):
        """Runs SQL and gives its output rows (lists of fields)."""
        self.marker += 1
        end = "__end_%d__" % self.marker
        self.send(sql.rstrip().rstrip(";") + ";\nSELECT '%s';" % end)
        rows = []
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line is None:
                raise RuntimeError("mariadb client ended")
            if line == end:
                return rows
            rows.append(line.split("\t"))

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait(timeout=30)


SCHEMA = """
CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(64) CHARACTER SET utf8mb4, balance BIGINT,
  tier TINYINT UNSIGNED, updated_at TIMESTAMP(6) NULL);
CREATE TABLE orders (id BIGINT PRIMARY KEY, customer_id INT, amount DECIMAL(12,2), status VARCHAR(16),
  note TEXT, created DATETIME(6));
CREATE TABLE events (id BIGINT UNSIGNED PRIMARY KEY, kind VARCHAR(16), payload VARBINARY(255), at DATETIME);
CREATE TABLE tags (code VARCHAR(32) PRIMARY KEY, hits INT, label VARCHAR(64) CHARACTER SET latin1);
CREATE TABLE probe (id INT PRIMARY KEY, committed_us BIGINT NOT NULL);
"""

CUSTOMERS = 1000
TAGS = 200
ORDERS_CAP = 5000
EVENTS_CAP = 20000

# The secondary stamps each probe row as the service applies it: the service
# writes every row in autocommit, so this is the moment the row turns visible.
SECONDARY_ONLY = """
CREATE TABLE probe_seen (id INT PRIMARY KEY, seen_us BIGINT NOT NULL);
CREATE TRIGGER probe_stamp AFTER INSERT ON probe FOR EACH ROW
  INSERT INTO probe_seen VALUES (NEW.id, CAST(UNIX_TIMESTAMP(NOW(6)) * 1000000 AS SIGNED));
"""

NOW_US = "CAST(UNIX_TIMESTAMP(NOW(6)) * 1000000 AS SIGNED)"


def setup(args):
    """Same tables on both sides, seed rows on the primary only (they reach the
    secondary through the stream), then the saved position before the seeds."""
    primary = Client(args.primary)
    secondary = Client(args.secondary)
    for c in (primary, secondary):
        c.query(SCHEMA)
    secondary.query(SECONDARY_ONLY)
    secondary.query("CREATE TABLE binlog_position (id INT PRIMARY KEY, log_file VARCHAR(255), log_pos BIGINT, "
                    "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)")
    status = primary.query("SHOW MASTER STATUS")[0]
    secondary.query("INSERT INTO binlog_position (id, log_file, log_pos) VALUES (1, '%s', %d)"
                    % (status[0], int(status[1])))
    primary.query("INSERT INTO customers SELECT seq, CONCAT('customer ', seq, ' \u00e9'), seq * 10, seq %% 5, NULL "
                  "FROM seq_1_to_%d" % CUSTOMERS)
    primary.query("INSERT INTO tags SELECT CONCAT('tag-', seq), 0, CONCAT('label ', seq) FROM seq_1_to_%d" % TAGS)
    primary.close()
    secondary.close()


class Load:
    """Mixed single- and multi-row work at a steady row rate, with a model of
    the live keys so that every statement touches a known number of rows."""

    def __init__(self, client, rate, seed=7):
        self.c = client
        self.rate = rate
        self.rnd = random.Random(seed)
        self.orders = collections.deque()
        self.next_order = 1
        self.events_lo = 1
        self.events_hi = 1  # next id to insert
        self.rows = collections.Counter()
        self.transactions = 0

    def _order_insert(self):
        i = self.next_order
        self.next_order += 1
        self.orders.append(i)
        self.rows["insert"] += 1
        return ("INSERT INTO orders VALUES (%d, %d, %d.%02d, 'new', 'order %d \\\\ ''q''', NOW(6))"
                % (i, self.rnd.randint(1, CUSTOMERS), self.rnd.randint(1, 9999), self.rnd.randint(0, 99), i))

    def _order_update(self):
        if not self.orders:
            return self._order_insert()
        i = self.orders[self.rnd.randrange(len(self.orders))]
        self.rows["update"] += 1
        return "UPDATE orders SET status = 'paid', amount = amount + 1, created = NOW(6) WHERE id = %d" % i

    def _order_delete(self):
        if len(self.orders) < 10:
            return self._order_insert()
        self.rows["delete"] += 1
        return "DELETE FROM orders WHERE id = %d" % self.orders.popleft()

    def _events_insert(self, n):
        values = []
        for _ in range(n):
            i = self.events_hi
            self.events_hi += 1
            values.append("(%d, '%s', UNHEX('%s'), NOW())"
                          % (i, self.rnd.choice(("click", "view", "buy")), os.urandom(self.rnd.randint(0, 40)).hex()))
        self.rows["insert"] += n
        return "INSERT INTO events VALUES " + ", ".join(values)

    def _events_trim(self, n):
        n = min(n, self.events_hi - self.events_lo)
        lo = self.events_lo
        self.events_lo += n
        self.rows["delete"] += n
        return "DELETE FROM events WHERE id BETWEEN %d AND %d" % (lo, lo + n - 1)

    def _customers_update(self, n):
        lo = self.rnd.randint(1, CUSTOMERS - n + 1)
        self.rows["update"] += n
        return ("UPDATE customers SET balance = balance + 1, updated_at = NOW(6) WHERE id BETWEEN %d AND %d"
                % (lo, lo + n - 1))

    def _tag_hit(self):
        self.rows["update"] += 1
        return "UPDATE tags SET hits = hits + 1 WHERE code = 'tag-%d'" % self.rnd.randint(1, TAGS)

    def _transaction(self):
        self.transactions += 1
        body = [self._order_insert(), self._customers_update(1), self._events_insert(1), self._tag_hit()]
        if len(self.orders) > ORDERS_CAP // 2:
            body.append(self._order_delete())
        return "START TRANSACTION; " + "; ".join(body) + "; COMMIT"

    def statement(self):
        """One statement or transaction; the trims keep table sizes bounded."""
        if len(self.orders) > ORDERS_CAP:
            self.transactions += 1
            return self._order_delete()
        if self.events_hi - self.events_lo > EVENTS_CAP:
            self.transactions += 1
            return self._events_trim(self.rnd.randint(5, 20))
        pick = self.rnd.random()
        if pick < 0.25:
            return self._transaction()
        self.transactions += 1
        if pick < 0.45:
            return self._order_insert()
        if pick < 0.60:
            return self._order_update()
        if pick < 0.68:
            return self._order_delete()
        if pick < 0.80:
            return self._events_insert(self.rnd.randint(2, 20))
        if pick < 0.88:
            return self._customers_update(self.rnd.randint(2, 10))
        if pick < 0.93:
            return self._events_trim(self.rnd.randint(2, 15))
        return self._tag_hit()

    def run(self, stop):
        """Ticks of 100 ms; at most a few ticks may be unanswered by the primary."""
        tick = 0
        pending = 0
        start = time.monotonic()
        while not stop.is_set():
            target = self.rate * (time.monotonic() - start)
            batch = []
            while sum(self.rows.values()) < target:
                batch.append(self.statement())
            tick += 1
            self.c.send("; ".join(batch + ["SELECT 'tick'"]) + ";")
            pending += 1
            while pending > 0:
                try:
                    line = self.c.lines.get(timeout=0 if pending < 5 else 30)
                except queue.Empty:
                    break
                if line == "tick":
                    pending -= 1
            stop.wait(max(0.0, start + tick * 0.1 - time.monotonic()))
        while pending > 0:
            if self.c.lines.get(timeout=60) == "tick":
                pending -= 1


def probe(client, stop, sent):
    """One probe row a second, stamped with the primary's clock at its insert."""
    i = 0
    next_at = time.monotonic()
    while not stop.is_set():
        i += 1
        client.query("INSERT INTO probe VALUES (%d, %s)" % (i, NOW_US))
        sent[0] = i
        next_at += 1.0
        stop.wait(max(0.0, next_at - time.monotonic()))


def proc_sample(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def digest_sql(schema, table, columns):
    concat = "CONCAT_WS(0x1f, " + ", ".join("IFNULL(HEX(`%s`), 'N')" % c for c in columns) + ")"
    return ("SELECT CONCAT(COUNT(*), ':', IFNULL(SUM(CRC32(r)), 0), ':', "
            "IFNULL(BIT_XOR(CONV(LEFT(MD5(r), 16), 16, 10)), 0)) FROM (SELECT %s AS r FROM `%s`.`%s`) AS d"
            % (concat, schema, table))


def digests(client, tables):
    out = {}
    for t in tables:
        cols = [r[0] for r in client.query(
            "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = 'velmora' AND TABLE_NAME = '%s' "
            "ORDER BY ORDINAL_POSITION" % t)]
        out[t] = client.query(digest_sql("velmora", t, cols))[0][0] if cols else "missing"
    return out


def velmora_tables(client):
    return [r[0] for r in client.query(
        "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = 'velmora' AND TABLE_TYPE = 'BASE TABLE' "
        "ORDER BY TABLE_NAME")]


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = (len(sorted_values) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


def slope(points):
    """Least-squares slope of (x, y) points."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    den = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / den if den else 0.0


def flatness(samples):
    """RSS and fd verdicts over the samples after the warm-up (first fifth,
    at least the first sample)."""
    warm = max(1, len(samples) // 5)
    steady = samples[warm:] or samples
    rss = [s["rss_kb"] for s in steady]
    fds = [s["fds"] for s in steady]
    span = steady[-1]["minute"] - steady[0]["minute"]
    rss_slope = slope([(s["minute"], s["rss_kb"]) for s in steady])
    # A leak shows as steady growth: the fitted growth over the steady span
    # must stay under 1 MiB or 2 % of the footprint, whichever is larger.
    rss_flat = rss_slope * span <= max(1024, 0.02 * statistics.median(rss))
    fd_flat = max(fds) - min(fds) <= 1 and fds[-1] <= fds[0] + 1
    return {"warmup_samples": warm, "rss_slope_kb_per_min": rss_slope, "rss_min_kb": min(rss), "rss_max_kb": max(rss),
            "rss_flat": rss_flat, "fd_min": min(fds), "fd_max": max(fds), "fd_flat": fd_flat}


def log_counts(path):
    keys = ["[SUCCESS]", "[FAILURE]", "[SKIPPED]", "[ERROR]", "[RETRY]", "[RECONNECT]", "[DRIFT]", "Service error",
            "[PANIC RECOVERED]"]
    counts = dict.fromkeys(keys, 0)
    levels = collections.Counter()
    with open(path, errors="replace") as f:
        for line in f:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            msg = entry.get("msg", "")
            levels[entry.get("level", "?")] += 1
            for k in keys:
                if msg.startswith(k):
                    counts[k] += 1
    return counts, levels


def run(args):
    out = args.out
    stop = threading.Event()
    errors = open(os.path.join(out, "load-errors.log"), "w")
    loader = Load(Client(args.primary, errors=errors), args.rate)
    prober = Client(args.primary, errors=errors)
    sent = [0]
    threads = [threading.Thread(target=loader.run, args=(stop,)), threading.Thread(target=probe, args=(prober, stop, sent))]
    started = time.monotonic()
    for t in threads:
        t.start()
    secondary = Client(args.secondary)
    samples = []
    log = open(os.path.join(out, "samples.jsonl"), "w")
    deadline = started + args.minutes * 60
    minute = 0
    while True:
        rss, fds = proc_sample(args.pid)
        seen = secondary.query("SELECT COUNT(*), IFNULL(MAX(id), 0) FROM probe_seen")[0]
        rows = sum(loader.rows.values())
        s = {"minute": minute, "rss_kb": rss, "fds": fds, "rows_sent": rows, "probes_sent": sent[0],
             "probes_seen": int(seen[0])}
        samples.append(s)
        log.write(json.dumps(s) + "\n")
        log.flush()
        print("minute %3d  rss %7d kB  fds %3d  rows sent %8d  probes sent/seen %5d/%5d"
              % (minute, rss, fds, rows, sent[0], int(seen[0])), flush=True)
        if minute >= args.minutes:
            break
        minute += 1
        time.sleep(max(0.0, started + minute * 60 - time.monotonic()))
    stop.set()
    for t in threads:
        t.join()
    load_seconds = time.monotonic() - started
    print("load stopped after %.0f s; waiting for the secondary to catch up" % load_seconds, flush=True)

    primary = Client(args.primary)
    tables = velmora_tables(primary)
    caught_up_at = None
    catch_start = time.monotonic()
    while time.monotonic() - catch_start < args.catchup_timeout:
        a = digests(primary, tables)
        b = digests(secondary, tables)
        if a == b:
            caught_up_at = time.monotonic() - catch_start
            break
        time.sleep(1)
    differing = [t for t in tables if a[t] != b[t]]
    rss_end, fds_end = proc_sample(args.pid)

    committed = {int(r[0]): int(r[1]) for r in primary.query("SELECT id, committed_us FROM probe")}
    seen = {int(r[0]): int(r[1]) for r in secondary.query("SELECT id, seen_us FROM probe_seen")}
    lags = sorted((seen[i] - committed[i]) / 1000.0 for i in committed if i in seen)
    missing = len([i for i in committed if i not in seen])
    per_minute = collections.defaultdict(list)
    first_us = min(committed.values()) if committed else 0
    for i in committed:
        if i in seen:
            per_minute[(committed[i] - first_us) // 60000000].append((seen[i] - committed[i]) / 1000.0)
    primary_rows = {t: int(primary.query("SELECT COUNT(*) FROM `%s`" % t)[0][0]) for t in tables}
    for c in (primary, secondary, loader.c, prober):
        c.close()
    errors.close()
    with open(os.path.join(out, "load-errors.log")) as f:
        load_errors = sum(1 for line in f if line.startswith("ERROR"))

    flat = flatness(samples)
    counts, levels = log_counts(args.service_log)
    rows_total = sum(loader.rows.values())
    # Every row change (seeds, load, probes) is one applied statement.
    expected_applied = CUSTOMERS + TAGS + rows_total + len(committed)
    summary = {
        "minutes": args.minutes, "load_seconds": load_seconds, "target_rows_per_s": args.rate,
        "rows": dict(loader.rows), "rows_total": rows_total, "rows_per_s": rows_total / load_seconds,
        "transactions": loader.transactions, "load_errors": load_errors,
        "probes": len(committed), "probes_missing": missing,
        "lag_ms": {"p50": percentile(lags, 50), "p90": percentile(lags, 90), "p99": percentile(lags, 99),
                   "max": lags[-1] if lags else None, "min": lags[0] if lags else None},
        "lag_ms_per_minute": {int(m): {"p50": percentile(sorted(v), 50), "p99": percentile(sorted(v), 99)}
                              for m, v in sorted(per_minute.items())},
        "samples": samples, "rss_end_kb": rss_end, "fds_end": fds_end, "flatness": flat,
        "catchup_s": caught_up_at, "tables": primary_rows, "differing_tables": differing,
        "applied_expected": expected_applied, "service_log": counts, "service_log_levels": dict(levels),
    }
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print_summary(summary)
    ok = (caught_up_at is not None and not differing and missing == 0 and load_errors == 0
          and counts["[SUCCESS]"] == expected_applied)
    return 0 if ok else 1


def print_summary(s):
    lag = s["lag_ms"]
    f = s["flatness"]
    print()
    print("minute  rss kB   fds  rows sent  probes sent/seen")
    for x in s["samples"]:
        print("%6d %7d %5d %10d  %6d/%d" % (x["minute"], x["rss_kb"], x["fds"], x["rows_sent"], x["probes_sent"],
                                             x["probes_seen"]))
    print()
    print("minute  lag p50 ms  lag p99 ms")
    for m, v in s["lag_ms_per_minute"].items():
        print("%6d %11.1f %11.1f" % (m, v["p50"], v["p99"]))
    rows = [
        ("duration of load", "%.0f s (%d min)" % (s["load_seconds"], s["minutes"])),
        ("row changes", "%d (%s), %.0f rows/s (target %d)" % (
            s["rows_total"], ", ".join("%s %d" % kv for kv in sorted(s["rows"].items())), s["rows_per_s"],
            s["target_rows_per_s"])),
        ("transactions", "%d (%.0f/s), load errors %d" % (s["transactions"], s["transactions"] / s["load_seconds"],
                                                          s["load_errors"])),
        ("apply lag p50", "%.1f ms" % lag["p50"]),
        ("apply lag p99", "%.1f ms" % lag["p99"]),
        ("apply lag min/p90/max", "%.1f / %.1f / %.1f ms" % (lag["min"], lag["p90"], lag["max"])),
        ("probes", "%d, never seen %d" % (s["probes"], s["probes_missing"])),
        ("VmRSS steady", "%d..%d kB, slope %+.1f kB/min -> %s" % (
            f["rss_min_kb"], f["rss_max_kb"], f["rss_slope_kb_per_min"], "flat" if f["rss_flat"] else "GROWING")),
        ("open fds steady", "%d..%d -> %s" % (f["fd_min"], f["fd_max"], "flat" if f["fd_flat"] else "GROWING")),
        ("after catch-up", "VmRSS %d kB, fds %d" % (s["rss_end_kb"], s["fds_end"])),
        ("catch-up after load", "%.1f s" % s["catchup_s"] if s["catchup_s"] is not None else "NOT caught up"),
        ("digest check", "%d tables equal" % len(s["tables"]) if not s["differing_tables"]
         else "DIFFER: " + ", ".join(s["differing_tables"])),
        ("rows applied", "%d [SUCCESS] lines for %d row changes -> %s" % (
            s["service_log"]["[SUCCESS]"], s["applied_expected"],
            "all" if s["service_log"]["[SUCCESS]"] == s["applied_expected"] else "MISMATCH")),
        ("service log", ", ".join("%s %d" % kv for kv in s["service_log"].items())),
    ]
    width = max(len(k) for k, _ in rows)
    print()
    print("%-*s  %s" % (width, "soak summary", ""))
    print("-" * (width + 60))
    for k, v in rows:
        print("%-*s  %s" % (width, k, v))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("command", choices=["setup", "run"])
    p.add_argument("--primary", required=True, help="primary instance folder")
    p.add_argument("--secondary", required=True, help="secondary instance folder")
    p.add_argument("--pid", type=int)
    p.add_argument("--minutes", type=int, default=30)
    p.add_argument("--rate", type=int, default=200)
    p.add_argument("--catchup-timeout", type=int, default=600)
    p.add_argument("--out")
    p.add_argument("--service-log")
    args = p.parse_args()
    if args.command == "setup":
        setup(args)
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
