#!/usr/bin/env python3
"""Runs the app-server benchmarks once and checks their ratios.

  steady read through a running child  <= 2 x  a raw pipe round trip to an echo child
  per-byte cost of 64 MiB              <= 1.2 x  that of 8 MiB  (stdout line, stderr)

Usage: appserver_ratios.py [path/to/tallyglass_appserver_benchmarks] [extra benchmark flags]
Exit status 1 when a ratio misses its goal.
"""
import json
import subprocess
import sys

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/tools/tallyglass_appserver_benchmarks"
extra = sys.argv[2:]
output = subprocess.run(
    [binary, "--benchmark_format=json", "--benchmark_repetitions=3",
     "--benchmark_report_aggregates_only=true", *extra],
    check=True, capture_output=True, text=True).stdout
runs = {b["run_name"]: b for b in json.loads(output)["benchmarks"] if b.get("aggregate_name") == "median"}


def per_read(name):
    return runs[name]["read_us"]


def per_byte(name):
    return 1.0 / runs[name]["bytes_per_second"]


failed = False


def check(label, value, goal, detail):
    global failed
    ok = value <= goal
    failed |= not ok
    print(f"{'ok  ' if ok else 'MISS'} {label}: {value:.2f} (goal <= {goal}) {detail}")


steady = per_read("BM_SteadyRead/otherThread:0/real_time")
raw = per_read("BM_RawPipeRoundTrip/echo/real_time")
check("steady read / raw pipe round trip to an echo child", steady / raw, 2.0,
      f"[{steady:.1f} us vs {raw:.1f} us per read; client CPU "
      f"{runs['BM_SteadyRead/otherThread:0/real_time']['cpu_us']:.1f} us vs "
      f"{runs['BM_RawPipeRoundTrip/echo/real_time']['cpu_us']:.1f} us]")
served = per_read("BM_RawPipeRoundTrip/serve/real_time")
print(f"     steady read / raw round trip to the fake app-server itself: {steady / served:.2f} "
      f"[{served:.1f} us]")
hopped = per_read("BM_SteadyRead/otherThread:1/real_time")
print(f"     steady read awaited from another thread: {hopped:.1f} us per read "
      f"({hopped / raw:.2f} x the raw round trip)")
messages = runs["BM_ReadMessages"]
print(f"     message work of one read (encode, classify, decode): {messages['real_time']:.1f} "
      f"{messages['time_unit']}")
cold = runs["BM_ColdRead/real_time"]
print(f"     cold read (spawn + handshake + read): {cold['real_time']:.2f} {cold['time_unit']}")
for name in ["BM_LargeOutput/stdoutLine", "BM_LargeOutput/stderr", "BM_LineBuffer", "BM_StderrTail"]:
    suffix = "/real_time" if name.startswith("BM_LargeOutput") else ""
    small = per_byte(f"{name}/{8 << 20}{suffix}")
    large = per_byte(f"{name}/{64 << 20}{suffix}")
    check(f"{name} per byte, 64 MiB / 8 MiB", large / small, 1.2,
          f"[{1 / large / 1e6:.0f} MB/s at 64 MiB, {1 / small / 1e6:.0f} MB/s at 8 MiB]")
sys.exit(1 if failed else 0)
