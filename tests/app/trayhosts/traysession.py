"""A private desktop session for the tray tests: its own session bus, X display (or Wayland
compositor), window manager and panel, all started by this process and ended by their pids.

Nothing here touches a user's bus or display: DBUS_SESSION_BUS_ADDRESS, DISPLAY and
WAYLAND_DISPLAY are set only to what the session starts.
"""

import ctypes
import json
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


def screenshot_dir():
    """The folder TALLYGLASS_SCREENSHOT_DIR names for the pictures, made if need be, or None. A
    relative one is taken from the checkout: ctest runs each test in the build tree."""
    value = os.environ.get("TALLYGLASS_SCREENSHOT_DIR")
    if not value:
        return None
    folder = SOURCE / value  # an absolute value stays itself
    folder.mkdir(parents=True, exist_ok=True)
    return folder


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
        # -fbdir: the screen is also a file (framebuffer()), the screenshot the tests read.
        self.start("xvfb", ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{size}x24",
                            "-nolisten", "tcp", "-noreset", "-fbdir", str(self.dir)],
                   pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start:\n" + self.log("xvfb"))
        display_file.write_text(number)
        self.env["DISPLAY"] = f":{number}"
        return self.env["DISPLAY"]

    def framebuffer(self):
        return self.dir / "Xvfb_screen0"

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


def windows_titled(session, title, least_width):
    """The frames (x, y, width, height) of the visible windows of exactly that title and at least
    that wide."""
    found = []
    for window in session.x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$").split():
        geometry = window_geometry(session, int(window))
        if geometry and geometry[1] and geometry[0][2] >= least_width:
            found.append(geometry[0])
    return found


def end_process_group(pgid):
    """Ends what is left of a process group a session started (a shell's helpers)."""
    try:
        os.killpg(pgid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def save_picture(image, name):
    """Saves the picture under TALLYGLASS_SCREENSHOT_DIR when it is set."""
    folder = screenshot_dir()
    if folder:
        write_png(image, folder / name)


def click(session, x, y, button=1):
    session.x("xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button))


def key(session, *names):
    session.x("xdotool", "key", *names)


# Screenshots and the glyph's contrast ------------------------------------------------------------

class Image:
    """An RGB image: pixel(x, y) gives (r, g, b)."""

    def __init__(self, width, height, pixel):
        self.width, self.height, self.pixel = width, height, pixel

    def crop(self, x, y, width, height):
        x, y = max(0, x), max(0, y)
        width, height = min(width, self.width - x), min(height, self.height - y)
        rows = [[self.pixel(x + i, y + j) for i in range(width)] for j in range(height)]
        return Image(width, height, lambda i, j: rows[j][i])

    def enlarged(self, factor):
        """Each pixel as a factor x factor square, for pictures of small things."""
        return Image(self.width * factor, self.height * factor,
                     lambda i, j: self.pixel(i // factor, j // factor))


def read_xwd(path):
    """Xvfb's framebuffer file (-fbdir): an XWD dump of the screen, read as it is now."""
    import struct
    data = pathlib.Path(path).read_bytes()
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks, ncolors = fields[14:17], fields[19]
    if bits_per_pixel != 32:
        raise AssertionError(f"unexpected framebuffer of {bits_per_pixel} bits per pixel")
    start = header_size + 12 * ncolors
    order = "<" if byte_order == 0 else ">"
    shifts = [(mask & -mask).bit_length() - 1 for mask in masks]

    def pixel(x, y):
        offset = start + y * bytes_per_line + 4 * x
        value = struct.unpack(order + "I", data[offset:offset + 4])[0]
        return tuple((value & mask) >> shift for mask, shift in zip(masks, shifts))

    return Image(width, height, pixel)


def read_ppm(path):
    """A binary PPM (P6) with 8-bit channels, as grim -t ppm writes it."""
    data = pathlib.Path(path).read_bytes()
    tokens, position = [], 0
    while len(tokens) < 4:
        while data[position:position + 1].isspace():
            position += 1
        if data[position:position + 1] == b"#":
            position = data.index(b"\n", position)
            continue
        end = position
        while not data[end:end + 1].isspace():
            end += 1
        tokens.append(data[position:end])
        position = end
    position += 1
    if tokens[0] != b"P6" or int(tokens[3]) != 255:
        raise AssertionError("not an 8-bit binary PPM")
    width, height = int(tokens[1]), int(tokens[2])

    def pixel(x, y):
        offset = position + 3 * (y * width + x)
        return tuple(data[offset:offset + 3])

    return Image(width, height, pixel)


def write_png(image, path):
    import struct
    import zlib
    raw = b"".join(b"\0" + bytes(c for x in range(image.width) for c in image.pixel(x, y))
                   for y in range(image.height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff))

    pathlib.Path(path).write_bytes(
        b"\x89PNG\r\n\x1a\n" +
        chunk(b"IHDR", struct.pack(">IIBBBBB", image.width, image.height, 8, 2, 0, 0, 0)) +
        chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def luminance(rgb):
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(first, second):
    a, b = sorted((luminance(first), luminance(second)))
    return (b + 0.05) / (a + 0.05)


def most_common(image):
    counts = {}
    for y in range(image.height):
        for x in range(image.width):
            colour = image.pixel(x, y)
            counts[colour] = counts.get(colour, 0) + 1
    return max(counts, key=counts.get)


# The glyph's nine cells on its 18-unit canvas (origin bottom-left, y upwards), as the program
# draws them: the bottom-left corners, the size and slant, the outline and the halo beyond it.
GLYPH_CELLS = [(1.8 + 5.25 * (i % 3), 2.6 + 5.2 * (2 - i // 3)) for i in range(9)]
CELL_WIDTH, CELL_HEIGHT, CELL_SLANT = 4, 3.6, 1.05
CELL_REACH = 0.35 + 0.7  # half the outline's width, and the halo


def cell_polygon(index, x0, y0, size):
    scale = size / 18
    x, y = GLYPH_CELLS[index]
    corners = [(x, y), (x + CELL_WIDTH, y), (x + CELL_WIDTH + CELL_SLANT, y + CELL_HEIGHT),
               (x + CELL_SLANT, y + CELL_HEIGHT)]
    return [(x0 + cx * scale, y0 + (18 - cy) * scale) for cx, cy in corners]


def _distance_to_polygon(px, py, polygon):
    inside, nearest = True, float("inf")
    for (ax, ay), (bx, by) in zip(polygon, polygon[1:] + polygon[:1]):
        dx, dy = bx - ax, by - ay
        if dx * (py - ay) - dy * (px - ax) > 0:
            inside = False
        t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
        nearest = min(nearest, ((px - ax - t * dx) ** 2 + (py - ay - t * dy) ** 2) ** 0.5)
    return 0.0 if inside else nearest


def legible_share(image, x0, y0, size, index, panel):
    """The share of a cell's pixels (with its outline and halo) that contrast with the panel by
    3:1 or more, for a glyph of size pixels whose canvas starts at (x0, y0) in the image."""
    polygon = cell_polygon(index, x0, y0, size)
    reach = CELL_REACH * size / 18
    xs, ys = [p[0] for p in polygon], [p[1] for p in polygon]
    total = legible = 0
    for y in range(int(min(ys) - reach) - 1, int(max(ys) + reach) + 2):
        for x in range(int(min(xs) - reach) - 1, int(max(xs) + reach) + 2):
            if not (0 <= x < image.width and 0 <= y < image.height):
                continue
            if _distance_to_polygon(x + 0.5, y + 0.5, polygon) > reach:
                continue
            total += 1
            legible += contrast(image.pixel(x, y), panel) >= 3.0
    return legible / total if total else 0.0


def glyph_legibility(image, x0, y0, size, filled, panel):
    """The least legible share among the filled cells (the last `filled` of the nine)."""
    return min(legible_share(image, x0, y0, size, index, panel)
               for index in range(9 - filled, 9))


# The marks of the states that are not a plain gauge, over the top-left cells: the no-entry disc
# and the clock are discs, the warning a triangle (apex up), each in a clear ring.
MARK_CENTRE, MARK_RADIUS, MARK_GAP = (4.4, 13.7), 3.6, 0.9
WARNING_TRIANGLE = [(0.2, 10.4), (8.6, 10.4), (4.4, 17.7)]
WIDEST_EMPTY_OUTLINE = 1.3


def _outside_mark(mark, x, y):
    """How far a canvas point lies outside the mark's shape (0 inside)."""
    if mark != "warning":
        return max(0.0, ((x - MARK_CENTRE[0]) ** 2 + (y - MARK_CENTRE[1]) ** 2) ** 0.5 -
                   MARK_RADIUS)
    outside = 0.0
    for (ax, ay), (bx, by) in zip(WARNING_TRIANGLE, WARNING_TRIANGLE[1:] + WARNING_TRIANGLE[:1]):
        length = ((bx - ax) ** 2 + (by - ay) ** 2) ** 0.5
        outside = max(outside, -((bx - ax) * (y - ay) - (by - ay) * (x - ax)) / length)
    return outside


def outline_contrast(image, x0, y0, size, index, against, mark=None):
    """How well an empty cell's outline shows: along each edge (away from the corners and the
    mark's clear ring), the best contrast with `against` among the pixels within a pixel and a
    half of the line's centre, and the least of those."""
    scale = size / 18
    x, y = GLYPH_CELLS[index]
    corners = [(x, y), (x + CELL_WIDTH, y), (x + CELL_WIDTH + CELL_SLANT, y + CELL_HEIGHT),
               (x + CELL_SLANT, y + CELL_HEIGHT)]
    least = float("inf")
    for (ax, ay), (bx, by) in zip(corners, corners[1:] + corners[:1]):
        for t in (0.2, 0.35, 0.5, 0.65, 0.8):
            cx, cy = ax + t * (bx - ax), ay + t * (by - ay)
            if mark and _outside_mark(mark, cx, cy) < MARK_GAP + WIDEST_EMPTY_OUTLINE:
                continue
            px, py = x0 + cx * scale, y0 + (18 - cy) * scale
            best = 1.0
            for j in range(int(py) - 2, int(py) + 3):
                for i in range(int(px) - 2, int(px) + 3):
                    if ((i + 0.5 - px) ** 2 + (j + 0.5 - py) ** 2) ** 0.5 <= 1.5:
                        best = max(best, contrast(image.pixel(i, j), against))
            least = min(least, best)
    return least


def mark_share(image, x0, y0, size, mark, against):
    """The share of the mark's pixels that contrast with `against` by 3:1 or more."""
    scale = size / 18
    total = legible = 0
    for j in range(size):
        for i in range(size):
            if _outside_mark(mark, (i + 0.5) / scale, 18 - (j + 0.5) / scale) > 0:
                continue
            total += 1
            legible += contrast(image.pixel(x0 + i, y0 + j), against) >= 3.0
    return legible / total if total else 0.0


# The states that must keep a shape on any panel, as fixtures: the name, the fixture's text, the
# filled cells and the mark the glyph shows. Resets far ahead, so that they are still to come.
def _window(used, minutes, resets):
    return {"usedPercent": used, "windowDurationMins": minutes, "resetsAt": resets}


def _reading(five_hours, week):
    return json.dumps({"rateLimits": {
        "limitId": "codex", "limitName": None, "planType": "plus", "credits": None,
        "rateLimitReachedType": None, "primary": _window(five_hours, 300, 2100000000),
        "secondary": _window(week, 10080, 2100356700)}})


MARKED_STATES = [("used up", _reading(18, 100), 0, "noEntry"),
                 ("blocked", _reading(100, 37.5), 6, "noEntry"),
                 ("failed", "not a reading", 0, "warning")]


def state_shortfalls(image, x0, y0, size, filled, mark, against):
    """What of a marked glyph falls short of 3:1 against `against`: each empty cell's outline
    (but the one under the mark), the mark, each filled cell; and a line of what was measured."""
    found = []
    outlines = [outline_contrast(image, x0, y0, size, index, against, mark)
                for index in range(1, 9 - filled)]
    found += [f"cell {index + 1}'s outline {value:.2f}:1"
              for index, value in enumerate(outlines) if value < 3.0]
    share = mark_share(image, x0, y0, size, mark, against)
    if share < 0.3:
        found.append(f"the mark: {share:.0%} at 3:1")
    cells = [legible_share(image, x0, y0, size, index, against) for index in range(9 - filled, 9)]
    found += [f"cell {9 - filled + index}: {value:.0%} at 3:1"
              for index, value in enumerate(cells) if value < 0.3]
    measured = (f"outlines at least {min(outlines):.2f}:1, mark {share:.0%} at 3:1" +
                (f", filled cells at least {min(cells):.0%}" if cells else ""))
    return found, measured
