"""What the desktop tests (GNOME Shell, Plasma, Xfce) share: a private session with the shell's
programs started in process groups of their own, the notices watched on the session bus, and the
program's windows found by their title."""

import unittest

from traysession import DEMO, HERE, end_process_group, wait_until, windows_titled

POPOVER_WIDTH, POPOVER_WIDEST = 386, 480
NOTICE = "no tray to show its icon in"


class DesktopCase(unittest.TestCase):
    program = None
    session = None

    def fail_with_logs(self, message):
        self.fail(f"{message}\n{self.session.logs()}")

    def start_group(self, name, argv):
        process = self.session.start(name, argv)
        # Helpers they start stay in their process group: ended with it, by that group's id.
        self.addCleanup(end_process_group, process.pid)
        return process

    def watch_notices(self):
        """Every Notify call on the session bus, in the log "dbus-monitor"."""
        return self.session.start("dbus-monitor", [
            "dbus-monitor", "--address", self.session.env["DBUS_SESSION_BUS_ADDRESS"],
            "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"])

    def start_tallyglass(self, *arguments, name="tallyglass"):
        return self.session.start_tallyglass(
            self.program, "--notification-state", "authorized", "--no-history",
            "--fixture", str(DEMO), *arguments, name=name, env={
                "QT_QPA_PLATFORM": "xcb",
                # Under AddressSanitizer: full stacks, so that the suppressions (QtDBus's cache
                # of remote interfaces, which the StatusNotifierItem path fills) see the library.
                "ASAN_OPTIONS": "fast_unwind_on_malloc=0",
                "LSAN_OPTIONS": f"suppressions={HERE / 'lsan-wayland.supp'}"})

    def windows(self):
        """The frames of the program's visible popover-sized windows titled Tallyglass."""
        return windows_titled(self.session, "Tallyglass", POPOVER_WIDTH)

    def assert_window_and_notice(self):
        """No tray: the window within seconds, and the notice, with the program's icon by name."""
        try:
            window = wait_until("the window", self.windows, timeout=15)[0]
            wait_until("the notice", lambda: NOTICE in self.session.log("dbus-monitor"))
        except AssertionError:
            self.fail_with_logs("no window and notice without a tray")
        self.assertIn('string "tallyglass"', self.session.log("dbus-monitor"))
        self.assertLessEqual(window[2], POPOVER_WIDEST)
        return window
