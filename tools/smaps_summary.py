#!/usr/bin/env python3
"""Where a process's resident memory is: /proc/PID/smaps summed by mapping.

Usage:
  tools/smaps_summary.py PID                 a running process
  tools/smaps_summary.py --at-exit -- PROGRAM [ARGUMENT...]
                                             a short-lived program, read as it calls exit_group
                                             (under gdb, so without address-space randomisation)
Rows are libraries and programs by file name (all their segments together), then the anonymous
kinds: [heap], [stack], other anonymous memory (thread stacks, malloc arenas, mmap'd blocks).
"""

import argparse
import collections
import os
import pathlib
import subprocess
import sys
import tempfile


def summary(smaps_text):
    """{mapping name: (Rss KiB, Pss KiB)}, largest first."""
    rows = collections.defaultdict(lambda: [0, 0])
    name = None
    for line in smaps_text.splitlines():
        fields = line.split()
        if not fields:
            continue
        if "-" in fields[0] and not fields[0].endswith(":"):
            # An address range line: "start-end perms offset dev inode [path]".
            name = " ".join(fields[5:]) if len(fields) > 5 else "[anonymous]"
            if name.startswith("/"):
                name = os.path.basename(name)
        elif fields[0] == "Rss:":
            rows[name][0] += int(fields[1])
        elif fields[0] == "Pss:":
            rows[name][1] += int(fields[1])
    return dict(sorted(rows.items(), key=lambda item: -item[1][0]))


def render(rows, out=sys.stdout, smallest=16):
    total = sum(rss for rss, _ in rows.values())
    print(f"{'mapping':<44} {'Rss KiB':>8} {'Pss KiB':>8}", file=out)
    rest = [0, 0]
    for name, (rss, pss) in rows.items():
        if rss >= smallest:
            print(f"{name[:44]:<44} {rss:>8} {pss:>8}", file=out)
        else:
            rest[0] += rss
            rest[1] += pss
    if rest[0]:
        print(f"{f'(the rest, each under {smallest} KiB)':<44} {rest[0]:>8} {rest[1]:>8}",
              file=out)
    print(f"{'total':<44} {total:>8}", file=out)


def at_exit(argv):
    with tempfile.TemporaryDirectory() as work:
        target = pathlib.Path(work) / "smaps"
        script = (f"import gdb\n"
                  f"pid = gdb.selected_inferior().pid\n"
                  f"open({str(target)!r}, 'w').write(open(f'/proc/{{pid}}/smaps').read())\n")
        (pathlib.Path(work) / "read.py").write_text(script)
        subprocess.run(["gdb", "-batch", "-nx", "-ex", "set startup-with-shell off",
                        "-ex", "catch syscall exit_group", "-ex", "run",
                        "-ex", f"source {work}/read.py", "-ex", "kill", "--args", *argv],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        if not target.exists():
            sys.exit("gdb did not stop the program at its exit")
        return target.read_text()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--at-exit", action="store_true")
    parser.add_argument("target", nargs="+")
    arguments = parser.parse_args()
    if arguments.at_exit:
        text = at_exit(arguments.target)
    else:
        text = pathlib.Path(f"/proc/{int(arguments.target[0])}/smaps").read_text()
    render(summary(text))


if __name__ == "__main__":
    main()
