"""A private desktop session for the tray tests: its own session bus, X display (or Wayland
compositor), window manager and panel, all started by this process and ended by their pids.

Nothing here touches a user's bus or display: DBUS_SESSION_BUS_ADDRESS, DISPLAY and
WAYLAND_DISPLAY are set only to what the session starts.
"""

import ctypes
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent.parent.parent
BUS_CONFIG = SOURCE / "tests" / "monitor" / "session" / "session-bus.conf"
DEMO = SOURCE / "demo" / "rate-limits.json"


_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Should the test itself be killed, the session's programs go with it.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class Timeout(AssertionError):
    pass


def wait_until(what, probe, timeout=15.0, interval=0.05):
    """Returns probe()'s first truthy result, or fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(f"timed out waiting for {what}")
        time.sleep(interval)


class Session:
    def __init__(self, name="tray"):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix=f"tallyglass-{name}."))
        self.dir.chmod(0o700)
        self.processes = []  # (name, Popen), in start order
        self.files = []
        self.env = {
            "HOME": str(self.dir),
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "LANG": "en_US.UTF-8",
            "TZ": "UTC",
            "XDG_RUNTIME_DIR": str(self.dir),
        }
        # A sanitizer build's settings (the tsan preset's suppressions) reach the programs too.
        for name in ("TSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    # Processes -------------------------------------------------------------------------------

    def start(self, name, argv, env=None, **popen):
        log = open(self.dir / f"{name}.log", "wb")
        self.files.append(log)
        process = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL,
                                   stdout=popen.pop("stdout", log), stderr=log,
                                   start_new_session=True, preexec_fn=_die_with_parent,
                                   **popen)
        self.processes.append((name, process))
        return process

    def log(self, name):
        path = self.dir / f"{name}.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self, process, timeout=10):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def close(self):
        for _, process in reversed(self.processes):
            self.stop(process, timeout=5)
        for file in self.files:
            file.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def logs(self):
        text = []
        for name, _ in self.processes:
            text.append(f"--- {name}\n{self.log(name)[-4000:]}")
        return "\n".join(text)

    # Session pieces --------------------------------------------------------------------------

    def start_bus(self):
        address_file = self.dir / "bus-address"
        with open(address_file, "wb") as out:
            self.start("dbus-daemon", ["dbus-daemon", f"--config-file={BUS_CONFIG}",
                                       f"--address=unix:path={self.dir}/bus", "--nofork",
                                       "--print-address=1"], stdout=out)
        address = wait_until("the session bus", lambda: address_file.read_text().strip())
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address.splitlines()[0]
        return self.env["DBUS_SESSION_BUS_ADDRESS"]

    def start_xvfb(self, size="1280x800"):
        display_file = self.dir / "display"
        read, write = os.pipe()
        # -noreset: without it the server resets whenever its last client leaves (a probe's
        # xdotool, say), and a client connecting during the reset fails to open the display.
        self.start("xvfb", ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{size}x24",
                            "-nolisten", "tcp", "-noreset"], pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start:\n" + self.log("xvfb"))
        display_file.write_text(number)
        self.env["DISPLAY"] = f":{number}"
        return self.env["DISPLAY"]

    def bus_has_owner(self, name):
        result = subprocess.run(
            ["dbus-send", f"--bus={self.env['DBUS_SESSION_BUS_ADDRESS']}",
             "--print-reply=literal", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
            env=self.env, capture_output=True, text=True, check=False)
        return "true" in result.stdout

    def x(self, *argv):
        """Runs an X client (xdotool, xwininfo) on the session's display; its standard output."""
        result = subprocess.run(list(argv), env=self.env, capture_output=True, text=True,
                                check=False, timeout=30)
        return result.stdout

    # The program -----------------------------------------------------------------------------

    def start_tallyglass(self, program, *arguments, env=None, name="tallyglass"):
        environment = dict(self.env)
        environment.update(env or {})
        return self.start(name, [program, *arguments], env=environment)


def children(pid):
    """Pids of the direct children of pid, whichever of its threads started them."""
    found = []
    try:
        for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
            try:
                found += [int(p) for p in (task / "children").read_text().split()]
            except OSError:
                pass
    except OSError:
        pass
    return found


def is_alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state != "Z"


# X11 ---------------------------------------------------------------------------------------------

def window_geometry(session, window):
    """(x, y, width, height) of an X window in root coordinates, and whether it is viewable."""
    info = session.x("xwininfo", "-id", str(window))
    values = {}
    for line in info.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height",
                    "Map State"):
            if line.startswith(key + ":"):
                values[key] = line.split(":", 1)[1].strip()
    if len(values) < 5:
        return None
    return ((int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
             int(values["Width"]), int(values["Height"])), values["Map State"] == "IsViewable")


def parent_window(session, window):
    for line in session.x("xwininfo", "-children", "-id", str(window)).splitlines():
        line = line.strip()
        if line.startswith("Parent window id:"):
            return int(line.split()[3], 16)
    return None


def root_window(session):
    for line in session.x("xwininfo", "-root").splitlines():
        if "Window id:" in line:
            return int(line.split("Window id:")[1].split()[0], 16)
    return None


def client_windows(session, classname="tallyglass"):
    return [int(w) for w in session.x("xdotool", "search", "--classname", classname).split()]


def click(session, x, y, button=1):
    session.x("xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button))


def key(session, *names):
    session.x("xdotool", "key", *names)
