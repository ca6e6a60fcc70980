#!/usr/bin/env python3
"""The tray program's heap, threads and descriptors over many polls, in one run.

In a private session (session bus, Xvfb, openbox, tint2's XEmbed tray) it runs
tallyglass_tray_soak: the tray program on a fixture that changes with every poll, polled as fast
as each refresh settles, the popover opened and closed every ten polls. After a warm-up it reports
the growth of the live heap per poll (goal: at most 16 bytes, allocator noise) and the threads
and open descriptors before and after (goal: unchanged).

Usage: tools/soak_tray.py [--build DIR] [--polls N] [--warmup N] [--popover-every N] [--history]
                         [--window-every N] [--wrap COMMAND]
--history keeps every reading in a history store of the session (as a tray that is not on a
fixture does), so the week chart is loaded from it; --window-every 0 keeps one weekly window for
the whole run, so the chart holds every reading (--popover-every 30 --history --window-every 0 is
a tray read every second with its popover opened now and then); --wrap runs the program under COMMAND (split
at spaces), heaptrack for one.
DIR defaults to build/release (cmake --build --preset release first). Exits 1 when a goal is missed.
"""

import argparse
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "app" / "trayhosts"))

from traysession import HERE, Session, wait_until  # noqa: E402

HEAP_PER_POLL_GOAL = 16
# With one window (--window-every 0) the week's readings are kept by design (in the chart's copy
# and in the store's page cache, up to its bound), so the live heap grows a little per poll; the
# resident set must still stay nearly flat (it grew 1.4 KiB a poll while the chart stroked every
# reading).
RESIDENT_PER_POLL_GOAL = 512


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--polls", type=int, default=4000)
    parser.add_argument("--warmup", type=int, default=4000)
    parser.add_argument("--wrap", default="")
    parser.add_argument("--popover-every", type=int, default=10)
    parser.add_argument("--history", action="store_true")
    parser.add_argument("--window-every", type=int, default=100,
                        help="a new weekly window every N polls; 0: one window all run")
    args = parser.parse_args()
    program = pathlib.Path(args.build) / "tools" / "tallyglass_tray_soak"

    with Session("soak") as session:
        session.start_bus()
        session.start_xvfb("1280x800")
        session.start("openbox", ["openbox", "--sm-disable"])
        config = (HERE / "tint2rc.in").read_text().replace("@POSITION@", "top")
        (session.dir / "tint2rc").write_text(config.replace("@ITEMS@", "ST"))
        session.start("tint2", ["tint2", "-c", str(session.dir / "tint2rc")])
        fixture = session.dir / "limits.json"
        fixture.write_text('{"rateLimits":{"limitId":"codex","primary":{"usedPercent":10,'
                           '"windowDurationMins":10080,"resetsAt":1799053200}}}')
        output = session.dir / "soak.out"
        history = ["--history", str(session.dir / "history.sqlite3")] if args.history else []
        with open(output, "wb") as out:
            process = session.start(
                "soak", [*args.wrap.split(), str(program), "--fixture", str(fixture), "--poll-interval", "300",
                         "--notification-state", "denied", *history],
                env={**session.env, "QT_QPA_PLATFORM": "xcb",
                     "TALLYGLASS_SOAK_POLLS": str(args.polls),
                     "TALLYGLASS_SOAK_WARMUP": str(args.warmup),
                     "TALLYGLASS_SOAK_POPOVER_EVERY": str(args.popover_every),
                     "TALLYGLASS_SOAK_WINDOW_EVERY": str(args.window_every)},
                stdout=out)
            try:
                status = process.wait(timeout=max(300, (args.polls + args.warmup) // 10))
            except subprocess.TimeoutExpired:
                print("the soak did not finish\n" + session.logs())
                return 1
        figures = {}
        for line in output.read_text().splitlines():
            name, *values = line.split() or [""]
            if name in ("polls", "heapPerPoll", "threads", "fds", "rssKib"):  # a wrapper may write too
                figures[name] = [float(value) for value in values]
        if status != 0 or "heapPerPoll" not in figures:
            print(f"the soak failed ({status})\n" + session.logs())
            return 1

    heap = figures["heapPerPoll"][0]
    threads, fds = figures["threads"], figures["fds"]
    print(f"polls measured          {int(figures['polls'][0])} (after {args.warmup} to warm up)")
    heap_goal = f" (goal: at most {HEAP_PER_POLL_GOAL} B)" if args.window_every else ""
    print(f"live heap per poll      {heap:.1f} B{heap_goal}")
    print(f"threads before, after   {int(threads[0])}, {int(threads[1])} (goal: unchanged; "
          "Qt's pool threads not counted)")
    print(f"descriptors before/after {int(fds[0])}, {int(fds[1])} (Qt's pool threads hold one each)")
    rss = figures["rssKib"]
    resident = (rss[1] - rss[0]) * 1024 / figures["polls"][0]
    print(f"resident before, after  {rss[0] / 1024:.1f}, {rss[1] / 1024:.1f} MiB "
          f"({resident:.0f} B per poll)")
    if args.window_every == 0:
        print(f"  goal: at most {RESIDENT_PER_POLL_GOAL} B per poll; the heap keeps the week's readings")
        met = resident <= RESIDENT_PER_POLL_GOAL
    else:
        met = heap <= HEAP_PER_POLL_GOAL
    met = met and threads[1] <= threads[0]
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
