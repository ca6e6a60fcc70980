#!/usr/bin/env python3
"""Cost of the tray program, each figure a ratio against its goal, in one run.

In one private session (session bus, Xvfb, openbox, tint2's XEmbed tray) it measures:
  * peak RSS of the idle tray program against a bare Qt 6 QSystemTrayIcon app with a painted
    icon and a hidden popup (tallyglass_bare_tray_app), medians of three runs each
    (goal: at most 1.25 times);
  * the same after one opening: a click on each icon opens the popover (the bare app's popup),
    peak RSS and PSS once it has been painted, medians of three runs each (goal: at most 1.25
    times, RSS);
  * wake-ups of every thread of the idle tray program over 60 s with the popover closed and the
    default poll interval of 300 s, from 5 s after its start-up reading (so a timer armed by the
    reading, such as the 30 s aging of Qt's pixmap cache, falls inside): voluntary and
    involuntary context switches from /proc (goal: none);
  * the GUI thread's event latency while refreshes run, each with the login-shell lookup of the
    Codex executable (the login shell takes 0.3 s, the poll interval is 5 s, Codex is the fake
    app-server): a queued call posted from another thread every 4 ms (goal: 99th percentile at
    most 16 ms);
  * click on the tray icon to the end of the popover's first paint, ten openings
    (goal: at most 50 ms, median; the slowest is shown too).
The last two use tallyglass_tray_probe, the tray program with timing probes.

A build with an update feed (TALLYGLASS_UPDATE_FEED_URL) checks it a minute after its start:
--after-update-check makes every tray-program figure above wait for the end of that first check
(its outcome in the log; an unreachable address such as https://example.invalid/feed fails
harmlessly), so that they include what the check leaves behind. --smaps prints, for the last
opening of each program, its resident memory by mapping (tools/smaps_summary.py).

Usage: tools/measure_tray.py [--build DIR] [--window SECONDS] [--after-update-check] [--smaps]
Build the release preset first: cmake --build --preset release (DIR defaults to build/release).
For the feed figures, a second build dir:
  cmake --preset release -B build/release-feed -DTALLYGLASS_UPDATE_FEED_URL=https://example.invalid/feed
  cmake --build build/release-feed
  tools/measure_tray.py --build build/release-feed --after-update-check
Exits 1 when a goal is missed.
"""

import argparse
import os
import pathlib
import signal
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "app" / "trayhosts"))

from traysession import (DEMO, HERE, Session, click, client_windows, key,  # noqa: E402
                         parent_window, root_window, wait_until, window_geometry)

sys.path.insert(0, str(ROOT / "tools"))
import smaps_summary  # noqa: E402

# The log lines that end an update check (FeedUpdaterController); at the default log level only
# the first, a failure, is written.
CHECK_OUTCOMES = ("Update check failed", "No update available", "available; running")


def status_field(pid, name):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    raise KeyError(name)


def proportional_kib(pid):
    """PSS: each page shared with other processes counted by its share."""
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    raise KeyError("Pss")


def thread_switches(pid):
    """{thread id: (name, voluntary + involuntary switches)}."""
    found = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            fields = dict(line.split(":", 1) for line in (task / "status").read_text().splitlines()
                          if ":" in line)
            found[task.name] = (name, int(fields["voluntary_ctxt_switches"]) +
                                int(fields["nonvoluntary_ctxt_switches"]))
        except OSError:
            pass
    return found


class Measurement:
    def __init__(self, build, after_update_check=False):
        # Absolute: the probe's codex is a symbolic link to the fake app-server.
        self.build = pathlib.Path(build).resolve()
        self.after_update_check = after_update_check
        self.smaps = {}  # class name -> smaps text of its last opening
        self.tallyglass = self.build / "src" / "app" / "tallyglass"
        self.bare = self.build / "tools" / "tallyglass_bare_tray_app"
        self.probe = self.build / "tools" / "tallyglass_tray_probe"
        self.fake = self.build / "tools" / "tallyglass_fake_app_server"
        for program in (self.tallyglass, self.bare, self.probe, self.fake):
            if not os.access(program, os.X_OK):
                sys.exit(f"{program} is missing: build the release preset first")
        self.session = Session("measure")
        self.session.start_bus()
        self.session.start_xvfb("1280x800")
        self.session.start("openbox", ["openbox", "--sm-disable"])
        config = (HERE / "tint2rc.in").read_text().replace("@POSITION@", "top")
        (self.session.dir / "tint2rc").write_text(config.replace("@ITEMS@", "ST"))
        self.session.start("tint2", ["tint2", "-c", str(self.session.dir / "tint2rc")])
        time.sleep(1)
        self.runs = 0

    def close(self):
        self.session.close()

    def docked(self, classname):
        root = root_window(self.session)

        def probe():
            for window in client_windows(self.session, classname):
                found = window_geometry(self.session, window)
                if found and found[1] and parent_window(self.session, window) not in (root, None):
                    return window, found[0]
            return None

        return wait_until(f"{classname} in the tray", probe, timeout=20)

    def start(self, argv, classname, env=None):
        self.runs += 1
        process = self.session.start_tallyglass(str(argv[0]), *argv[1:], env=env,
                                                name=f"run{self.runs}")
        window = self.docked(classname)
        if self.after_update_check and classname != "tallyglass_bare_tray_app":
            self.wait_for_update_check(f"run{self.runs}")
        return process, window

    def wait_for_update_check(self, name):
        def ended():
            log = self.session.log(name)
            return any(outcome in log for outcome in CHECK_OUTCOMES)

        # The first check is a minute after the start; the fetch has its own time-out.
        wait_until("the end of the first update check", ended, timeout=150, interval=0.5)

    def idle_rss(self, argv, classname):
        process, _ = self.start(argv, classname, {"QT_QPA_PLATFORM": "xcb"})
        time.sleep(3)
        peak = status_field(process.pid, "VmHWM")
        self.session.stop(process)
        return peak

    def opened_memory(self, argv, classname):
        """(peak RSS, PSS) in KiB after one click has opened the popover and it has painted."""
        process, (_, (x, y, width, height)) = self.start(argv, classname,
                                                         {"QT_QPA_PLATFORM": "xcb"})
        time.sleep(2)
        click(self.session, x + width // 2, y + height // 2)
        time.sleep(2)
        peak = status_field(process.pid, "VmHWM")
        pss = proportional_kib(process.pid)
        self.smaps[classname] = pathlib.Path(f"/proc/{process.pid}/smaps").read_text()
        key(self.session, "Escape")
        self.session.stop(process)
        return peak, pss

    def opened(self):
        bare, tray = [], []
        for _ in range(3):
            bare.append(self.opened_memory([self.bare], "tallyglass_bare_tray_app"))
            tray.append(self.opened_memory(self.tray_arguments(), "tallyglass"))
        return tray, bare

    def tray_arguments(self, *extra):
        return [self.tallyglass, "--fixture", str(DEMO), "--notification-state", "authorized",
                *extra]

    def rss(self):
        bare, tray = [], []
        for _ in range(3):
            bare.append(self.idle_rss([self.bare], "tallyglass_bare_tray_app"))
            tray.append(self.idle_rss(self.tray_arguments(), "tallyglass"))
        return statistics.median(tray), statistics.median(bare), tray, bare

    def idle_wakeups(self, window):
        process, _ = self.start(self.tray_arguments(), "tallyglass", {"QT_QPA_PLATFORM": "xcb"})
        time.sleep(5)
        before = thread_switches(process.pid)
        time.sleep(window)
        after = thread_switches(process.pid)
        self.session.stop(process)
        woke = {}
        for tid, (name, count) in after.items():
            delta = count - before.get(tid, (name, 0))[1]
            woke[f"{name}[{tid}]"] = delta
        return woke

    def probed(self, seconds):
        """Latency samples during refreshes with the login-shell lookup, then ten openings."""
        home = self.session.dir / "probe-home"
        (home / "bin").mkdir(parents=True, exist_ok=True)
        codex = home / "bin" / "codex"
        if not codex.exists():
            codex.symlink_to(self.fake)
        # A login shell that takes its time, as a heavy profile does.
        (home / ".profile").write_text(f'sleep 0.3\nPATH="{home}/bin:$PATH"\n')
        log = self.session.dir / "probe.log"
        env = {"QT_QPA_PLATFORM": "xcb", "HOME": str(home), "TALLYGLASS_PROBE_LOG": str(log),
               "TALLYGLASS_PROBE_LATENCY": "1"}
        self.runs += 1
        name = f"run{self.runs}"
        process = self.session.start_tallyglass(
            str(self.probe), "--verbose", "--notification-state", "authorized",
            "--poll-interval", "5", env=env, name=name)
        window, (x, y, width, height) = self.docked("tallyglass_tray_probe")
        time.sleep(seconds)
        refreshes = self.session.log(name).count("Updated weekly remaining")
        # The openings: latency samples stop counting first (clicks are input, not refreshes).
        latency = [int(line.split()[1]) for line in log.read_text().splitlines()
                   if line.startswith("latency ")]
        for _ in range(10):
            click(self.session, x + width // 2, y + height // 2)
            time.sleep(0.4)
            key(self.session, "Escape")
            time.sleep(0.4)
        self.session.stop(process)
        clicks = [int(line.split()[1]) for line in log.read_text().splitlines()
                  if line.startswith("clickToPaint ")]
        return latency, refreshes, clicks


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--window", type=float, default=60)
    parser.add_argument("--after-update-check", action="store_true")
    parser.add_argument("--smaps", action="store_true")
    arguments = parser.parse_args()

    # A timeout's SIGTERM still ends the session's programs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    measurement = Measurement(arguments.build, arguments.after_update_check)
    ok = True

    def report(label, value, goal, passed):
        nonlocal ok
        ok = ok and passed
        print(f"{label:<64} {value:>14}  (goal {goal}) {'ok' if passed else 'MISSED'}")

    try:
        tray, bare, trays, bares = measurement.rss()
        report("idle peak RSS, tray program / bare Qt tray app", f"{tray / bare:.3f}",
               "<= 1.25", tray / bare <= 1.25)
        print(f"    tray {tray} KiB (runs {trays}), bare {bare} KiB (runs {bares})")

        opened_trays, opened_bares = measurement.opened()
        median = statistics.median
        for index, name in ((0, "peak RSS"), (1, "PSS")):
            tray_value = median(t[index] for t in opened_trays)
            bare_value = median(b[index] for b in opened_bares)
            ratio = tray_value / bare_value
            goal = index == 0
            report(f"after one opening, {name}, tray program / bare Qt tray app",
                   f"{ratio:.3f}", "<= 1.25" if goal else "information",
                   ratio <= 1.25 or not goal)
            print(f"    tray {tray_value} KiB (runs {[t[index] for t in opened_trays]}), "
                  f"bare {bare_value} KiB (runs {[b[index] for b in opened_bares]})")
        if arguments.smaps:
            for classname, text in measurement.smaps.items():
                print(f"    {classname}, last opening, by mapping:")
                smaps_summary.render(smaps_summary.summary(text), smallest=256)

        woke = measurement.idle_wakeups(arguments.window)
        total = sum(woke.values())
        report(f"idle wake-ups of all threads in {arguments.window:g} s", total, "0",
               total == 0)
        print("    " + ", ".join(f"{name} {count}" for name, count in sorted(woke.items())))

        latency, refreshes, clicks = measurement.probed(32)
        p99 = percentile(latency, 0.99) / 1000
        report(f"GUI event latency p99 over {refreshes} refreshes, ms / 16 ms",
               f"{p99 / 16:.3f}", "<= 1", p99 <= 16 and refreshes >= 3)
        print(f"    p99 {p99:.2f} ms, p50 {percentile(latency, 0.5) / 1000:.2f} ms, "
              f"max {max(latency) / 1000:.2f} ms, {len(latency)} samples")
        if clicks:
            median = statistics.median(clicks) / 1000
            report("click to first painted popover frame, median ms / 50 ms",
                   f"{median / 50:.3f}", "<= 1", median <= 50)
            print(f"    median {median:.1f} ms, first (builds the popover) "
                  f"{clicks[0] / 1000:.1f} ms, slowest {max(clicks) / 1000:.1f} ms, "
                  f"{len(clicks)} openings")
        else:
            report("click to first painted popover frame", "no opening", "<= 50 ms", False)
    finally:
        measurement.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
