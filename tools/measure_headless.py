#!/usr/bin/env python3
"""Idle cost of the headless program.

Measures, on the bundled demo fixture:
  * peak resident set size of `tallyglass --once`, median of --runs (goal: at most 8 MiB), with
    the fixed notifier, with the desktop notifier and no session bus, and with the desktop
    notifier on a private session bus (no notification server: the permission reads unknown);
  * an idle `tallyglass --watch` (default poll interval): voluntary context switches of all its
    threads over a 30 s window after the start-up reading (goal: 0 to 2) and its peak resident
    set size (goal: at most 12 MiB).

Usage: tools/measure_headless.py [PATH-TO-tallyglass] [--window SECONDS] [--runs N]
Exits 1 when a goal is missed. Build the release preset first for representative figures.
"""

import argparse
import os
import pathlib
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEMO = ROOT / "demo" / "rate-limits.json"
ONCE_RSS_GOAL_KIB = 8 * 1024
RSS_GOAL_KIB = 12 * 1024
SWITCH_GOAL = 2
TIME = "/usr/bin/time"  # GNU time, Debian package "time"
BUS_CONFIG = ROOT / "tests" / "monitor" / "session" / "session-bus.conf"


def environment(bus=None):
    env = {
        "HOME": os.environ.get("HOME", "/root"),
        "PATH": "/usr/bin:/bin",
        "LANG": "en_US.UTF-8",
        "TZ": "UTC",
    }
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
    return env


class PrivateBus:
    """A session bus of our own, ended by its pid."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tallyglass-measure-bus.")
        self.process = subprocess.Popen(
            ["dbus-daemon", f"--config-file={BUS_CONFIG}", f"--address=unix:path={self.dir}/bus",
             "--nofork", "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.process.stdout.readline().decode().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


def once_peak_rss(program, notifier, bus=None):
    # A child's ru_maxrss also counts the memory of the process it was forked (or vforked) from
    # until its exec, here the Python interpreter; GNU time is small enough not to hide the figure.
    command = [TIME, "-f", "%M", program, "--once", "--format", "json", "--fixture", str(DEMO)]
    command += notifier
    result = subprocess.run(command, env=environment(bus), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, check=False)
    if result.returncode != 0:
        sys.exit(f"--once failed ({result.returncode}): {result.stderr.decode()}")
    return int(result.stderr.decode().strip().splitlines()[-1])


def voluntary_switches(pid):
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        for line in (task / "status").read_text().splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                total += int(line.split()[1])
    return total


def status_field(pid, name):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    raise KeyError(name)


def watch_idle(program, window, notifier):
    child = subprocess.Popen(
        [program, "--watch", "--format", "waybar", "--fixture", str(DEMO)] + notifier,
        env=environment(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        # Wait for the start-up reading to be printed, then let the output settle.
        deadline = time.monotonic() + 10
        seen = b""
        while b'"text":"63%"' not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([child.stdout], [], [], left)[0]:
                sys.exit("--watch printed no reading in time")
            seen += os.read(child.stdout.fileno(), 65536)
        time.sleep(1)
        threads = len(list(pathlib.Path(f"/proc/{child.pid}/task").iterdir()))
        start = voluntary_switches(child.pid)
        time.sleep(window)
        switches = voluntary_switches(child.pid) - start
        peak = status_field(child.pid, "VmHWM")
        return threads, switches, peak
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", nargs="?",
                        default=str(ROOT / "build" / "release" / "src" / "app" / "tallyglass"))
    parser.add_argument("--window", type=float, default=30)
    parser.add_argument("--runs", type=int, default=5)
    arguments = parser.parse_args()

    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} (GNU time) is needed for the --once figure")

    ok = True

    def report(label, value, unit, goal, passed):
        nonlocal ok
        ok = ok and passed
        print(f"{label:<58} {value:>8} {unit:<4} (goal {goal}) {'ok' if passed else 'MISSED'}")

    # The fixed notifier, and the desktop notifier (its own thread and session-bus connection;
    # without a session bus it reports unknown).
    for name, notifier in (("fixed notifier", ["--notification-state", "authorized"]),
                           ("desktop notifier", [])):
        once_rss = statistics.median(once_peak_rss(arguments.program, notifier)
                                     for _ in range(arguments.runs))
        threads, switches, watch_rss = watch_idle(arguments.program, arguments.window, notifier)
        report(f"--once peak RSS, {name}", once_rss, "KiB", f"<= {ONCE_RSS_GOAL_KIB}",
               once_rss <= ONCE_RSS_GOAL_KIB)
        report(f"idle --watch voluntary switches in {arguments.window:g} s, {name}", switches, "",
               f"0-{SWITCH_GOAL}", switches <= SWITCH_GOAL)
        report(f"idle --watch peak RSS, {name} ({threads} threads)", watch_rss, "KiB",
               f"<= {RSS_GOAL_KIB}", watch_rss <= RSS_GOAL_KIB)
    bus = PrivateBus()
    try:
        once_rss = statistics.median(once_peak_rss(arguments.program, [], bus.address)
                                     for _ in range(arguments.runs))
    finally:
        bus.close()
    report("--once peak RSS, desktop notifier, session bus", once_rss, "KiB",
           f"<= {ONCE_RSS_GOAL_KIB}", once_rss <= ONCE_RSS_GOAL_KIB)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
