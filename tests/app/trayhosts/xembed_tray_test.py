#!/usr/bin/env python3
"""The tray program in tint2's system tray (XEmbed) on a private Xvfb display with openbox.

Usage: xembed_tray_test.py PROGRAM FAKE_APP_SERVER
With TALLYGLASS_SCREENSHOT_DIR set, the dark and the light panel with the icon are saved there as
tray-xembed-dark.png and tray-xembed-light.png, and the open popover with its week chart on each as
tray-week-dark.png and tray-week-light.png.
"""

import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import time
import unittest
from pathlib import Path

from traysession import (DEMO, HERE, MARKED_STATES, Session, children, click, client_windows,
                         contrast, glyph_legibility, is_alive, key, parent_window, read_xwd,
                         root_window, screenshot_dir, state_shortfalls, wait_until, window_geometry,
                         write_png)

SCREEN_WIDTH, SCREEN_HEIGHT = 1280, 800
PANEL_HEIGHT = 32
POPOVER_WIDTH = 386  # the narrowest; it widens up to 480 for a wide font
POPOVER_WIDEST = 480


class XEmbedTray(unittest.TestCase):
    program = None
    fake_app_server = None

    def setUp(self):
        self.session = Session("xembed")
        self.addCleanup(self.session.close)
        self.session.start_bus()
        self.session.start_xvfb(f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}")
        self.session.start("openbox", ["openbox", "--sm-disable"])
        self.seen = {}  # how often each log line had been seen

    def fail_with_logs(self, message):
        self.fail(f"{message}\n{self.session.logs()}")

    def start_panel(self, position, items, background="#2b2b2b", icon_size=24):
        config = (HERE / "tint2rc.in").read_text()
        config = config.replace("@POSITION@", position).replace("@ITEMS@", items)
        config = config.replace("@BACKGROUND@", background).replace("@ICON_SIZE@", str(icon_size))
        path = self.session.dir / "tint2rc"
        path.write_text(config)
        return self.session.start("tint2", ["tint2", "-c", str(path)])

    def start_tallyglass(self, *arguments, name="tallyglass"):
        return self.session.start_tallyglass(
            self.program, "--verbose", "--notification-state", "authorized", *arguments,
            env={"QT_QPA_PLATFORM": "xcb"}, name=name)

    def docked_icon(self, process):
        """The tray icon's window once tint2 has taken it in, and its frame."""
        root = root_window(self.session)

        def probe():
            for window in client_windows(self.session):
                found = window_geometry(self.session, window)
                if found and found[1] and parent_window(self.session, window) not in (root, None):
                    return window, found[0]
            return None

        try:
            return wait_until("the icon in the tray", probe)
        except AssertionError:
            self.fail_with_logs("the icon never docked")

    def popover(self, icon_window, shown=True):
        def probe():
            for window in client_windows(self.session):
                if window == icon_window:
                    continue
                found = window_geometry(self.session, window)
                if found and found[1] and POPOVER_WIDTH <= found[0][2] <= POPOVER_WIDEST:
                    return found[0]
            return None

        if shown:
            try:
                return wait_until("the popover", probe, timeout=10)
            except AssertionError:
                self.fail_with_logs("the popover did not open")
        wait_until("the popover to close", lambda: probe() is None, timeout=10)
        return None

    def test_icon_docks_when_the_tray_starts_and_the_popover_toggles(self):
        # The program first, the panel later: it waits for a tray and docks once one appears.
        process = self.start_tallyglass("--fixture", str(DEMO))
        wait_until("the wait for a tray", lambda: "No system tray yet" in self.session.log(
            "tallyglass"))
        self.start_panel("top", "ST")
        icon_window, (x, y, width, height) = self.docked_icon(process)
        self.assertLess(y + height, PANEL_HEIGHT + 1)

        centre = (x + width // 2, y + height // 2)
        click(self.session, *centre)
        px, py, pwidth, pheight = self.popover(icon_window)
        # Left edge on the icon's, under the panel.
        self.assertEqual(px, x)
        self.assertGreaterEqual(py, PANEL_HEIGHT)
        self.assertLessEqual(py + pheight, SCREEN_HEIGHT)

        # The icon's own click closes it and does not reopen it.
        click(self.session, *centre)
        self.popover(icon_window, shown=False)
        time.sleep(0.5)
        self.popover(icon_window, shown=False)

        click(self.session, *centre)
        self.popover(icon_window)
        key(self.session, "Escape")
        self.popover(icon_window, shown=False)
        self.assertIsNone(process.poll())

    def test_bottom_panel_clamps_to_the_screen_and_quit_reaps_the_child(self):
        self.start_panel("bottom", "TS")
        process = self.start_tallyglass("--codex-path", self.fake_app_server,
                                        "--disable-codex-fallbacks", "--keep-codex-running")
        icon_window, (x, y, width, height) = self.docked_icon(process)
        self.assertGreater(x + POPOVER_WIDTH, SCREEN_WIDTH)  # the icon sits at the right end
        child = wait_until("the app-server child", lambda: children(process.pid), timeout=30)[0]

        click(self.session, x + width // 2, y + height // 2)
        px, py, pwidth, pheight = self.popover(icon_window)
        self.assertEqual(px, SCREEN_WIDTH - pwidth)
        self.assertLessEqual(py + pheight, SCREEN_HEIGHT - PANEL_HEIGHT)
        key(self.session, "Escape")
        self.popover(icon_window, shown=False)

        # Quit from the context menu: the last item.
        click(self.session, x + width // 2, y + height // 2, button=3)
        time.sleep(0.5)
        key(self.session, "Up", "Return")
        try:
            status = process.wait(timeout=15)
        except Exception:
            self.fail_with_logs("Quit did not end the program")
        self.assertEqual(status, 0, self.session.logs())
        self.assertFalse(is_alive(child), "the Codex child outlived the program")

    def test_check_for_updates_from_the_menu_answers_in_a_window_in_front(self):
        # Nothing listens on port 1: the check fails, and the window says why.
        self.start_panel("top", "ST")
        process = self.start_tallyglass("--fixture", str(DEMO),
                                        "--update-feed", "https://127.0.0.1:1/feed.xml")
        icon_window, (x, y, width, height) = self.docked_icon(process)
        # Check for Updates: the item above Start at Login, which is above Quit.
        click(self.session, x + width // 2, y + height // 2, button=3)
        time.sleep(0.5)
        key(self.session, "Up", "Up", "Up", "Return")

        def update_window():
            for window in self.session.x("xdotool", "search", "--name", "^Tallyglass$").split():
                found = window_geometry(self.session, int(window))
                if found and found[1]:
                    return int(window)
            return None

        try:
            window = wait_until("the update window", update_window, timeout=20)
        except AssertionError:
            self.fail_with_logs("no update window")
        # The window may come up before the line is written (a slow build, a sanitizer).
        failure = "Update check failed: Could not read the update feed: Connection refused"
        try:
            wait_until("the failed check in the log",
                       lambda: failure in self.session.log("tallyglass"), timeout=20)
        except AssertionError:
            self.fail_with_logs(f"no \"{failure}\"")
        wait_until("the update window in front",
                   lambda: self.session.x("xdotool", "getactivewindow").strip() == str(window))
        key(self.session, "Escape")
        wait_until("the update window to close", lambda: update_window() is None)
        self.assertIsNone(process.poll(), "closing the update window ended the program")

    def test_start_at_login_from_a_build_tree_writes_the_program_path(self):
        # The session's PATH has no tallyglass of this build: the entry names the program itself.
        self.start_panel("top", "ST")
        process = self.start_tallyglass("--fixture", str(DEMO))
        icon_window, (x, y, width, height) = self.docked_icon(process)
        click(self.session, x + width // 2, y + height // 2, button=3)
        time.sleep(0.5)
        key(self.session, "Up", "Up", "Return")
        entry = self.session.dir / ".config" / "autostart" / "tallyglass.desktop"
        try:
            wait_until("the autostart entry", entry.exists, timeout=10)
        except AssertionError:
            self.fail_with_logs("Start at Login wrote no entry")
        lines = entry.read_text().splitlines()
        program = str(Path(self.program).resolve())
        self.assertIn(f'Exec="{program}"', lines)
        self.assertIn("X-Tallyglass-Autostart=true", lines)

    def test_the_glyph_reads_on_a_dark_and_a_light_panel(self):
        # No settings portal on this bus: the panel's own pixels beside the icon decide. The
        # program runs on while the dark panel gives way to a light one, and follows it.
        shots = screenshot_dir()
        for size in (22, 24):
            name = f"tallyglass-{size}"
            process = self.start_tallyglass("--fixture", str(DEMO), name=name)
            for shade, background in (("dark", "#2b2b2b"), ("light", "#eeeeee")):
                with self.subTest(panel=background, size=size):
                    tint2 = self.start_panel("top", "TS", background=background, icon_size=size)
                    try:
                        screen, frame = self.glyph_on_panel(process, name, shade)
                        x, y, width, height = frame
                        panel = tuple(int(background[i:i + 2], 16) for i in (1, 3, 5))
                        self.assertEqual(screen.pixel(x - 3, y + height // 2), panel)
                        self.assertEqual((width, height), (size, size))
                        # 62.5 % remaining: the last six cells are filled.
                        share = glyph_legibility(screen, x, y, width, 6, panel)
                        print(f"\n{size} px glyph on {background}: at least {share:.0%} of each "
                              "filled cell at 3:1 or more", file=sys.stderr)
                        self.assertGreaterEqual(share, 0.3, f"{size} px glyph on {background}")
                        if shots and size == 24:
                            write_png(screen.crop(x - 96, 0, 160, PANEL_HEIGHT).enlarged(3),
                                      shots / f"tray-xembed-{shade}.png")
                    finally:
                        self.session.stop(tint2)
            self.session.stop(process)

    def test_used_up_blocked_and_failed_keep_their_shape_on_a_dark_and_a_light_panel(self):
        # Measured on the screen as the filled cells are: the outlines of the empty cells, the
        # mark and the filled cells each at 3:1 on the panel.
        shots = screenshot_dir()
        size = 22
        for state, reading, filled, mark in MARKED_STATES:
            fixture = self.session.dir / f"{state.replace(' ', '-')}.json"
            fixture.write_text(reading)
            name = f"tallyglass-{state}"
            process = self.start_tallyglass("--fixture", str(fixture), name=name)
            for shade, background in (("dark", "#2b2b2b"), ("light", "#eeeeee")):
                with self.subTest(state=state, panel=background):
                    tint2 = self.start_panel("top", "TS", background=background, icon_size=size)
                    try:
                        screen, (x, y, width, _) = self.glyph_on_panel(process, name, shade)
                        panel = tuple(int(background[i:i + 2], 16) for i in (1, 3, 5))
                        self.assertEqual(width, size)
                        shortfalls, measured = state_shortfalls(screen, x, y, size, filled, mark,
                                                                panel)
                        print(f"\n{state} on {background}: {measured}", file=sys.stderr)
                        self.assertEqual(shortfalls, [], f"{state} on {background}")
                        if shots:
                            write_png(screen.crop(x - 8, y - 4, size + 16, size + 8).enlarged(8),
                                      shots / f"tray-xembed-{shade}-{state.replace(' ', '-')}.png")
                    finally:
                        self.session.stop(tint2)
            self.session.stop(process)

    def test_a_tray_that_names_its_foreground_is_followed(self):
        tint2 = self.start_panel("top", "TS", background="#2b2b2b")
        owner = wait_until("the tray's window", lambda: next(
            (line.split("systray window")[1].split()[0]
             for line in self.session.log("tint2").splitlines() if "systray window" in line),
            None))
        colours = ",".join(["65535", "57568", "32896"] + ["0"] * 9)  # foreground #ffe080
        self.session.x("xprop", "-id", owner, "-f", "_NET_SYSTEM_TRAY_COLORS", "32c", "-set",
                       "_NET_SYSTEM_TRAY_COLORS", colours)
        process = self.start_tallyglass("--fixture", str(DEMO))
        screen, (x, y, width, height) = self.glyph_on_panel(
            process, "tallyglass", "dark", basis="the tray's colours #ffe080")
        # The centre of the bottom-right cell, filled in the tray's own foreground.
        scale = width / 18
        centre = (x + int((12.3 + 2.5) * scale), y + int((18 - 2.6 - 1.8) * scale))
        self.assertEqual(screen.pixel(*centre), (0xff, 0xe0, 0x80))
        self.session.stop(process)
        self.session.stop(tint2)

    def glyph_on_panel(self, process, name, shade, basis=None):
        """The screen once the docked glyph is drawn for a panel of that shade, and the icon's
        frame."""
        _, frame = self.docked_icon(process)
        expected = f"Tray glyph for a {shade} panel, from {basis or 'the panel'}"
        try:
            wait_until("the glyph drawn for the panel",
                       lambda: self.session.log(name).count(expected) >
                       self.seen.get((name, expected), 0))
        except AssertionError:
            self.fail_with_logs(f"no \"{expected}\"")
        self.seen[(name, expected)] = self.session.log(name).count(expected)
        time.sleep(0.5)  # the tray repaints the icon
        return read_xwd(self.session.framebuffer()), frame

    def week_of_readings(self):
        """A fixture four days into its week at 41 % used, and a history file of the first
        layout (version 1) with that week's readings, which the program migrates."""
        now = time.time()
        resets = int(now + 3 * 86400)
        short_resets = int(now + 2 * 3600)
        fixture = self.session.dir / "week.json"
        fixture.write_text(json.dumps({"rateLimits": {
            "limitId": "codex", "limitName": None, "planType": "plus",
            "rateLimitReachedType": None, "credits": None,
            "primary": {"usedPercent": 30, "windowDurationMins": 300, "resetsAt": short_resets},
            "secondary": {"usedPercent": 41, "windowDurationMins": 10080, "resetsAt": resets}}}))
        history = self.session.dir / "history.sqlite3"
        db = sqlite3.connect(history)
        db.execute("CREATE TABLE readings(at REAL NOT NULL, limit_id TEXT NOT NULL,"
                   " window TEXT NOT NULL, used_percent REAL NOT NULL,"
                   " window_minutes INTEGER NOT NULL, resets_at REAL NOT NULL,"
                   " source TEXT NOT NULL)")
        start = resets - 7 * 86400
        steps = int((now - 600 - start) // 1800)
        for i in range(steps):
            at = start + i * 1800
            db.execute("INSERT INTO readings VALUES(?, 'codex', 'weekly', ?, 10080, ?, 'x')",
                       (at, round(40.0 * i / steps, 1), resets))
            used_up = steps // 2 <= i < steps // 2 + 4
            db.execute("INSERT INTO readings VALUES(?, 'codex', 'short', ?, 300, ?, 'x')",
                       (at, 100 if used_up else 40, at + 3600))
        db.execute("PRAGMA user_version=1")
        db.commit()
        db.close()
        return fixture, history

    def test_the_popover_draws_the_week_from_the_stored_readings(self):
        shots = screenshot_dir()
        fixture, history = self.week_of_readings()
        for shade, background in (("dark", "#2b2b2b"), ("light", "#eeeeee")):
            with self.subTest(panel=background):
                tint2 = self.start_panel("top", "TS", background=background)
                name = f"tallyglass-week-{shade}"
                process = self.start_tallyglass("--fixture", str(fixture), "--history",
                                                str(history), name=name)
                icon_window, (x, y, width, height) = self.docked_icon(process)
                click(self.session, x + width // 2, y + height // 2)
                px, py, pwidth, pheight = self.popover(icon_window)

                def week_drawn():
                    """The screen once the line of the week's readings shows in the healthy
                    green under the header (the readings load after the popover maps)."""
                    screen = read_xwd(self.session.framebuffer())
                    green = 0
                    for cy in range(py + 100, py + 200):
                        for cx in range(px + 18, px + pwidth - 18):
                            r, g, b = screen.pixel(cx, cy)
                            green += 1 if g > 150 and r < 120 and b < 140 else 0
                    return screen if green > 100 else None

                try:
                    screen = wait_until("the week drawn", week_drawn, timeout=20, interval=0.25)
                except AssertionError:
                    self.fail_with_logs("no line of the week's readings in the popover")
                time.sleep(0.5)  # the rest of the popover settles for the picture
                screen = read_xwd(self.session.framebuffer())
                panel = tuple(int(background[i:i + 2], 16) for i in (1, 3, 5))
                self.assertEqual(screen.pixel(x - 3, y + height // 2), panel)
                self.assertNotIn("History is off", self.session.log(name))
                if shots:
                    write_png(screen.crop(max(0, px - 40), 0, pwidth + 80, py + pheight + 20),
                              shots / f"tray-week-{shade}.png")
                self.session.stop(process)
                self.session.stop(tint2)
        with sqlite3.connect(history) as db:
            self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 2)

    def test_a_tray_that_fits_its_icon_is_read_from_its_own_pixels(self):
        # trayer as wide as its icons: beside them lies the (black) desktop, not the panel.
        self.session.start("trayer", [
            "trayer", "--widthtype", "request", "--edge", "top", "--align", "right",
            "--SetDockType", "true", "--transparent", "true", "--alpha", "0", "--tint",
            "0xeeeeee", "--height", "24", "--iconspacing", "0"])
        process = self.start_tallyglass("--fixture", str(DEMO))
        try:
            wait_until("the glyph's style", lambda: "Tray glyph for a light panel, from the "
                       "panel's pixels" in self.session.log("tallyglass"))
        except AssertionError:
            self.fail_with_logs("the tight tray was not read as light")
        time.sleep(0.5)
        screen = read_xwd(self.session.framebuffer())
        tray = screen.pixel(SCREEN_WIDTH - 1, 1)
        dark = sum(contrast(screen.pixel(x, y), tray) >= 3
                   for x in range(SCREEN_WIDTH - 24, SCREEN_WIDTH) for y in range(24))
        self.assertGreater(dark, 60, f"no legible glyph on the tray's {tray}")
        self.session.stop(process)
        self.assertEqual(process.returncode, 0)

    def test_a_second_start_shows_the_running_programs_popover(self):
        self.start_panel("top", "ST")
        first = self.start_tallyglass("--fixture", str(DEMO))
        icon_window, _ = self.docked_icon(first)
        self.popover(icon_window, shown=False)
        second = self.start_tallyglass("--fixture", str(DEMO), name="second")
        self.assertEqual(second.wait(timeout=15), 0)
        self.assertIn("already running in this session; showing it", self.session.log("second"))
        self.popover(icon_window)
        self.assertIsNone(first.poll())

    def test_without_a_session_bus_a_second_tray_is_warned_of(self):
        process = self.session.start_tallyglass(
            self.program, "--fixture", str(DEMO),
            env={"QT_QPA_PLATFORM": "xcb",
                 "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/tallyglass-test-bus"})
        warning = ("Tray warning: No session bus to hold the tray's name on: another tray "
                   "program may run beside this one")
        try:
            wait_until("the warning", lambda: warning in self.session.log("tallyglass"))
        except AssertionError:
            self.fail_with_logs("no warning")
        self.assertIsNone(process.poll())

    def test_a_fixture_that_is_no_regular_file_fails_the_read_and_a_signal_still_ends_it(self):
        # A FIFO without a writer blocked the monitor's thread for good; /dev/zero never ended.
        fifo = self.session.dir / "fifo"
        os.mkfifo(fifo)
        for path in (str(fifo), "/dev/zero"):
            process = self.start_tallyglass("--fixture", path, name=f"fixture{len(path)}")
            failure = (f'Refresh failed: Could not read the fixture file "{path}": '
                       "Not a regular file")
            try:
                wait_until("the failed read", lambda: failure in self.session.log(
                    f"fixture{len(path)}"), timeout=15)
            except AssertionError:
                self.fail_with_logs(f"no failure for {path}")
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(timeout=15), 0, self.session.logs())

    def test_sighup_ends_the_program_and_its_hanging_child(self):
        # The child ignores SIGTERM and hangs, with a child of its own.
        codex = self.session.dir / "codex"
        os.symlink(self.fake_app_server, codex)
        grandchild_file = self.session.dir / "grandchild.pid"
        (self.session.dir / "codex.script").write_text(
            f"ignore-sigterm\ngrandchild {grandchild_file}\nexpect initialize\nreply {{}}\n"
            "expect account/rateLimits/read\nreply $ENVELOPE\nhang\n")
        process = self.start_tallyglass("--codex-path", str(codex), "--disable-codex-fallbacks",
                                        "--keep-codex-running")
        # A sanitized build on a busy machine takes its time to start the child and read.
        try:
            child = wait_until("the app-server child", lambda: children(process.pid),
                               timeout=30)[0]
            grandchild = int(wait_until("the grandchild", lambda: grandchild_file.exists() and
                                        grandchild_file.read_text().strip()))
            wait_until("the reading", lambda: "Updated weekly remaining" in self.session.log(
                "tallyglass"), timeout=30)
        except AssertionError as timeout:
            self.fail_with_logs(str(timeout))
        process.send_signal(signal.SIGHUP)
        try:
            status = process.wait(timeout=15)
        except Exception:
            self.fail_with_logs("SIGHUP did not end the program")
        self.assertEqual(status, 0, self.session.logs())
        self.assertFalse(is_alive(child), "the Codex child outlived the program")
        self.assertFalse(is_alive(grandchild), "the Codex grandchild outlived the program")
    def test_refresh_on_request_from_the_command_line_and_sigusr1(self):
        self.start_panel("top", "ST")
        fixture = self.session.dir / "limits.json"
        fixture.write_text(DEMO.read_text())
        process = self.start_tallyglass("--fixture", str(fixture), "--poll-interval", "3600")
        self.docked_icon(process)
        updated = "Updated weekly remaining"
        wait_until("the first reading", lambda: updated in self.session.log("tallyglass"))

        def readings():
            return self.session.log("tallyglass").count(updated)

        # Over the session bus: the tray holds its name, and no watcher runs.
        before = readings()
        result = subprocess.run([self.program, "--refresh"], env=self.session.env,
                                capture_output=True, text=True, timeout=30, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "Asked 1 running Tallyglass to refresh\n")
        try:
            wait_until("a refresh on request", lambda: readings() > before)
        except AssertionError:
            self.fail_with_logs("--refresh did not refresh the tray")

        before = readings()
        process.send_signal(signal.SIGUSR1)
        try:
            wait_until("a refresh on SIGUSR1", lambda: readings() > before)
        except AssertionError:
            self.fail_with_logs("SIGUSR1 did not refresh the tray")
        self.assertIsNone(process.poll())

        self.session.stop(process)
        result = subprocess.run([self.program, "--refresh"], env=self.session.env,
                                capture_output=True, text=True, timeout=30, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "tallyglass: no running Tallyglass to refresh\n")


if __name__ == "__main__":
    XEmbedTray.program, XEmbedTray.fake_app_server = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
