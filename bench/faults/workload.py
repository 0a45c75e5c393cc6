#!/usr/bin/env python3
"""Writes a mixed velmora workload as SQL text for one mariadb client.

Single-row and multi-row statements, multi-statement transactions, a rolled
back transaction, writes to a table without a key, optionally one CREATE
TABLE halfway and an ALTER of a table that gets no writes after it. Keys are
tracked so that updates and deletes hit rows that exist. The closing line
on stderr gives what was issued; the last statement is a marker commit the
caller waits for on the secondary.
"""
import argparse
import random
import sys


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--ops", type=int, default=1000)
    p.add_argument("--pace-ms", type=float, default=2.0, help="server-side sleep between operations")
    p.add_argument("--key-base", type=int, default=0, help="first key of this run (runs must not overlap)")
    p.add_argument("--late", action="store_true", help="CREATE TABLE IF NOT EXISTS velmora.late halfway, then write it")
    p.add_argument("--alter", action="store_true", help="write velmora.frozen, then ALTER it; no writes after")
    p.add_argument("--big", type=int, default=0, help="also change velmora.big, whose keys 1..N exist")
    p.add_argument("--marker", type=int, default=1)
    return p.parse_args()


class Workload:
    def __init__(self, a):
        self.a = a
        self.rnd = random.Random(a.seed)
        self.next_key = a.key_base + 1
        self.live = {"accounts": [], "orders": [], "kv": [], "late": [], "big": []}
        if a.big:
            # A sample of the pre-filled keys is enough to aim changes at.
            self.live["big"] = self.rnd.sample(range(1, a.big + 1), min(a.big, 5000))
        self.rows = {"insert": 0, "update": 0, "delete": 0}
        self.late_ready = False
        self.out = []

    def key(self):
        k = self.next_key
        self.next_key += 1
        return k

    def values(self, table, k):
        r = self.rnd
        if table == "accounts":
            return "({}, 'name {} caf\u00e9', {}.{:02d}, '2024-0{}-1{} 10:11:12.{:03d}', {})".format(
                k, k, r.randint(-999, 99999), r.randint(0, 99), r.randint(1, 9), r.randint(0, 9), r.randint(0, 999),
                "NULL" if r.random() < 0.2 else "'note\\n{}'".format(r.randint(0, 1 << 30)))
        if table == "orders":
            return "({}, {}, {}, '{}', X'{:08X}')".format(
                k, r.randint(1, 1000), r.randint(0, 4000000000), r.choice(["new", "paid", "sent"]), r.getrandbits(32))
        if table == "kv":
            return "('k-{}', 'v {}', {})".format(k, r.random(), r.randint(-(1 << 62), 1 << 62))
        if table == "big":
            return "({}, 'w {}', {})".format(k, r.randint(0, 1 << 20), r.randint(0, 96))
        return "({}, 'late {}')".format(k, r.randint(0, 999))

    def key_sql(self, table, k):
        return "'k-{}'".format(k) if table == "kv" else str(k)

    def key_col(self, table):
        return "k" if table == "kv" else "id"

    def set_sql(self, table):
        r = self.rnd
        return {
            "accounts": "balance = balance + {}, seen = NOW(3)".format(r.randint(1, 50)),
            "orders": "status = '{}', qty = qty DIV 2".format(r.choice(["new", "paid", "sent"])),
            "kv": "n = n DIV 3, v = CONCAT('u ', {})".format(r.randint(0, 9999)),
            "late": "v = CONCAT(v, '+')",
            "big": "n = n + 1",
        }[table]

    def tables(self):
        return ["accounts", "orders", "kv"] + (["late"] if self.late_ready else []) + (["big"] if self.a.big else [])

    def insert(self, table, count=1):
        keys = [self.key() for _ in range(count)]
        self.live[table].extend(keys)
        self.rows["insert"] += count
        return "INSERT INTO velmora.{} VALUES {}".format(table, ", ".join(self.values(table, k) for k in keys))

    def update(self, table, count=1):
        live = self.live[table]
        if not live:
            return self.insert(table)
        keys = self.rnd.sample(live, min(count, len(live)))
        self.rows["update"] += len(keys)
        return "UPDATE velmora.{} SET {} WHERE {} IN ({})".format(
            table, self.set_sql(table), self.key_col(table), ", ".join(self.key_sql(table, k) for k in keys))

    def delete(self, table, count=1):
        live = self.live[table]
        if len(live) < 5:
            return self.insert(table)
        keys = set(self.rnd.sample(live, min(count, len(live))))
        self.live[table] = [k for k in live if k not in keys]
        self.rows["delete"] += len(keys)
        return "DELETE FROM velmora.{} WHERE {} IN ({})".format(
            table, self.key_col(table), ", ".join(self.key_sql(table, k) for k in sorted(keys)))

    def one_change(self, multi):
        r = self.rnd
        table = r.choice(self.tables())
        n = r.randint(2, 6) if multi else 1
        x = r.random()
        if x < 0.5:
            return self.insert(table, n)
        if x < 0.8:
            return self.update(table, n)
        return self.delete(table, n)

    def emit(self, sql):
        self.out.append(sql + ";")

    def run(self):
        a, r = self.a, self.rnd
        if a.alter:
            self.emit("INSERT INTO velmora.frozen VALUES {}".format(
                ", ".join("({}, {})".format(k, k * 3) for k in range(a.key_base + 1, a.key_base + 21))))
            self.rows["insert"] += 20
            self.emit("ALTER TABLE velmora.frozen ADD COLUMN extra INT NOT NULL DEFAULT 7")
        for i in range(a.ops):
            if a.late and i == a.ops // 2:
                self.emit("CREATE TABLE IF NOT EXISTS velmora.late (id INT PRIMARY KEY, v VARCHAR(40))")
                self.late_ready = True
            x = r.random()
            if x < 0.55:
                self.emit(self.one_change(False))
            elif x < 0.75:
                self.emit(self.one_change(True))
            elif x < 0.93:
                self.emit("BEGIN")
                for _ in range(r.randint(2, 5)):
                    self.emit(self.one_change(r.random() < 0.4))
                self.emit("COMMIT")
            elif x < 0.98:
                k = self.key()
                self.emit("INSERT INTO velmora.nokey VALUES ({}, 'nk {}')".format(k % 50, k))
                self.rows["insert"] += 1
            else:
                # Never reaches the binlog; the tracked keys must not see it.
                self.emit("BEGIN")
                self.emit("INSERT INTO velmora.kv VALUES ('rolled-{}', 'x', 0)".format(self.key()))
                self.emit("ROLLBACK")
            if a.pace_ms > 0:
                self.emit("DO SLEEP({:.4f})".format(a.pace_ms / 1000.0))
            if len(self.out) > 200:
                self.flush()
        self.emit("INSERT INTO velmora.marker VALUES ({}, 'done') ON DUPLICATE KEY UPDATE at = 'again'".format(a.marker))
        self.flush()
        print("issued: {} inserted, {} updated, {} deleted rows".format(
            self.rows["insert"], self.rows["update"], self.rows["delete"]), file=sys.stderr)

    def flush(self):
        sys.stdout.write("\n".join(self.out) + "\n")
        sys.stdout.flush()
        self.out = []


if __name__ == "__main__":
    try:
        Workload(parse()).run()
    except BrokenPipeError:
        sys.exit(0)
