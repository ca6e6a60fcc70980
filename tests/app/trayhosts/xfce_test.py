#!/usr/bin/env python3
"""The tray program on a real Xfce 4.18 desktop (xfwm4, xfce4-panel with its default layout,
xfce4-notifyd and xfconfd on a private Xvfb display and session bus), as a user meets it.

The program starts before the panel: its window and its notice (from xfce4-notifyd) come first,
then the panel's tray takes the icon in and the window closes.

Usage: xfce_test.py PROGRAM
With TALLYGLASS_SCREENSHOT_DIR set, the panel's tray with the icon is saved there as
xfce-tray.png.
"""

import shutil
import sys
import time
import unittest

from desktopcase import POPOVER_WIDEST, DesktopCase
from traysession import (Session, click, glyph_legibility, most_common, read_xwd, save_picture,
                         wait_until)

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

    def glyph(self, screen, panel):
        """Where in the panel's tray the glyph reads best: (share, x, y)."""
        best = (0.0, 0, 0)
        for x in range(WIDTH // 2, WIDTH - ICON_SIZE):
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
        time.sleep(1.5)
        screen = read_xwd(self.session.framebuffer())
        panel = most_common(screen.crop(WIDTH // 2, 0, WIDTH // 2, PANEL_HEIGHT))
        share, x, y = self.glyph(screen, panel)
        print(f"\nglyph on {panel}: at least {share:.0%} of each filled cell at 3:1 or more",
              file=sys.stderr)
        self.assertGreaterEqual(share, 0.3, self.session.log("tallyglass"))
        save_picture(screen.crop(x - 60, 0, 160, PANEL_HEIGHT).enlarged(3), "xfce-tray.png")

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

        self.session.stop(process)
        self.assertEqual(process.returncode, 0, self.session.log("tallyglass"))


if __name__ == "__main__":
    Xfce.program = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
