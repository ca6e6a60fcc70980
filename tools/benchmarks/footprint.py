#!/usr/bin/env python3
"""What the user pays for the live connection to Codex, as ratios in one run (median of --runs).

Between polls of `tallyglass --watch --poll-interval 300` after one successful reading (the
fake app-server answers it):
  whole tree's RSS (tallyglass and every descendant) / tallyglass's own      goal <= 1.0
  the same tree / the tree of a kept Codex child (tallyglass + an idle `codex app-server` after
    its handshake, through the npm launcher as before, and native)          information
  wakeups (context switches) of every process in the tree over --window s    goal 0
  ... and those of the kept Codex child's tree over the same window         information

One read with a fresh child against the real Codex CLI (empty CODEX_HOME: the handshake, then
the read is refused for want of a login), `tallyglass --once` against a bare client doing the
same exchange with the same Codex:
  wall time and CPU (user + kernel, the whole tree), native binary           goal <= 1.1
  the same through the node launcher (a wrapper layout tallyglass does not resolve)
                                                                             goal <= 1.1
  tallyglass given the launcher's path (it runs the native binary) / the bare launcher
                                                                             information

Usage: footprint.py [--tallyglass PATH] [--fake PATH] [--codex PATH] [--runs N] [--window S]
Exit status 1 when a goal is missed. Build the release preset first.
"""
import argparse
import json
import os
import pathlib
import resource
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
TICKS = os.sysconf("SC_CLK_TCK")


def descendants(pid):
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry.name))
    tree, pending = [], [pid]
    while pending:
        current = pending.pop()
        tree.append(current)
        pending.extend(children.get(current, []))
    return tree


def rss_kib(pid):
    try:
        return int((pathlib.Path(f"/proc/{pid}/statm")).read_text().split()[1]) * PAGE_KIB
    except OSError:
        return 0


def switches(pid):
    total = 0
    try:
        for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def tree_switches(pids):
    return {pid: switches(pid) for pid in pids}


def base_environment(home, codex_home):
    return {"HOME": str(home), "CODEX_HOME": str(codex_home), "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8", "TZ": "UTC"}


def fresh_homes(folder, name):
    home = pathlib.Path(folder) / name / "home"
    codex_home = pathlib.Path(folder) / name / "codex-home"
    home.mkdir(parents=True)
    codex_home.mkdir(parents=True)
    return home, codex_home


def read_line_until(stream, deadline, wanted):
    seen = b""
    while True:
        while b"\n" in seen:
            line, seen = seen.split(b"\n", 1)
            if wanted(line):
                return line
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            sys.exit("no answer in time")
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            sys.exit("the stream ended")
        seen += chunk


def stop_group(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


class BareClient:
    """The exchange tallyglass has with the app-server, written by hand."""

    def __init__(self, program, environment):
        self.process = subprocess.Popen([program, "app-server"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=environment, cwd=environment["HOME"],
                                        start_new_session=True)

    def request(self, message, expect_id):
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()
        if expect_id is not None:
            read_line_until(self.process.stdout, time.monotonic() + 60,
                            lambda line: json.loads(line).get("id") == expect_id)

    def handshake(self):
        self.request({"method": "initialize", "id": 1, "params": {"clientInfo": {
            "name": "tallyglass", "title": "Tallyglass", "version": "bench"}}}, 1)
        self.request({"method": "initialized", "params": {}}, None)

    def read(self):
        self.request({"method": "account/rateLimits/read", "id": 2, "params": {}}, 2)

    def end(self):
        """Stops the group and returns the tree's CPU seconds (the child waits for its own)."""
        self.process.stdin.close()
        stop_group(self.process)
        _, _, usage = os.wait4(self.process.pid, 0)
        self.process.returncode = 0
        return usage.ru_utime + usage.ru_stime


def timed(run):
    start = time.monotonic()
    cpu = run()
    return time.monotonic() - start, cpu


def tallyglass_read(tallyglass, codex, folder, name):
    home, codex_home = fresh_homes(folder, name)
    process = subprocess.Popen(
        [tallyglass, "--once", "--format", "json", "--codex-path", codex,
         "--disable-codex-fallbacks", "--notification-state", "denied"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=base_environment(home, codex_home))
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    if b"authentication required" not in output and b'"state":"ready"' not in output:
        sys.exit(f"tallyglass --once gave no answer of Codex: {output[:300]!r}")
    return usage.ru_utime + usage.ru_stime


def bare_read(program, environment_extra, folder, name):
    home, codex_home = fresh_homes(folder, name)
    environment = base_environment(home, codex_home) | environment_extra
    client = BareClient(program, environment)
    client.handshake()
    client.read()
    return client.end()


def native_of(launcher):
    package = pathlib.Path(os.path.realpath(launcher)).parent.parent
    target = {"x86_64": "x86_64-unknown-linux-musl", "aarch64": "aarch64-unknown-linux-musl"}[
        os.uname().machine]
    platform = {"x86_64": "codex-linux-x64", "aarch64": "codex-linux-arm64"}[os.uname().machine]
    binary = package.parent / platform / "vendor" / target / "bin" / "codex"
    return str(binary), {"CODEX_MANAGED_PACKAGE_ROOT": str(package), "CODEX_MANAGED_BY_NPM": "1"}


def between_polls(tallyglass, fake, folder, index, window_seconds):
    """Starts a --watch at 300 s; returns (process, tree after the read settles)."""
    home, codex_home = fresh_homes(folder, f"watch{index}")
    process = subprocess.Popen(
        [tallyglass, "--watch", "--format", "json", "--poll-interval", "300", "--codex-path",
         fake, "--disable-codex-fallbacks", "--notification-state", "authorized"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=base_environment(home, codex_home))
    read_line_until(process.stdout, time.monotonic() + 30,
                    lambda line: json.loads(line).get("state") == "ready")
    return process


def kept_child(program, environment_extra, folder, name):
    home, codex_home = fresh_homes(folder, name)
    client = BareClient(program, base_environment(home, codex_home) | environment_extra)
    client.handshake()
    return client


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tallyglass", default=str(ROOT / "build/release/src/app/tallyglass"))
    parser.add_argument("--fake",
                        default=str(ROOT / "build/release/tools/tallyglass_fake_app_server"))
    parser.add_argument("--codex", default=str(ROOT / ".cache/codex-cli/node_modules/.bin/codex"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--window", type=float, default=60)
    arguments = parser.parse_args()

    failed = False

    def check(label, value, goal, detail=""):
        nonlocal failed
        ok = goal is None or value <= goal
        failed |= not ok
        mark = "    " if goal is None else ("ok  " if ok else "MISS")
        target = "" if goal is None else f" (goal <= {goal})"
        print(f"{mark} {label}: {value:.2f}{target} {detail}".rstrip())

    native, native_extra = native_of(arguments.codex)
    with tempfile.TemporaryDirectory(prefix="tallyglass-footprint-") as folder:
        # The fake app-server runs under the name codex, as a user's would.
        fake = pathlib.Path(folder) / "bin" / "codex"
        fake.parent.mkdir()
        fake.symlink_to(arguments.fake)
        # A launcher layout tallyglass does not resolve: node runs the package's launcher.
        wrapper = pathlib.Path(folder) / "bin" / "codex-via-node"
        wrapper.write_text(f"#!/bin/sh\nexec node {os.path.realpath(arguments.codex)} \"$@\"\n")
        wrapper.chmod(0o755)

        # Between polls: all runs side by side, so one window serves them all.
        watches = [between_polls(arguments.tallyglass, str(fake), folder, i, arguments.window)
                   for i in range(arguments.runs)]
        kept = {"launcher": [kept_child(str(wrapper), {}, folder, f"kept-l{i}")
                             for i in range(arguments.runs)],
                "native": [kept_child(native, native_extra, folder, f"kept-n{i}")
                           for i in range(arguments.runs)]}
        time.sleep(3)  # the stopped children end within the kill grace
        trees = [descendants(w.pid) for w in watches]
        kept_trees = {k: [descendants(c.process.pid) for c in v] for k, v in kept.items()}
        own = [rss_kib(w.pid) for w in watches]
        whole = [sum(rss_kib(p) for p in tree) for tree in trees]
        kept_rss = {k: [sum(rss_kib(p) for p in tree) for tree in v]
                    for k, v in kept_trees.items()}
        before = [tree_switches(tree) for tree in trees]
        kept_before = {k: [tree_switches(t) for t in v] for k, v in kept_trees.items()}
        time.sleep(arguments.window)
        wakeups = [sum(switches(p) - s for p, s in b.items()) for b in before]
        kept_wakeups = {k: [sum(switches(p) - s for p, s in b.items()) for b in v]
                        for k, v in kept_before.items()}
        for w in watches:
            w.send_signal(signal.SIGTERM)
            w.wait(timeout=10)
        for clients in kept.values():
            for client in clients:
                client.end()

        median = statistics.median
        processes = median(len(t) for t in trees)
        check("tree RSS between polls / tallyglass's own", median(whole) / median(own), 1.0,
              f"[{median(whole) / 1024:.1f} MiB vs {median(own) / 1024:.1f} MiB; "
              f"{processes:g} process(es)]")
        for kind in ("launcher", "native"):
            kept_tree = median(own) + median(kept_rss[kind])
            check(f"tree RSS between polls / with a kept child ({kind})",
                  median(whole) / kept_tree, None,
                  f"[{median(whole) / 1024:.1f} MiB vs {kept_tree / 1024:.1f} MiB; the child "
                  f"{median(kept_rss[kind]) / 1024:.1f} MiB in "
                  f"{median(len(t) for t in kept_trees[kind]):g} process(es)]")
        check(f"wakeups of the tree in {arguments.window:g} s between polls", median(wakeups), 0)
        for kind in ("launcher", "native"):
            check(f"wakeups of a kept child ({kind}) in {arguments.window:g} s",
                  median(kept_wakeups[kind]), None)

        # One read with a fresh child, alternating so that load drifts hit both alike.
        samples = {key: [] for key in ("tg-native", "bare-native", "tg-node", "bare-node",
                                       "tg-launcher")}
        for i in range(arguments.runs):
            samples["tg-native"].append(timed(lambda: tallyglass_read(
                arguments.tallyglass, native, folder, f"tn{i}")))
            samples["bare-native"].append(timed(lambda: bare_read(
                native, native_extra, folder, f"bn{i}")))
            samples["tg-node"].append(timed(lambda: tallyglass_read(
                arguments.tallyglass, str(wrapper), folder, f"tl{i}")))
            samples["bare-node"].append(timed(lambda: bare_read(str(wrapper), {}, folder,
                                                                f"bl{i}")))
            samples["tg-launcher"].append(timed(lambda: tallyglass_read(
                arguments.tallyglass, arguments.codex, folder, f"tr{i}")))
        wall = {k: median(s[0] for s in v) for k, v in samples.items()}
        cpu = {k: median(s[1] for s in v) for k, v in samples.items()}
        for kind, tg, bare in (("native binary", "tg-native", "bare-native"),
                               ("node launcher", "tg-node", "bare-node")):
            check(f"read with a fresh child, time / bare client's ({kind})", wall[tg] / wall[bare],
                  1.1, f"[{wall[tg] * 1000:.0f} ms vs {wall[bare] * 1000:.0f} ms]")
            check(f"read with a fresh child, CPU / bare client's ({kind})", cpu[tg] / cpu[bare],
                  1.1, f"[{cpu[tg] * 1000:.0f} ms vs {cpu[bare] * 1000:.0f} ms]")
        check("read given the launcher's path (run natively), time / bare launcher's",
              wall["tg-launcher"] / wall["bare-node"], None,
              f"[{wall['tg-launcher'] * 1000:.0f} ms vs {wall['bare-node'] * 1000:.0f} ms]")
        check("read given the launcher's path (run natively), CPU / bare launcher's",
              cpu["tg-launcher"] / cpu["bare-node"], None,
              f"[{cpu['tg-launcher'] * 1000:.0f} ms vs {cpu['bare-node'] * 1000:.0f} ms]")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
