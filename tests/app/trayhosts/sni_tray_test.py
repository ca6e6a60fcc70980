#!/usr/bin/env python3
"""The tray program as a StatusNotifierItem in Waybar's tray, under sway's headless backend.

sway refuses to run as root, so when the test runs as root every program of the session (bus,
sway, Waybar, the settings portal, the tray program and the probes) runs as the unprivileged user
nobody. That user may not be able to enter the checkout or the build tree (a checkout under
/root, or in a fresh mktemp -d): everything it runs or reads is copied into the session's own
folder first.

Usage: sni_tray_test.py PROGRAM
With TALLYGLASS_SCREENSHOT_DIR set, Waybar's panel with the icon is saved there as
tray-panel.png (its default style) and tray-waybar-light.png (a light style, the portal
preferring light).
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import time
import unittest

from traysession import (BUS_CONFIG, DEMO, GLYPH_CELLS, CELL_HEIGHT, CELL_SLANT, CELL_WIDTH,
                         HERE, MARKED_STATES, Session, contrast, glyph_legibility, read_ppm,
                         screenshot_dir, state_shortfalls, wait_until, write_png)

WIDTH, HEIGHT = 1280, 800
BAR_HEIGHT, ICON_SIZE = 30, 22  # waybar.json
SYSTEM_LIBRARIES = ("/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/")
LIGHT_STYLE = """window#waybar { background-color: #eeeeee; color: #1d1d1f; }
"""


def as_user():
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


def private_libraries(program):
    """The shared libraries of program that are not the system's (a shared-library build)."""
    result = subprocess.run(["ldd", str(program)], capture_output=True, text=True, check=False)
    found = []
    for line in result.stdout.splitlines():
        if "=>" in line:
            path = line.split("=>", 1)[1].split("(")[0].strip()
            if path.startswith("/") and not path.startswith(SYSTEM_LIBRARIES):
                found.append(pathlib.Path(path))
    return found


class StatusNotifierTray(unittest.TestCase):
    program = None

    def setUp(self):
        self.session = Session("sni")
        self.addCleanup(self.session.close)
        folder = self.session.dir
        for source in (HERE / "sway.conf", HERE / "waybar.json", HERE / "fake_portal.py",
                       HERE / "lsan-wayland.supp", BUS_CONFIG, DEMO):
            shutil.copy(source, folder / source.name)
        (folder / "waybar-light.css").write_text(LIGHT_STYLE)
        # The program with the tray program it starts beside it, and any library of their own:
        # the build tree may be out of the user's reach.
        program = pathlib.Path(self.program)
        self.program_copy = folder / "bin" / program.name
        self.program_copy.parent.mkdir()
        libraries = folder / "lib"
        libraries.mkdir()
        for executable in (program, program.parent / "tallyglass-tray"):
            if executable.exists():
                shutil.copy2(executable, self.program_copy.parent / executable.name)
                for library in private_libraries(executable):
                    shutil.copy2(library, libraries / library.name)
        self.session.env["LD_LIBRARY_PATH"] = str(libraries)
        if os.geteuid() == 0:
            for path in [folder, *folder.rglob("*")]:
                os.chown(path, 65534, 65534, follow_symlinks=False)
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
                "dbus-daemon", f"--config-file={self.session.dir / BUS_CONFIG.name}",
                f"--address=unix:path={self.session.dir}/bus", "--nofork", "--print-address=1"],
                stdout=out)
        try:
            address = wait_until("the session bus", lambda: address_file.read_text().strip())
        except AssertionError:
            self.fail(f"the session bus did not start\n{self.session.logs()}")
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

    def start_waybar(self, style=None, name="waybar"):
        argv = ["waybar", "-c", str(self.session.dir / "waybar.json")]
        if style:
            argv += ["-s", str(self.session.dir / style)]
        return self.session.start(name, self.user + argv)

    def start_portal(self, scheme, name="portal"):
        process = self.session.start(name, self.user + [
            "/usr/bin/python3", str(self.session.dir / "fake_portal.py"), str(scheme)])
        try:
            wait_until("the settings portal",
                       lambda: self.bus_has_owner("org.freedesktop.portal.Desktop"))
        except AssertionError:
            self.fail(f"the portal did not start\n{self.session.logs()}")
        return process

    def bus_has_owner(self, name):
        result = self.run_as_user(
            "dbus-send", f"--bus={self.session.env['DBUS_SESSION_BUS_ADDRESS']}",
            "--print-reply=literal", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus.NameHasOwner", f"string:{name}")
        return "true" in result.stdout

    def start_tallyglass(self, name="tallyglass", fixture=DEMO.name):
        env = dict(self.session.env, QT_QPA_PLATFORM="wayland",
                   # Under AddressSanitizer: full stacks, so that the suppressions see the library.
                   ASAN_OPTIONS="fast_unwind_on_malloc=0",
                   LSAN_OPTIONS=f"suppressions={self.session.dir / 'lsan-wayland.supp'}")
        return self.session.start(name, self.user + [
            str(self.program_copy), "--verbose", "--notification-state", "authorized",
            "--fixture", str(self.session.dir / fixture)], env=env)

    def registered_items(self):
        result = self.run_as_user(
            "busctl", f"--address={self.session.env['DBUS_SESSION_BUS_ADDRESS']}", "--json=short",
            "get-property", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
        if result.returncode != 0:
            return []
        return json.loads(result.stdout)["data"]

    def registered_item(self):
        try:
            items = wait_until("the registered item", self.registered_items, timeout=20)
        except AssertionError:
            self.fail(f"no item registered\n{self.session.logs()}")
        service, _, path = items[0].partition("/")
        return service, "/" + path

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

    def screenshot(self, name, kind="ppm"):
        """The bar's right end, where the tray is."""
        target = self.session.dir / f"{name}.{kind}"
        result = self.run_as_user("grim", "-t", kind, "-g", f"{WIDTH - 360},0 360x{BAR_HEIGHT}",
                                  str(target))
        self.assertEqual(result.returncode, 0, result.stderr)
        return target

    def assert_glyph(self, pixmap, filled):
        """The pixmap shows `filled` filled cells (from the last cell backwards), the rest empty;
        filled cells are light and empty ones show the dark tile the glyph is drawn on while
        nothing says what the panel is."""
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
                self.assertGreater(alpha, 200, f"cell {index} of a {width} px glyph has no tile")
                self.assertLess(max(red, green, blue), 60, f"cell {index} is filled")

    def test_item_registers_shows_the_glyph_and_activate_opens_the_popover(self):
        # The program before the panel: it waits for a StatusNotifierItem host.
        process = self.start_tallyglass()
        wait_until("the wait for a tray",
                   lambda: "No system tray yet" in self.session.log("tallyglass"))
        self.start_waybar()
        service, path = self.registered_item()

        # 62.5 % remaining: six of nine cells filled, in every size offered.
        pixmaps = wait_until("the glyph", lambda: self.item_property(service, path, "IconPixmap"))
        self.assertTrue(any(w == 22 or w == 24 for w, _, _ in pixmaps), pixmaps and
                        [p[:2] for p in pixmaps])
        for pixmap in pixmaps:
            if pixmap[0] >= 16:
                self.assert_glyph(pixmap, 6)
        tooltip = self.item_property(service, path, "ToolTip")
        self.assertIn("Codex: 63% of the week left", json.dumps(tooltip))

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

    def test_the_readmes_sway_rule_places_the_popover_by_the_tray(self):
        readme = (HERE.parent.parent.parent / "README.md").read_text()
        rule = next(line.strip() for line in readme.splitlines()
                    if line.strip().startswith('for_window [app_id="^tallyglass$"'))
        # Given over IPC rather than in the config file, the command list is quoted whole: the
        # IPC splits an unquoted one at its commas.
        criteria, _, commands = rule.partition("] ")
        self.swaymsg(f'{criteria}] "{commands}"')
        self.start_waybar()
        process = self.start_tallyglass()
        service, path = self.registered_item()
        time.sleep(1)  # Waybar draws the icon it has fetched
        screen = read_ppm(self.screenshot("bar-rule"))
        left, panel = self.tray_corner(screen)
        x0, y0 = self.glyph_origin(screen.crop(left, 0, screen.width - left, BAR_HEIGHT), panel)
        icon_x, icon_y = WIDTH - 360 + left + x0 + ICON_SIZE // 2, y0 + ICON_SIZE // 2
        # A click on the icon: the pointer there, then the host's Activate at that point.
        self.swaymsg(f"seat seat0 cursor set {icon_x} {icon_y}")
        result = self.run_as_user(
            "busctl", f"--address={self.session.env['DBUS_SESSION_BUS_ADDRESS']}", "call",
            service, path, "org.kde.StatusNotifierItem", "Activate", "ii", str(icon_x),
            str(icon_y))
        self.assertEqual(result.returncode, 0, result.stderr)
        try:
            popover = wait_until("the popover", self.sway_windows, timeout=10)[0]
        except AssertionError:
            self.fail(f"Activate did not open the popover\n{self.session.logs()}")
        rect = popover["rect"]
        print(f"\nicon at {icon_x},{icon_y}; popover at {rect}", file=sys.stderr)
        self.assertTrue(popover["type"] == "floating_con", popover["type"])
        # Beside the icon: its near edge within a few dozen pixels of it, under the bar's edge.
        self.assertLessEqual(abs(min(max(icon_x, rect["x"]), rect["x"] + rect["width"]) - icon_x),
                             40, rect)
        self.assertGreaterEqual(rect["y"], BAR_HEIGHT, "under the bar")
        self.assertLessEqual(rect["y"], BAR_HEIGHT + 40, rect)
        self.session.stop(process)
        self.assertEqual(process.returncode, 0, self.session.log("tallyglass"))

    def swaymsg(self, command):
        result = self.run_as_user("swaymsg", command)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_the_glyph_reads_on_waybar_with_and_without_the_portal(self):
        shots = screenshot_dir()
        cases = [  # (name, the portal's color-scheme or None, Waybar style, expected log line)
            ("default", None, None, "drawing it on a dark tile"),
            ("dark", 1, None, "Tray glyph for a dark panel, from the desktop's colour scheme"),
            ("light", 2, "waybar-light.css",
             "Tray glyph for a light panel, from the desktop's colour scheme"),
        ]
        for name, scheme, style, expected in cases:
            with self.subTest(case=name):
                started = []
                try:
                    if scheme is not None:
                        started.append(self.start_portal(scheme, name=f"portal-{name}"))
                    started.append(self.start_waybar(style, name=f"waybar-{name}"))
                    started.append(self.start_tallyglass(name=f"tallyglass-{name}"))
                    self.assert_legible_on_the_bar(name, expected, shots)
                finally:
                    for process in reversed(started):
                        self.session.stop(process)
                wait_until("the portal gone", lambda: not self.bus_has_owner(
                    "org.freedesktop.portal.Desktop"))

    def assert_legible_on_the_bar(self, name, expected, shots):
        self.registered_item()
        try:
            wait_until("the glyph's style",
                       lambda: expected in self.session.log(f"tallyglass-{name}"))
        except AssertionError:
            self.fail(f"no \"{expected}\"\n{self.session.logs()}")
        time.sleep(1)  # Waybar draws the icon it has fetched
        screen = read_ppm(self.screenshot(f"bar-{name}"))
        if shots and name in ("default", "light"):
            picture = "tray-panel.png" if name == "default" else "tray-waybar-light.png"
            write_png(screen.crop(360 - 160, 0, 160, BAR_HEIGHT).enlarged(3),
                      shots / picture)
        left, panel = self.tray_corner(screen)
        tray = screen.crop(left, 0, screen.width - left, BAR_HEIGHT)
        x0, y0 = self.glyph_origin(tray, panel)
        share = max(glyph_legibility(tray, x, y, ICON_SIZE, 6, panel)
                    for x in range(x0 - 3, x0 + 1) for y in range(y0 - 3, y0 + 1))
        print(f"\n{name}: glyph on {panel}: at least {share:.0%} of each filled cell at 3:1 or "
              "more", file=sys.stderr)
        self.assertGreaterEqual(share, 0.3, f"{name}: panel {panel}")

    def test_used_up_blocked_and_failed_keep_their_shape_on_waybars_default_style(self):
        # Nothing is known of the blue tray module: the glyph brings its own tile, which keeps
        # 3:1 on the blue, and the outlines, the mark and the filled cells keep 3:1 on the tile.
        shots = screenshot_dir()
        for state, reading, filled, mark in MARKED_STATES:
            with self.subTest(state=state):
                fixture = self.session.dir / f"{state.replace(' ', '-')}.json"
                fixture.write_text(reading)
                if os.geteuid() == 0:
                    os.chown(fixture, 65534, 65534)
                name = f"tallyglass-{state}"
                started = [self.start_waybar(name=f"waybar-{state}")]
                try:
                    started.append(self.start_tallyglass(name, fixture.name))
                    self.registered_item()
                    wait_until("the glyph's style",
                               lambda: "on a dark tile" in self.session.log(name))
                    time.sleep(1)  # Waybar draws the icon it has fetched
                    bar = read_ppm(self.screenshot(f"bar-{state.replace(' ', '-')}"))
                    left, panel = self.tray_corner(bar)
                    screen = bar.crop(left, 0, bar.width - left, BAR_HEIGHT)
                    x0, y0 = self.glyph_origin(screen, panel)
                    # The tile's colour on the screen, below the cells.
                    tile = screen.pixel(x0 + ICON_SIZE // 2, y0 + ICON_SIZE - 1)
                    self.assertGreaterEqual(contrast(tile, panel), 3.0, f"{tile} on {panel}")
                    if shots:
                        write_png(screen.crop(x0 - 8, y0 - 4, ICON_SIZE + 16,
                                              ICON_SIZE + 8).enlarged(8),
                                  shots / f"tray-waybar-{state.replace(' ', '-')}.png")
                    shortfalls, measured = state_shortfalls(screen, x0, y0, ICON_SIZE, filled,
                                                            mark, tile)
                    print(f"\n{state}: tile {tile} at {contrast(tile, panel):.2f}:1 on {panel}; "
                          f"on the tile {measured}", file=sys.stderr)
                    self.assertEqual(shortfalls, [], f"{state} on {panel}")
                finally:
                    for process in reversed(started):
                        self.session.stop(process)

    def tray_corner(self, screen):
        """What the icon sits on: the tray's corner of the bar (the default style gives the tray
        module a blue of its own), from its top rows (that style has a border below); where that
        corner begins and its colour."""
        panel = screen.pixel(screen.width - 1, 3)
        left = screen.width - 1
        while left > 0 and screen.pixel(left - 1, 3) == panel:
            left -= 1
        return left, panel

    def glyph_origin(self, screen, panel):
        """Where the glyph's drawing starts: the top-left of what differs from the panel."""
        xs, ys = [], []
        # The icon is centred in the bar; its rows stay clear of the style's border below.
        top = (BAR_HEIGHT - ICON_SIZE) // 2
        for y in range(top, top + ICON_SIZE):
            for x in range(screen.width):
                pixel = screen.pixel(x, y)
                if max(abs(a - b) for a, b in zip(pixel, panel)) > 24 or \
                        contrast(pixel, panel) > 1.5:
                    xs.append(x)
                    ys.append(y)
        self.assertTrue(xs, "no icon on the bar")
        self.assertLess(max(xs) - min(xs), ICON_SIZE + 2, "more than the icon differs")
        return min(xs), min(ys)


if __name__ == "__main__":
    StatusNotifierTray.program = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
