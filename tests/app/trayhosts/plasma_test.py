#!/usr/bin/env python3
"""The tray program on a real KDE Plasma 5.27 desktop (kwin_x11 and plasmashell on a private Xvfb
display and session bus), as a user meets it: the default Breeze panel, its system tray and its
notification server.

Plasma's StatusNotifierWatcher is a module of kded5, loaded here only after the program has
started, so that the same run sees the program without a tray (its window and its notice) and
then the tray appearing (the icon docks, the window closes).

Usage: plasma_test.py PROGRAM
With TALLYGLASS_SCREENSHOT_DIR set, the tray with the icon is saved there as plasma-tray.png and
the open popover above it as plasma-popover.png.
"""

import subprocess
import sys
import time
import unittest

from desktopcase import POPOVER_WIDEST, DesktopCase
from traysession import Session, click, contrast, read_xwd, save_picture, wait_until

WIDTH, HEIGHT = 1280, 800
LABEL_ON_LIGHT = (0x1D, 0x1D, 0x1F)  # the glyph's label colour for a light panel
BREEZE_WINDOW = (239, 240, 241)
ACTIVITY_MANAGER = "/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd"


class Plasma(DesktopCase):

    def setUp(self):
        self.session = Session("plasma")
        self.addCleanup(self.session.close)
        self.session.env.update({
            "XDG_CURRENT_DESKTOP": "KDE",
            "XDG_SESSION_TYPE": "x11",
            "KDE_FULL_SESSION": "true",
            "XDG_CONFIG_HOME": str(self.session.dir / "config"),
        })
        self.session.start_bus()
        self.session.start_xvfb(f"{WIDTH}x{HEIGHT}")

    def bus_names(self):
        result = subprocess.run(
            ["dbus-send", f"--bus={self.session.env['DBUS_SESSION_BUS_ADDRESS']}",
             "--print-reply=literal", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.ListNames"], env=self.session.env, capture_output=True,
            text=True, check=False, timeout=30)
        return result.stdout.split()

    def start_plasma(self):
        self.start_group("kwin", ["kwin_x11", "--replace"])
        wait_until("kwin", lambda: self.session.bus_has_owner("org.kde.KWin"), timeout=30)
        self.start_group("activities", [ACTIVITY_MANAGER])
        wait_until("the activity manager",
                   lambda: self.session.bus_has_owner("org.kde.ActivityManager"), timeout=30)
        self.start_group("plasmashell", ["plasmashell"])
        self.start_group("kded", ["kded5"])
        try:
            wait_until("the panel's tray", lambda: any(
                name.startswith("org.kde.StatusNotifierHost-") for name in self.bus_names()),
                timeout=60)
            wait_until("kded", lambda: self.session.bus_has_owner("org.kde.kded5"), timeout=30)
        except AssertionError:
            self.fail_with_logs("Plasma did not start")

    def load_watcher(self):
        subprocess.run(["busctl", f"--address={self.session.env['DBUS_SESSION_BUS_ADDRESS']}",
                        "call", "org.kde.kded5", "/kded", "org.kde.kded5", "loadModule", "s",
                        "statusnotifierwatcher"], env=self.session.env, check=True, timeout=30,
                       capture_output=True)

    def screen(self):
        return read_xwd(self.session.framebuffer())

    def glyph(self, screen):
        """The frame (left, top, right, bottom) of the glyph's label-coloured pixels in the
        panel's bottom strip; None while there are too few."""
        points = [(x, y) for y in range(HEIGHT - 60, HEIGHT) for x in range(WIDTH // 2, WIDTH)
                  if screen.pixel(x, y) == LABEL_ON_LIGHT]
        if len(points) < 30:
            return None
        xs, ys = [x for x, _ in points], [y for _, y in points]
        return min(xs), min(ys), max(xs), max(ys)

    def test_on_the_default_panel(self):
        self.start_plasma()
        self.watch_notices()
        # No watcher yet: the window and the notice, from Plasma's own notification server.
        process = self.start_tallyglass("--verbose")
        self.assert_window_and_notice()

        # The tray's watcher comes: the icon docks and the window closes.
        self.load_watcher()
        try:
            wait_until("the window to close", lambda: not self.windows())
            wait_until("the glyph in the tray", lambda: self.glyph(self.screen()),
                               timeout=20)
        except AssertionError:
            self.fail_with_logs("the icon did not dock")
        self.assertIn("Tray glyph for a light panel, from the desktop's colour scheme",
                      self.session.log("tallyglass"))
        time.sleep(1)
        screen = self.screen()
        left, top, right, bottom = self.glyph(screen)
        self.assertLessEqual(right - left, 26, "more than one icon in the label colour")
        panel = screen.pixel(left - 4, top - 3)
        self.assertGreaterEqual(contrast(LABEL_ON_LIGHT, panel), 4.5, panel)
        save_picture(screen.crop(left - 40, HEIGHT - 50, WIDTH - left + 40, 50).enlarged(3),
                  "plasma-tray.png")

        # A click on the icon: the popover opens beside it, over the panel, in Breeze's colours
        # and with the popover's own symbols.
        centre_x, centre_y = (left + right) // 2, (top + bottom) // 2
        click(self.session, centre_x, centre_y)
        try:
            x, y, width, height = wait_until("the popover",
                                             lambda: self.windows())[0]
        except AssertionError:
            self.fail_with_logs("a click did not open the popover")
        self.assertLessEqual(width, POPOVER_WIDEST)
        self.assertLessEqual(y + height, top, "the popover covers the panel")
        self.assertGreaterEqual(y + height, top - 40, "the popover is far from the panel")
        self.assertLessEqual(x, centre_x + 40)
        self.assertGreaterEqual(x + width, centre_x - 40)
        time.sleep(0.5)
        screen = self.screen()
        self.assertEqual(screen.pixel(x + width - 6, y + height // 2), BREEZE_WINDOW)
        save_picture(screen.crop(x - 20, y - 20, width + 40, HEIGHT - y + 20), "plasma-popover.png")
        self.assert_symbols_are_drawings(screen, x, y, height)

        self.session.stop(process)
        self.assertEqual(process.returncode, 0, self.session.log("tallyglass"))

    def assert_symbols_are_drawings(self, screen, x, y, height):
        """The rows' symbols in the popover's left column: each a drawing (lines, outlines), not
        the solid square a full-colour icon tints to."""
        column = range(x + 16, x + 44)
        marked = [row for row in range(y + 180, y + height - 50)
                  if any(contrast(screen.pixel(cx, row), BREEZE_WINDOW) > 1.6 for cx in column)]
        bands, start = [], None
        for row in range(y + 180, y + height - 49):
            if row in marked and start is None:
                start = row
            elif row not in marked and start is not None:
                bands.append((start, row))
                start = None
        shares = []
        for top, bottom in bands:
            xs = [cx for cx in column for row in range(top, bottom)
                  if contrast(screen.pixel(cx, row), BREEZE_WINDOW) > 1.6]
            box = (max(xs) - min(xs) + 1) * (bottom - top)
            shares.append(len(xs) / box)
        self.assertGreaterEqual(len(shares), 8, bands)
        self.assertLess(max(shares), 0.9, shares)  # a tinted square fills its box whole


if __name__ == "__main__":
    Plasma.program = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
