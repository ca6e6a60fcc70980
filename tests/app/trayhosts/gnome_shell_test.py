#!/usr/bin/env python3
"""The tray program on a real GNOME Shell (X11, on a private Xvfb display; and headless Wayland
without Xwayland, the program a native Wayland client), as a new user meets it: stock GNOME has
no tray, so the status opens as a window with a notice from the shell's own notification server;
with the AppIndicator extension the icon sits in the top bar and the menu's first item opens the
popover.

The shell runs on a private session bus and a private system bus, with its settings in a keyfile
under the session's throwaway HOME, so nothing of the machine's own desktop is touched.

Usage: gnome_shell_test.py PROGRAM
With TALLYGLASS_SCREENSHOT_DIR set, the fallback window is saved there as gnome-window.png and
the top bar with the icon as gnome-top-bar.png.
"""

import json
import subprocess
import sys
import time
import unittest

from desktopcase import NOTICE, POPOVER_WIDTH, DesktopCase
from traysession import (DEMO, HERE, Session, contrast, most_common, read_xwd, save_picture,
                         wait_until)

WIDTH, HEIGHT = 1280, 800
TOP_BAR = 32  # GNOME Shell 43's top bar at scale 1
EXTENSION = "ubuntu-appindicators@ubuntu.com"
SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class GnomeSession(DesktopCase):
    session_type = "x11"

    def setUp(self):
        self.session = Session("gnome")
        self.addCleanup(self.session.close)
        self.session.env.update({
            "XDG_CURRENT_DESKTOP": "GNOME",
            "XDG_SESSION_TYPE": self.session_type,
            "XDG_CONFIG_HOME": str(self.session.dir / "config"),
            # The shell's settings in a file of the session's own, not in a dconf database.
            "GSETTINGS_BACKEND": "keyfile",
        })
        self.session.start_bus()
        self.start_system_bus()
        if self.session_type == "x11":
            self.session.start_xvfb(f"{WIDTH}x{HEIGHT}")

    def start_system_bus(self):
        config = self.session.dir / "system-bus.conf"
        config.write_text(SYSTEM_BUS_CONFIG)
        address_file = self.session.dir / "system-bus-address"
        with open(address_file, "wb") as out:
            self.session.start("system-bus", [
                "dbus-daemon", f"--config-file={config}",
                f"--address=unix:path={self.session.dir}/system-bus", "--nofork",
                "--print-address=1"], stdout=out)
        address = wait_until("the system bus", lambda: address_file.read_text().strip())
        self.session.env["DBUS_SYSTEM_BUS_ADDRESS"] = address.splitlines()[0]

    def start_shell(self, extensions=(), argv=("gnome-shell", "--x11", "--replace")):
        listed = ", ".join(f"'{name}'" for name in extensions)
        subprocess.run(["gsettings", "set", "org.gnome.shell", "enabled-extensions", f"[{listed}]"],
                       env=self.session.env, check=True, timeout=30)
        shell = self.start_group("gnome-shell", list(argv))
        try:
            wait_until("the shell", lambda: "GNOME Shell started" in self.session.log(
                "gnome-shell"), timeout=60)
        except AssertionError:
            self.fail_with_logs("GNOME Shell did not start")
        # A session without a running application opens in the overview.
        self.call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
                  "ssv", "org.gnome.Shell", "OverviewActive", "b", "false")
        time.sleep(1)
        return shell

    def busctl(self, *argv):
        return subprocess.run(
            ["busctl", f"--address={self.session.env['DBUS_SESSION_BUS_ADDRESS']}",
             "--json=short", "--", *argv], env=self.session.env, capture_output=True, text=True,
            timeout=30, check=False)

    def call(self, service, path, interface, method, *arguments):
        result = self.busctl("call", service, path, interface, method, *arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)["data"] if result.stdout.strip() else None

    def screen(self):
        return read_xwd(self.session.framebuffer())


class GnomeShell(GnomeSession):

    def test_without_a_tray_the_window_and_the_notice_appear_at_once(self):
        self.start_shell()
        monitor = self.watch_notices()
        self.assertIsNone(monitor.poll())
        started = time.monotonic()
        # The default log level, as from the application menu.
        process = self.start_tallyglass()
        window = self.assert_window_and_notice()
        self.assertLess(time.monotonic() - started, 10)
        warning = "Tray warning: Tallyglass has no tray to show its icon in"
        self.assertEqual(self.session.log("tallyglass").count(warning), 1,
                         self.session.log("tallyglass"))
        self.assertIn("gnome-shell-extension-appindicator", self.session.log("tallyglass"))
        self.assertNotIn("was not posted", self.session.log("tallyglass"))
        time.sleep(1)
        save_picture(self.screen(), "gnome-window.png")

        # Closed, it stays closed; starting the program again shows it again and exits.
        # The close button of the shell's title bar, right of the title.
        x, y, width, _ = window
        self.session.x("xdotool", "mousemove", "--sync", str(x + width - 18), str(y - 19),
                       "click", "1")
        wait_until("the window to close", lambda: not self.windows())
        second = self.start_tallyglass(name="second")
        self.assertEqual(second.wait(timeout=20), 0, self.session.log("second"))
        self.assertIn("showing it", self.session.log("second"))
        wait_until("the window again", self.windows)

        self.session.stop(process)
        self.assertEqual(process.returncode, 0, self.session.log("tallyglass"))

    def test_with_the_extension_the_icon_is_in_the_top_bar_and_its_menu_opens_the_popover(self):
        self.start_shell([EXTENSION])
        try:
            wait_until("the extension's watcher", lambda: self.session.bus_has_owner(
                "org.kde.StatusNotifierWatcher"), timeout=30)
        except AssertionError:
            self.fail_with_logs("the AppIndicator extension did not start")
        before = self.screen().crop(WIDTH // 2, 0, WIDTH // 2, TOP_BAR)
        process = self.start_tallyglass("--verbose")

        def item():
            result = self.busctl("get-property", "org.kde.StatusNotifierWatcher",
                                 "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                 "RegisteredStatusNotifierItems")
            return result.returncode == 0 and json.loads(result.stdout)["data"]

        try:
            entry = wait_until("the registered item", item, timeout=20)[0]
        except AssertionError:
            self.fail_with_logs("the item did not register")
        # The extension's watcher lists "service@/path"; others "service/path".
        service, _, path = entry.partition("@") if "@" in entry else entry.partition("/")
        path = path if path.startswith("/") else "/" + path
        title = self.busctl("get-property", service, path, "org.kde.StatusNotifierItem", "Title")
        self.assertEqual(json.loads(title.stdout)["data"], "Tallyglass")

        # The shell's own pixels: the glyph in the top bar's right half, legible on the bar.
        bar = most_common(before)

        def glyph():
            after = self.screen().crop(WIDTH // 2, 0, WIDTH // 2, TOP_BAR)
            changed = [(x, y) for y in range(after.height) for x in range(after.width)
                       if after.pixel(x, y) != before.pixel(x, y)]
            legible = [p for p in changed if contrast(after.pixel(*p), bar) >= 3]
            return len(legible) >= 30 and (after, changed)

        try:
            after, changed = wait_until("the glyph in the top bar", glyph, timeout=20)
        except AssertionError:
            self.fail_with_logs("no legible glyph in the top bar")
        left = min(x for x, _ in changed)
        right = max(x for x, _ in changed)
        self.assertLess(right - left, 48, "more than the one icon changed in the top bar")
        save_picture(after.crop(left - 60, 0, right - left + 120, TOP_BAR).enlarged(3),
                  "gnome-top-bar.png")
        time.sleep(4)  # past the grace time: a tray is there, so no window
        self.assertFalse(self.windows())
        self.assertNotIn(NOTICE, self.session.log("tallyglass"))

        # The extension opens the menu on a left click: its first item opens the popover.
        menu = self.busctl("get-property", service, path, "org.kde.StatusNotifierItem", "Menu")
        menu_path = json.loads(menu.stdout)["data"]
        layout = self.call(service, menu_path, "com.canonical.dbusmenu", "GetLayout", "iias",
                           "0", "-1", "1", "label")
        first = layout[1][2][0]["data"]
        first_id, first_properties = first[0], first[1]
        self.assertEqual(first_properties["label"]["data"], "Open Tallyglass")
        self.call(service, menu_path, "com.canonical.dbusmenu", "Event", "isvu", str(first_id),
                  "clicked", "i", "0", "0")
        try:
            wait_until("the popover", self.windows, timeout=10)
        except AssertionError:
            self.fail_with_logs("the menu's first item did not open the popover")

        self.session.stop(process)
        self.assertEqual(process.returncode, 0, self.session.log("tallyglass"))


class GnomeShellWayland(GnomeSession):
    """The shell as a headless Wayland compositor (no Xwayland), the program a native Wayland
    client: its window and the notice without a tray, seen in the shell's own screenshot."""
    session_type = "wayland"

    def eyes(self, *argv):
        """What the shell shows (gnome_shell_eyes.js), as JSON where it prints any."""
        result = subprocess.run(["gjs", str(HERE / "gnome_shell_eyes.js"), *argv],
                                env=self.session.env, capture_output=True, text=True, timeout=60,
                                check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout) if result.stdout.strip() else None

    def test_without_a_tray_the_window_and_the_notice_appear(self):
        self.start_shell(argv=("gnome-shell", "--headless", "--wayland", "--no-x11",
                               "--virtual-monitor", f"{WIDTH}x{HEIGHT}"))
        self.session.env["WAYLAND_DISPLAY"] = "wayland-0"
        before = self.session.dir / "before.png"
        self.eyes("shot", str(before))
        self.watch_notices()
        process = self.session.start_tallyglass(
            self.program, "--notification-state", "authorized", "--no-history", "--fixture",
            str(DEMO), env={"QT_QPA_PLATFORM": "wayland",
                            "ASAN_OPTIONS": "fast_unwind_on_malloc=0",
                            "LSAN_OPTIONS": f"suppressions={HERE / 'lsan-wayland.supp'}"})
        try:
            wait_until("the notice", lambda: NOTICE in self.session.log("dbus-monitor"),
                       timeout=15)
        except AssertionError:
            self.fail_with_logs("no notice without a tray")
        self.assertIn('string "tallyglass"', self.session.log("dbus-monitor"))

        # The window, by its title and app id, and in the shell's own pixels.
        def window():
            return [w for w in self.eyes("windows")
                    if w.get("title") == "Tallyglass" and w.get("width")]

        try:
            found = wait_until("the window", window, timeout=15)[0]
        except AssertionError:
            self.fail_with_logs("no window without a tray")
        # Wayland's app id, as the shell reports it.
        self.assertEqual(found.get("wm-class"), "tallyglass", found)
        self.assertGreaterEqual(found["width"], POPOVER_WIDTH, found)
        time.sleep(1)
        after = self.session.dir / "after.png"
        self.eyes("shot", str(after))
        changed = self.eyes("changed", str(before), str(after))
        self.assertIsNotNone(changed["box"], "the screen did not change")
        left, top, right, bottom = changed["box"]
        print(f"\nthe window {found['width']}x{found['height']}; the screen changed in "
              f"{right - left + 1}x{bottom - top + 1} at ({left}, {top})", file=sys.stderr)
        self.assertGreaterEqual(right - left, POPOVER_WIDTH - 8, changed)
        self.assertGreaterEqual(bottom - top, 200, changed)
        self.session.stop(process)
        self.assertEqual(process.returncode, 0, self.session.log("tallyglass"))


if __name__ == "__main__":
    GnomeSession.program = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
