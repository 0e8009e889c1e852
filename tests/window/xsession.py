"""A throw-away X session for driving the application's real window: Xvfb on a free display, a
window manager, the application started with a private home, and the X tools that look at it."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

APP = os.environ.get("DZ_APP", "")
TITLE = os.environ.get("DZ_APP_NAME", "Tavrin Offline Docs")
DATA_FOLDER = os.environ.get("DZ_DATA_FOLDER", "Tavrin/OfflineDocs")  # the product's, under ~/.config and ~/.cache
TOOLS = ("Xvfb", "openbox", "xdotool", "wmctrl", "xprop", "import", "convert")
SCREEN = (1280, 800)
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=15.0, interval=0.1):
    """Polls check() until it returns something true, and returns that. `what` names the wait in the
    failure: a text, or a function that tells it then (with what was last seen)."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(interval)


def kill_group(proc):
    """Ends a process started in a session of its own, and every child it left behind."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


class Display:
    """Xvfb on a display number it picks itself, with openbox managing its windows."""

    def __init__(self):
        self.procs = []
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            raise unittest.SkipTest("window tests need " + ", ".join(missing) + " (scripts/setup.sh window)")
        if not APP or not os.access(APP, os.X_OK):
            raise unittest.SkipTest("no application at DZ_APP=%r; build the docapp-folder target" % APP)
        read_fd, write_fd = os.pipe()
        try:
            xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp",
                 "-noreset"],
                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        except OSError as e:
            raise unittest.SkipTest("cannot start Xvfb: %s" % e)
        self.procs.append(xvfb)
        os.close(write_fd)
        number = self._read_display(read_fd, xvfb)
        if number is None:
            self.close()
            raise unittest.SkipTest("Xvfb did not start a display")
        self.name = ":" + number
        self.env = {"DISPLAY": self.name}
        self.home = tempfile.mkdtemp(prefix="dz-wm-")
        wm = subprocess.Popen(["openbox"], env=self.environ({"HOME": self.home}), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(wm)
        try:
            wait_for("the window manager", lambda: self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK",
                                                             check=False).startswith("_NET_SUPPORTING_WM_CHECK(WINDOW)"))
        except AssertionError:
            self.close()
            raise unittest.SkipTest("openbox did not start on " + self.name)

    @staticmethod
    def _read_display(fd, proc, timeout=10.0):
        data = b""
        deadline = time.monotonic() + timeout
        with os.fdopen(fd, "rb", buffering=0) as f:
            os.set_blocking(fd, False)
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    chunk = f.read(64)
                except BlockingIOError:
                    chunk = None
                if chunk:
                    data += chunk
                    if data.endswith(b"\n"):
                        return data.decode().strip()
                elif chunk == b"":
                    break
                time.sleep(0.05)
        return None

    def environ(self, extra=None):
        env = dict(os.environ)
        env.update(self.env)
        env.update(extra or {})
        return env

    def run(self, *args, check=True, timeout=20):
        p = subprocess.run(list(args), env=self.environ(), capture_output=True, timeout=timeout)
        if check and p.returncode != 0:
            raise AssertionError("%s failed (%d): %s" % (" ".join(args), p.returncode, p.stderr.decode().strip()))
        return p.stdout.decode()

    def windows(self, name):
        """Ids of visible windows whose name matches the regular expression."""
        out = self.run("xdotool", "search", "--onlyvisible", "--name", name, check=False)
        return [int(w) for w in out.split()]

    def screenshot(self, path, window="root"):
        self.run("import", "-window", str(window), path)
        return path

    def close(self):
        for p in reversed(self.procs):
            kill_group(p)
        self.procs = []
        if getattr(self, "home", None):
            shutil.rmtree(self.home, ignore_errors=True)


# What the sample site's pages (English and Chinese alike) must show, as the least share of the
# window that each colour covers: the page's background, the ink of its headings and text, and the
# accent behind the current language's button. A window that shows only its menu bar, a web view
# that has drawn nothing yet, or the page without its style sheet has none of them.
SAMPLE_PAGE = (("#fbfaf7", 0.3), ("#1d2330", 0.003), ("#1f6f6b", 0.002))


def rgb(colour):
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


def colour_shares(display, png, colours, tolerance=2):
    """The share of the picture's pixels that have each colour, give or take `tolerance` in each channel."""
    counts = {}
    out = display.run("convert", png, "-depth", "8", "-format", "%c", "histogram:info:-")
    for m in re.finditer(r"(?m)^\s*(\d+): \(\s*(\d+),\s*(\d+),\s*(\d+)", out):
        counts[tuple(int(v) for v in m.group(2, 3, 4))] = int(m.group(1))
    total = sum(counts.values()) or 1
    return [sum(n for c, n in counts.items() if max(abs(a - b) for a, b in zip(c, rgb(want))) <= tolerance) / total
            for want in colours]


def ink(display, source, size=16):
    """A picture's dark strokes on light paper, cut to their bounding box and scaled to size × size,
    as a list of booleans, row by row: the shape of a glyph, whatever its size and colours. A picture
    without strokes gives only paper."""
    out = subprocess.run(["convert"] + list(source) + ["-colorspace", "gray", "-depth", "8", "pgm:-"],
                         env=display.environ(), capture_output=True, timeout=20, check=True).stdout
    m = re.match(rb"P5\s+(\d+)\s+(\d+)\s+255\s", out)
    width, height = int(m.group(1)), int(m.group(2))
    dark = [b < 128 for b in out[m.end():m.end() + width * height]]
    rows = [y for y in range(height) if any(dark[y * width:(y + 1) * width])]
    cols = [x for x in range(width) if any(dark[x::width])]
    if not rows:
        return [False] * (size * size)
    top, left, h, w = rows[0], cols[0], rows[-1] - rows[0] + 1, cols[-1] - cols[0] + 1

    def cell(i, j):  # ink where most of 4 × 4 points spread over the part of the box it covers are
        points = [dark[int(top + (i + (a + 0.5) / 4) * h / size) * width + int(left + (j + (b + 0.5) / 4) * w / size)]
                  for a in range(4) for b in range(4)]
        return sum(points) >= 8
    return [cell(i, j) for i in range(size) for j in range(size)]


def glyph_likeness(display, png, box, char, font, pixels):
    """How much the glyph in the picture's box looks like `char` drawn by ImageMagick with the font
    file at that size in pixels: the overlap of the two shapes, from 0 to 1. The same character from
    the two renderers scores about 0.7, a glyph of another character about 0.3, and the box drawn
    for a character that no font has (tofu) less than 0.2."""
    drawn = ink(display, [png, "-crop", "%dx%d+%d+%d" % box, "+repage"])
    reference = ink(display, ["-background", "white", "-fill", "black", "-font", font, "-pointsize", str(pixels),
                              "label:" + char])
    union = sum(a or b for a, b in zip(drawn, reference))
    return sum(a and b for a, b in zip(drawn, reference)) / union if union else 0.0


def same_picture(display, a, b):
    """Whether two screenshots have no differing pixel."""
    p = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], env=display.environ(), capture_output=True,
                       timeout=20)
    return p.stderr.decode().strip().split(" ")[0] == "0"


class App:
    """The application in its own session, with its own home and its log collected. WebKit renders
    as it does on a desktop without a GPU: it composites with Mesa's software GL (llvmpipe), which
    draws under Xvfb as well; without a working EGL it aborts, even with compositing turned off."""

    def __init__(self, display, home, args=(), cwd=None, env=None, binary=None, folder=DATA_FOLDER):
        self.display = display
        self.home = home
        self.folder = folder
        env = display.environ({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "NO_AT_BRIDGE": "1",
            **(env or {}),
        })
        self.proc = subprocess.Popen([binary or APP] + list(args), env=env, cwd=cwd or home, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.window = None

    def _read(self):
        for raw in self.proc.stderr:
            with self._lock:
                self.lines.append(LOG_PREFIX.sub("", raw.decode("utf-8", "replace").rstrip("\n"), count=1))

    def log(self):
        with self._lock:
            return list(self.lines)

    def wait_log(self, pattern, timeout=15.0):
        rx = re.compile(pattern)
        return wait_for("a log line matching %r (log: %r)" % (pattern, self.lines),
                        lambda: next((l for l in self.log() if rx.search(l)), None), timeout)

    def check_running(self):
        if self.proc.poll() is not None:
            raise AssertionError("the application ended with %s: %r" % (self.proc.returncode, self.log()))

    def wait_window(self, timeout=20.0, title=TITLE):
        """The document window, once it is shown and has the keyboard focus."""
        def shown():
            self.check_running()
            found = self.display.windows("^" + re.escape(title) + "$")
            return found[0] if found else None
        self.window = wait_for("the window titled " + title, shown, timeout)
        self.focus()
        return self.window

    def wait_drawn(self, what, measure, least, timeout=30.0):
        """A screenshot of the window once it shows `what`: once each value that measure(screenshot)
        gives is at least the one of `least` in its place. The web view draws a page a while after it
        has loaded it (seconds, when WebKit composites its layers with software GL)."""
        shot = os.path.join(self.home, "drawn.png")
        seen = []

        def drawn():
            self.check_running()
            self.display.screenshot(shot, self.window)
            seen[:] = measure(shot)
            return all(got >= want for got, want in zip(seen, least))
        wait_for(lambda: "%s: measured %s, needed %r (log: %r)" % (
            what, ["%.3f" % v for v in seen], list(least), self.log()), drawn, timeout, interval=0.2)
        return shot

    def wait_page(self, page):
        """A screenshot of the window once each (colour, share) of `page` covers at least that share of it."""
        return self.wait_drawn("the page of colours %r drawn" % [c for c, _ in page],
                               lambda shot: colour_shares(self.display, shot, [c for c, _ in page]),
                               [least for _, least in page])

    def focus(self):
        self.display.run("xdotool", "windowactivate", "--sync", str(self.window), check=False, timeout=10)

    def key(self, keys):
        self.focus()
        self.display.run("xdotool", "key", "--clearmodifiers", keys)

    def click(self, x, y):
        """A click at a point of the window's content, as xdotool measures it."""
        self.focus()
        self.display.run("xdotool", "mousemove", "--window", str(self.window), str(x), str(y), "click", "1")

    def net_wm_state(self):
        return self.display.run("xprop", "-id", str(self.window), "_NET_WM_STATE")

    def geometry(self):
        """The window's content size as the X server has it."""
        out = self.display.run("xdotool", "getwindowgeometry", str(self.window))
        w, h = re.search(r"Geometry: (\d+)x(\d+)", out).groups()
        return int(w), int(h)

    def wait_exit(self, timeout=15.0):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=2)
        return code

    def stop(self):
        kill_group(self.proc)
        self._reader.join(timeout=2)
        self.proc.stderr.close()

    def state_path(self):
        return os.path.join(self.home, ".config", self.folder, "window-state")

    def state(self):
        """The saved window state as a dictionary of its key file's values."""
        values = {}
        with open(self.state_path()) as f:
            for line in f:
                line = line.strip()
                if "=" in line and not line.startswith("["):
                    k, v = line.split("=", 1)
                    values[k] = v
        return values


def saved_frame(state):
    return tuple(float(v) for v in state["DocsReader"].rstrip(";").split(";"))


def install_fake_opener(home, schemes):
    """Makes a recording script the desktop's default handler for `schemes`, through a desktop entry
    in the data home and the defaults list in the configuration home; returns the record's path."""
    record = os.path.join(home, "opened")
    script = os.path.join(home, "fake-opener")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "' + record + '"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(home, ".local", "share", "applications")
    os.makedirs(apps, exist_ok=True)
    mimes = ["x-scheme-handler/" + s for s in schemes]
    with open(os.path.join(apps, "dz-fake-opener.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake opener\nNoDisplay=true\n"
                "Exec=" + script + " %u\nMimeType=" + ";".join(mimes) + ";\n")
    config = os.path.join(home, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(m + "=dz-fake-opener.desktop\n" for m in mimes))
    return record


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []
