#!/usr/bin/env python3
"""The tray program as a StatusNotifierItem in Waybar's tray, under sway's headless backend.

sway refuses to run as root, so when the test runs as root every program of the session (bus,
sway, Waybar, the tray program and the probes) runs as the unprivileged user nobody.

Usage: sni_tray_test.py PROGRAM
With TALLYGLASS_SCREENSHOT_DIR set, the panel with the icon is saved there as tray-panel.png.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import unittest

from traysession import DEMO, HERE, Session, wait_until

WIDTH, HEIGHT = 1280, 800
GLYPH_CELLS = [  # bottom-left corners of the nine cells on the 18-unit canvas, y upwards
    (1.8 + 5.25 * (i % 3), 2.6 + 5.2 * (2 - i // 3)) for i in range(9)]
CELL_WIDTH, CELL_HEIGHT, CELL_SLANT = 4, 3.6, 1.05


def as_user():
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


class StatusNotifierTray(unittest.TestCase):
    program = None

    def setUp(self):
        self.session = Session("sni")
        self.addCleanup(self.session.close)
        if os.geteuid() == 0:
            os.chown(self.session.dir, 65534, 65534)
        for name in ("sway.conf", "waybar.json"):
            shutil.copy(HERE / name, self.session.dir / name)
        self.user = as_user()
        self.start_bus()
        self.start_sway()

    def run_as_user(self, *argv):
        result = subprocess.run(self.user + list(argv), env=self.session.env,
                                capture_output=True, text=True, check=False, timeout=30)
        return result

    def start_bus(self):
        address_file = self.session.dir / "bus-address"
        with open(address_file, "wb") as out:
            self.session.start("dbus-daemon", self.user + [
                "dbus-daemon", f"--config-file={HERE.parent.parent / 'monitor' / 'session' / 'session-bus.conf'}",
                f"--address=unix:path={self.session.dir}/bus", "--nofork", "--print-address=1"],
                stdout=out)
        address = wait_until("the session bus", lambda: address_file.read_text().strip())
        self.session.env["DBUS_SESSION_BUS_ADDRESS"] = address.splitlines()[0]

    def start_sway(self):
        env = dict(self.session.env, WLR_BACKENDS="headless", WLR_RENDERER="pixman",
                   WLR_LIBINPUT_NO_DEVICES="1")
        self.session.start("sway", self.user + ["sway", "-c", str(self.session.dir / "sway.conf")],
                           env=env)
        socket = wait_until("sway's Wayland socket", lambda: next(
            (p.name for p in self.session.dir.glob("wayland-*") if not p.name.endswith(".lock")),
            None))
        self.session.env["WAYLAND_DISPLAY"] = socket
        ipc = wait_until("sway's IPC socket", lambda: next(self.session.dir.glob("sway-ipc.*"),
                                                             None))
        self.session.env["SWAYSOCK"] = str(ipc)

    def start_waybar(self):
        return self.session.start("waybar", self.user + [
            "waybar", "-c", str(self.session.dir / "waybar.json")])

    def registered_items(self):
        result = self.run_as_user(
            "busctl", f"--address={self.session.env['DBUS_SESSION_BUS_ADDRESS']}", "--json=short",
            "get-property", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
        if result.returncode != 0:
            return []
        return json.loads(result.stdout)["data"]

    def item_property(self, service, path, name):
        result = self.run_as_user(
            "busctl", f"--address={self.session.env['DBUS_SESSION_BUS_ADDRESS']}", "--json=short",
            "get-property", service, path, "org.kde.StatusNotifierItem", name)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)["data"]

    def sway_windows(self):
        result = self.run_as_user("swaymsg", "-t", "get_tree", "-r")
        windows = []

        def walk(node):
            if node.get("app_id") == "tallyglass" and node.get("visible"):
                windows.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        if result.returncode == 0:
            walk(json.loads(result.stdout))
        return windows

    def assert_glyph(self, pixmap, filled):
        """The pixmap shows `filled` filled cells (from the last cell backwards), the rest empty;
        filled cells are light, for the dark panel the test asks for."""
        width, height, data = pixmap
        self.assertEqual(len(data), width * height * 4)
        for index, (x, y) in enumerate(GLYPH_CELLS):
            cx = (x + (CELL_WIDTH + CELL_SLANT) / 2) * width / 18
            cy = (18 - (y + CELL_HEIGHT / 2)) * height / 18
            offset = (int(cy) * width + int(cx)) * 4
            alpha, red, green, blue = data[offset:offset + 4]  # ARGB32, network byte order
            if index >= 9 - filled:
                self.assertGreater(alpha, 200, f"cell {index} of a {width} px glyph is not filled")
                self.assertGreater(min(red, green, blue), 180, f"cell {index} is not light")
            else:
                self.assertLess(alpha, 60, f"cell {index} of a {width} px glyph is filled")

    def test_item_registers_shows_the_glyph_and_activate_opens_the_popover(self):
        # The program before the panel: it waits for a StatusNotifierItem host.
        # Waybar's panel is dark; no settings portal runs here to say so.
        env = dict(self.session.env, QT_QPA_PLATFORM="wayland", TALLYGLASS_TRAY_THEME="dark",
                   # Under AddressSanitizer: full stacks, so that the suppressions see the library.
                   ASAN_OPTIONS="fast_unwind_on_malloc=0",
                   LSAN_OPTIONS=f"suppressions={HERE / 'lsan-wayland.supp'}")
        process = self.session.start("tallyglass", self.user + [
            self.program, "--verbose", "--notification-state", "authorized", "--fixture",
            str(DEMO)], env=env)
        wait_until("the wait for a tray",
                   lambda: "No system tray yet" in self.session.log("tallyglass"))
        self.start_waybar()
        try:
            items = wait_until("the registered item", self.registered_items, timeout=20)
        except AssertionError:
            self.fail(f"no item registered\n{self.session.logs()}")
        service, _, path = items[0].partition("/")
        path = "/" + path

        # 62.5 % remaining: six of nine cells filled, in every size offered.
        pixmaps = wait_until("the glyph", lambda: self.item_property(service, path, "IconPixmap"))
        self.assertTrue(any(w == 22 or w == 24 for w, _, _ in pixmaps), pixmaps and
                        [p[:2] for p in pixmaps])
        for pixmap in pixmaps:
            if pixmap[0] >= 16:
                self.assert_glyph(pixmap, 6)
        tooltip = self.item_property(service, path, "ToolTip")
        self.assertIn("Codex weekly remaining: 63% weekly remaining", json.dumps(tooltip))

        shots = os.environ.get("TALLYGLASS_SCREENSHOT_DIR")
        if shots:
            target = self.session.dir / "tray-panel.png"
            result = self.run_as_user("grim", "-g", f"{WIDTH - 360},0 360x30", str(target))
            self.assertEqual(result.returncode, 0, result.stderr)
            shutil.copy(target, pathlib.Path(shots) / "tray-panel.png")

        result = self.run_as_user(
            "busctl", f"--address={self.session.env['DBUS_SESSION_BUS_ADDRESS']}", "call",
            service, path, "org.kde.StatusNotifierItem", "Activate", "ii", "1200", "15")
        self.assertEqual(result.returncode, 0, result.stderr)
        try:
            popover = wait_until("the popover", self.sway_windows, timeout=10)[0]
        except AssertionError:
            self.fail(f"Activate did not open the popover\n{self.session.logs()}")
        self.assertTrue(386 <= popover["rect"]["width"] <= 480, popover["rect"])

        self.session.stop(process)
        self.assertEqual(process.returncode, 0, self.session.log("tallyglass"))


if __name__ == "__main__":
    StatusNotifierTray.program = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
