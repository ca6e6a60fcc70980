#!/usr/bin/env python3
"""Runs the app-server benchmarks once and checks their ratios.

  message work of one read (1 KB)      <= 5 us  (encode, classify, decode)
  a line at the cap (16 MiB)           >= 300 MB/s  end to end
  per-byte cost at the cap             <= 1.2 x  that of an eighth of it  (stdout line end to
                                                  end; stderr: 64 MiB against 8 MiB)

For information only: a steady read through a running child against a raw pipe round trip, and
its CPU (a read now starts a child of its own, see footprint.py; the app-server's backend call
dominates it), and the in-process line reader's per-byte ratio (the end-to-end one is the goal).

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


def check(label, value, goal, detail, at_least=False):
    global failed
    ok = value >= goal if at_least else value <= goal
    failed |= not ok
    sign = ">=" if at_least else "<="
    print(f"{'ok  ' if ok else 'MISS'} {label}: {value:.2f} (goal {sign} {goal}) {detail}")


def inform(label, value, detail):
    print(f"     {label}: {value:.2f} {detail}")


steady_run = runs['BM_SteadyRead/otherThread:0/real_time']
raw_run = runs['BM_RawPipeRoundTrip/echo/real_time']
steady = steady_run["read_us"]
raw = raw_run["read_us"]
steady_cpu = steady_run['cpu_us']
raw_cpu = raw_run['cpu_us']
inform("steady read / raw pipe round trip to an echo child", steady / raw,
       f"[{steady:.1f} us vs {raw:.1f} us per read; client CPU {steady_cpu:.1f} us vs "
       f"{raw_cpu:.1f} us]")
inform("client CPU per steady read / raw loop's", steady_cpu / raw_cpu,
       f"[{steady_cpu:.1f} us vs {raw_cpu:.1f} us; user {steady_run['user_us']:.1f} vs "
       f"{raw_run['user_us']:.1f}, kernel {steady_run['system_us']:.1f} vs "
       f"{raw_run['system_us']:.1f}]")
served = per_read("BM_RawPipeRoundTrip/serve/real_time")
print(f"     steady read / raw round trip to the fake app-server itself: {steady / served:.2f} "
      f"[{served:.1f} us]")
hopped = per_read("BM_SteadyRead/otherThread:1/real_time")
print(f"     steady read awaited from another thread: {hopped:.1f} us per read "
      f"({hopped / raw:.2f} x the raw round trip)")
messages = runs["BM_ReadMessages"]
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[messages["time_unit"]]
check("message work of one read (encode, classify, decode), us", messages["real_time"] * scale,
      5.0, "")
cold = runs["BM_ColdRead/real_time"]
print(f"     cold read (spawn + handshake + read): {cold['real_time']:.2f} {cold['time_unit']}")
cap_pad = (16 << 20) - 4096
for name, small_bytes, large_bytes in [
        ("BM_LargeOutput/stdoutLine", cap_pad // 8, cap_pad),
        ("BM_LargeOutput/stderr", 8 << 20, 64 << 20),
        ("BM_LineReader", cap_pad // 8, cap_pad),
        ("BM_StderrTail", 8 << 20, 64 << 20)]:
    suffix = "/real_time" if name.startswith("BM_LargeOutput") else ""
    small = per_byte(f"{name}/{small_bytes}{suffix}")
    large = per_byte(f"{name}/{large_bytes}{suffix}")
    label = f"{name} per byte, {large_bytes / 2**20:.0f} MiB / {small_bytes / 2**20:.0f} MiB"
    detail = (f"[{1 / large / 1e6:.0f} MB/s at {large_bytes / 2**20:.0f} MiB, "
              f"{1 / small / 1e6:.0f} MB/s at {small_bytes / 2**20:.0f} MiB]")
    if name == "BM_LineReader":
        inform(label, large / small, detail)
    else:
        check(label, large / small, 1.2, detail)
    if name == "BM_LargeOutput/stdoutLine":
        check("a line at the cap end to end, MB/s", 1 / large / 1e6, 300, "", at_least=True)
    if name == "BM_LineReader":
        cold_small = per_byte(f"BM_LineReaderColdCaches/{small_bytes}")
        cold_large = per_byte(f"BM_LineReaderColdCaches/{large_bytes}")
        print(f"     the same with cold caches before each line: {cold_large / cold_small:.2f} "
              f"[{1 / cold_large / 1e6:.0f} MB/s at {large_bytes / 2**20:.0f} MiB, "
              f"{1 / cold_small / 1e6:.0f} MB/s at {small_bytes / 2**20:.0f} MiB]")
sys.exit(1 if failed else 0)
