#!/usr/bin/env python3
"""Peak memory of `tallyglass history` on a large store.

Makes a store of eight weeks in which the weekly value changed at every 5-second poll (about
976,000 rows: every poll's weekly reading and a 5-hour reading every ten minutes), then prints
it in each format to /dev/null and reads the peak resident set size of each run.
Goal: under 30 MiB in every format, whatever the number of rows.

Usage: tools/measure_history.py [PATH-TO-tallyglass] [--keep STORE]
Exits 1 when a goal is missed. The program makes the store's file (its own schema); the rows
go in through Python's sqlite3.
"""

import argparse
import os
import pathlib
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEMO = ROOT / "demo" / "rate-limits.json"
RSS_GOAL_KIB = 30 * 1024
TIME = "/usr/bin/time"  # GNU time, Debian package "time"
WEEK = 7 * 86400
POLL = 5


def environment(home):
    return {"HOME": str(home), "PATH": "/usr/bin:/bin", "LANG": "en_US.UTF-8", "TZ": "UTC"}


def make_store(program, path, home):
    # The program makes the file with its schema and one reading of the demo.
    result = subprocess.run([program, "--once", "--fixture", str(DEMO), "--history", str(path)],
                            env=environment(home), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, check=False)
    if result.returncode != 0:
        sys.exit(f"--once failed ({result.returncode}): {result.stderr.decode()}")
    if not path.exists():
        sys.exit(f"the program made no store at {path}: {result.stderr.decode()}")
    db = sqlite3.connect(path)
    db.execute("INSERT OR IGNORE INTO sources(path) VALUES('/usr/local/bin/codex')")
    (source,) = db.execute("SELECT id FROM sources WHERE path = '/usr/local/bin/codex'").fetchone()
    end = time.time()
    start = end - 8 * WEEK

    def rows():
        at = start
        resets = start + WEEK
        used = 0.0
        while at <= end:
            if at >= resets:
                resets += WEEK
                used = 0.0
            used = used + 0.001 if used < 99 else 0.0
            yield ("codex", "weekly", at, round(used, 3), 10080, resets, source)
            if int(at - start) % 600 == 0:
                yield ("codex", "short", at, round(used * 3 % 100, 3), 300, at + 3600, source)
            at += POLL

    db.executemany("INSERT OR IGNORE INTO readings(limit_id, window, at, used_percent,"
                   " window_minutes, resets_at, source_id) VALUES(?, ?, ?, ?, ?, ?, ?)", rows())
    db.commit()
    (count,) = db.execute("SELECT count(*) FROM readings").fetchone()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    return count


def history_peak(program, path, home, output_format):
    command = [TIME, "-f", "%M %e", program, "history", "--history", str(path), "--format",
               output_format]
    with open(os.devnull, "wb") as sink:
        result = subprocess.run(command, env=environment(home), stdout=sink,
                                stderr=subprocess.PIPE, check=False)
    if result.returncode != 0:
        sys.exit(f"history --format {output_format} failed ({result.returncode}): "
                 f"{result.stderr.decode()}")
    peak, seconds = result.stderr.decode().strip().splitlines()[-1].split()
    return int(peak), float(seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", nargs="?", default=str(ROOT / "build/release/src/app/tallyglass"))
    parser.add_argument("--keep", help="make (or reuse) the store at this path and keep it (in a"
                        " folder of its own that only you can write to)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tallyglass-history-measure-") as folder:
        home = pathlib.Path(folder)
        os.chmod(home, 0o700)
        path = pathlib.Path(args.keep) if args.keep else home / "history.sqlite3"
        if args.keep and path.exists():
            rows = sqlite3.connect(path).execute("SELECT count(*) FROM readings").fetchone()[0]
        else:
            rows = make_store(args.program, path, home)
        print(f"store: {rows} rows, {path.stat().st_size / 2**20:.1f} MiB")
        missed = False
        for output_format in ("text", "csv", "json"):
            peak, seconds = history_peak(args.program, path, home, output_format)
            verdict = "ok" if peak < RSS_GOAL_KIB else "MISSED"
            missed = missed or peak >= RSS_GOAL_KIB
            print(f"history --format {output_format}: peak RSS {peak / 1024:.1f} MiB"
                  f" ({seconds:.1f} s), goal < {RSS_GOAL_KIB // 1024} MiB: {verdict}")
        return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
