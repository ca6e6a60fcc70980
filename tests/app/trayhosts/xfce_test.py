#!/usr/bin/env python3
"""The tray program on a real Xfce 4.18 desktop (xfwm4, xfce4-panel with its default layout,
xfce4-notifyd and xfconfd on a private Xvfb display and session bus), as a user meets it.

The program starts before the panel: its window and its notice (from xfce4-notifyd) come first,
then the panel's tray takes the icon in and the window closes. The panel then turns light and dark
again through its settings (as its preferences dialog does) while it goes on advertising its first
tray colours: the glyph and the popover follow, also after a restart of the program.

Usage: xfce_test.py PROGRAM
With TALLYGLASS_SCREENSHOT_DIR set, the panel's tray with the icon is saved there as
xfce-tray.png.
"""

import re
import shutil
import subprocess
import sys
import time
import unittest

from desktopcase import POPOVER_WIDEST, DesktopCase
from traysession import (Session, click, glyph_legibility, luminance, most_common, read_xwd,
                         save_picture, wait_until)

WIDTH, HEIGHT = 1280, 800
PANEL_HEIGHT, ICON_SIZE = 26, 16  # the default layout's top panel
XFCE_LIBEXEC = "/usr/lib/x86_64-linux-gnu/xfce4"


class Xfce(DesktopCase):

    def setUp(self):
        self.session = Session("xfce")
        self.addCleanup(self.session.close)
        config = self.session.dir / "config"
        self.session.env.update({"XDG_CURRENT_DESKTOP": "XFCE", "XDG_CONFIG_HOME": str(config)})
        # The default layout, as a first start offers it (without asking).
        channels = config / "xfce4" / "xfconf" / "xfce-perchannel-xml"
        channels.mkdir(parents=True)
        shutil.copy("/etc/xdg/xfce4/panel/default.xml", channels / "xfce4-panel.xml")
        self.session.start_bus()
        self.session.start_xvfb(f"{WIDTH}x{HEIGHT}")

    def glyph(self, screen, panel, near=None):
        """Where in the panel's tray (or within a few pixels of near's x) the glyph reads best:
        (share, x, y)."""
        best = (0.0, 0, 0)
        columns = range(WIDTH // 2, WIDTH - ICON_SIZE) if near is None else range(
            near - 4, near + 5)
        for x in columns:
            for y in range(0, PANEL_HEIGHT - ICON_SIZE + 1):
                share = glyph_legibility(screen, x, y, ICON_SIZE, 6, panel)
                if share > best[0]:
                    best = (share, x, y)
        return best

    def test_on_the_default_panel(self):
        self.start_group("xfconfd", [f"{XFCE_LIBEXEC}/xfconf/xfconfd"])
        self.start_group("xfwm4", ["xfwm4", "--compositor=off"])
        self.start_group("notifyd", [f"{XFCE_LIBEXEC}/notifyd/xfce4-notifyd"])
        wait_until("the notification server",
                   lambda: self.session.bus_has_owner("org.freedesktop.Notifications"))
        self.watch_notices()
        process = self.start_tallyglass("--verbose")
        self.assert_window_and_notice()

        self.start_group("panel", ["xfce4-panel", "--disable-wm-check"])
        try:
            wait_until("the window to close", lambda: not self.windows(), timeout=30)
            wait_until("the glyph's style", lambda: "Tray glyph for a " in self.session.log(
                "tallyglass"))
        except AssertionError:
            self.fail_with_logs("the icon did not dock")
        x, y = self.assert_legible("the default panel")
        save_picture(self.screen.crop(x - 60, 0, 160, PANEL_HEIGHT).enlarged(3), "xfce-tray.png")

        self.open_popover(x, y)
        # The panel's dark mode is the desktop's: the popover beside it is dark too.
        self.assertLess(luminance(self.popover_background()), 0.2)

        # The panel turns light while it goes on advertising its dark panel's tray colours: its
        # settings decide, now and after a restart of the program.
        self.set_dark_mode(False)
        self.wait_for_style("tallyglass", "light")
        self.assert_legible("the panel turned light", near=x)
        self.session.stop(process)
        self.assertEqual(process.returncode, 0, self.session.log("tallyglass"))
        process = self.start_tallyglass("--verbose", name="restarted")
        self.wait_for_style("restarted", "light")
        x, y = self.assert_legible("the light panel after a restart", near=x)
        self.open_popover(x, y)
        self.assertGreater(luminance(self.popover_background()), 0.5)

        self.set_dark_mode(True)
        self.wait_for_style("restarted", "dark")
        self.assert_legible("the panel turned dark again", near=x)
        if self.windows():
            wait_until("the popover to turn dark",
                       lambda: luminance(self.popover_background()) < 0.2)

        self.session.stop(process)
        self.assertEqual(process.returncode, 0, self.session.log("restarted"))

    def set_dark_mode(self, dark):
        result = subprocess.run(["xfconf-query", "-c", "xfce4-panel", "-p", "/panels/dark-mode",
                                 "-s", "true" if dark else "false"], env=self.session.env,
                                capture_output=True, text=True, check=False, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)

    def wait_for_style(self, name, variant):
        """The last glyph style in that log is for a panel of that variant."""
        def last_style():
            styles = re.findall(r"Tray glyph for a (\w+) panel", self.session.log(name))
            return styles and styles[-1] == variant
        try:
            wait_until(f"the glyph for a {variant} panel", last_style, timeout=20)
        except AssertionError:
            self.fail_with_logs(f"the glyph did not follow the panel's turn to {variant}")

    def assert_legible(self, where, near=None):
        """The glyph reads on the panel's own pixels (taken again until it does, for a few
        seconds); where it was found. On a light panel any dark text reads: there the glyph is
        looked for where it was found on the dark one."""
        best = (0.0, 0, 0)
        panel = None
        for _ in range(6):
            time.sleep(1.5)
            self.screen = read_xwd(self.session.framebuffer())
            panel = most_common(self.screen.crop(WIDTH // 2, 0, WIDTH // 2, PANEL_HEIGHT))
            best = self.glyph(self.screen, panel, near)
            if best[0] >= 0.3:
                break
        share, x, y = best
        print(f"\n{where}: glyph on {panel}: at least {share:.0%} of each filled cell at 3:1 "
              "or more", file=sys.stderr)
        self.assertGreaterEqual(share, 0.3, f"{where}\n{self.session.logs()}")
        return x, y

    def open_popover(self, x, y):
        click(self.session, x + ICON_SIZE // 2, y + ICON_SIZE // 2)
        try:
            px, py, width, _ = wait_until("the popover", lambda: self.windows())[0]
        except AssertionError:
            self.fail_with_logs("a click did not open the popover")
        self.assertLessEqual(width, POPOVER_WIDEST)
        self.assertGreaterEqual(py, PANEL_HEIGHT - 2, "the popover covers the panel")
        self.assertLessEqual(py, PANEL_HEIGHT + 40)
        self.assertLessEqual(px, x + 40)
        self.assertGreaterEqual(px + width, x - 40)

    def popover_background(self):
        """The colour most of the open popover's pixels share, once it has drawn."""
        time.sleep(1)
        px, py, width, height = wait_until("the popover", lambda: self.windows())[0]
        screen = read_xwd(self.session.framebuffer())
        return most_common(screen.crop(px + 4, py + 4, width - 8, height - 8))


if __name__ == "__main__":
    Xfce.program = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
