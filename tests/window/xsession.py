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
TITLE = "Tavrin Offline Docs"
TOOLS = ("Xvfb", "openbox", "xdotool", "wmctrl", "xprop", "import", "convert")
SCREEN = (1280, 800)
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=15.0, interval=0.1):
    """Polls check() until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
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


def color_count(display, png):
    return int(display.run("convert", png, "-format", "%k", "info:"))


def same_picture(display, a, b):
    """Whether two screenshots have no differing pixel."""
    p = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], env=display.environ(), capture_output=True,
                       timeout=20)
    return p.stderr.decode().strip().split(" ")[0] == "0"


class App:
    """The application in its own session, with its own home and its log collected."""

    def __init__(self, display, home, args=(), cwd=None, env=None, binary=None):
        self.display = display
        self.home = home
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

    def wait_window(self, timeout=20.0):
        """The document window, once it is shown and has the keyboard focus."""
        def shown():
            if self.proc.poll() is not None:
                raise AssertionError("the application ended with %s: %r" % (self.proc.returncode, self.log()))
            found = self.display.windows("^" + TITLE + "$")
            return found[0] if found else None
        self.window = wait_for("the window titled " + TITLE, shown, timeout)
        self.focus()
        return self.window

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
        return os.path.join(self.home, ".config", "Tavrin", "OfflineDocs", "window-state")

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
