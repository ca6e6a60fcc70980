#!/usr/bin/env python3
"""The README's commands for the tray pictures and for fuzzing, run as written from the checkout.

Usage: readme_commands_test.py SOURCE_DIR BINARY_DIR --launcher=COMPILER_LAUNCHER [TEST...]
The fuzzing command runs for 20 seconds instead of an hour; the pictures go to a folder of the
test's own instead of docs/, named relative to the checkout as the README names docs.
"""

import fcntl
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = BINARY = LAUNCHER = None


def readme_block(marker):
    """The indented command block of the README holding marker, its continued lines joined."""
    text = (SOURCE / "README.md").read_text()
    for block in re.findall(r"(?:^ {6} *\S.*\n)+", text, re.MULTILINE):
        if marker in block:
            return re.sub(r"\\\n\s*", "", textwrap.dedent(block)).strip()
    raise AssertionError(f"no command block with {marker} in the README")


def run(command, env=None):
    return subprocess.run(["bash", "-c", command], cwd=SOURCE, env=env, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


class ReadmeCommands(unittest.TestCase):
    def test_pictures(self):
        """It finds the tray tests, and takes a relative folder from the checkout."""
        command = readme_block("TALLYGLASS_SCREENSHOT_DIR=")
        preset = re.search(r"--preset (\S+)", command).group(1)
        # This build stands for the preset's: the command runs on whichever build this is.
        if BINARY != SOURCE / "build" / preset:
            command = command.replace(f"--preset {preset}", f"--test-dir {BINARY}")
        listed = run(command + " -N")
        self.assertEqual(listed.returncode, 0, listed.stdout)
        for test in ("trayhosts.xembed", "trayhosts.statusNotifierItem"):
            self.assertIn(test, listed.stdout)

        # Waybar's pictures, the quick one, into a folder named from the checkout.
        with tempfile.TemporaryDirectory(dir=BINARY) as folder:
            relative = os.path.relpath(folder, SOURCE)
            command = re.sub(r"TALLYGLASS_SCREENSHOT_DIR=\S+", f"TALLYGLASS_SCREENSHOT_DIR={relative}",
                             command).replace("-R trayhosts", "-R trayhosts.statusNotifierItem")
            taken = run(command)
            self.assertEqual(taken.returncode, 0, taken.stdout)
            for picture in ("tray-panel.png", "tray-waybar-light.png"):
                path = pathlib.Path(folder) / picture
                self.assertTrue(path.exists(), f"no {path}\n{taken.stdout}")
                self.assertEqual(path.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_fuzzing(self):
        """The fuzz preset configures and builds, and the run from the seeds finds nothing."""
        commands = readme_block("tallyglass_fuzz_decode")
        self.assertIn("cmake --preset fuzz", commands)
        self.assertIn("-max_total_time=3600", commands)
        commands = "set -e\n" + commands.replace("-max_total_time=3600", "-max_total_time=20")
        env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4")
        if LAUNCHER:
            env["CMAKE_CXX_COMPILER_LAUNCHER"] = LAUNCHER
        (SOURCE / "build").mkdir(exist_ok=True)
        # One run at a time in the preset's folder, whichever build's suite starts it.
        with open(SOURCE / "build" / ".fuzz-preset.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            fuzzed = run(commands, env)
        self.assertEqual(fuzzed.returncode, 0, fuzzed.stdout[-8000:])
        stats = dict(re.findall(r"^stat::(\w+):\s*(\d+)", fuzzed.stdout, re.MULTILINE))
        print(f"fuzzing: {stats}", file=sys.stderr)
        self.assertGreater(int(stats.get("number_of_executed_units", 0)), 0, fuzzed.stdout[-4000:])


if __name__ == "__main__":
    SOURCE, BINARY = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    # Given with its option name: CMake drops an empty argument, which would shift the rest.
    LAUNCHER = sys.argv[3].removeprefix("--launcher=")
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
