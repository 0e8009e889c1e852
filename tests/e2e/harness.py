"""Helpers for driving the real dazuvurar binary: start it, read its log, talk HTTP to it."""
import http.client
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("DZ_BINARY", os.path.join(os.environ.get("DZ_BINARY_DIR", "build"), "dazuvurar"))
SOURCE_DIR = os.environ.get("DZ_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(path, data=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def fake_opener(directory):
    """A fake xdg-open that records each URL it is given, one per line, in <directory>/opened."""
    record = os.path.join(directory, "opened")
    script = os.path.join(directory, "xdg-open")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "' + record + '"\n')
    os.chmod(script, 0o755)
    return record


def wait_opened(record, timeout=5.0):
    """What the fake opener recorded once a whole line is there ("" if nothing came in time)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(record) as f:
                text = f.read()
            if text.endswith("\n"):
                return text
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return ""


class Server:
    """The binary running in the background; its standard error is collected line by line."""

    def __init__(self, args, env=None, cwd=None, binary=None):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([binary or BINARY] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env, cwd=cwd)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_line(self, pattern, timeout=5.0):
        """The first log line (without its date prefix) matching the regular expression."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    body = LOG_PREFIX.sub("", line, count=1)
                    if rx.search(body):
                        return body
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no log line matching %r; got %r" % (pattern, self.lines))
                self._cond.wait(left)

    def log_bodies(self):
        with self._cond:
            return [LOG_PREFIX.sub("", l, count=1) for l in self.lines]

    def wait_exit(self, timeout=10.0):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=2)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self._reader.join(timeout=2)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)


def wait_listening(port, host="127.0.0.1", timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise AssertionError("nothing listens on %s:%d" % (host, port))


def request(port, method, path, headers=None, body=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
    finally:
        conn.close()


def raw(port, data, timeout=5.0, host="127.0.0.1"):
    """Sends raw bytes and returns everything the server sends until it closes or goes quiet."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                c = s.recv(65536)
                if not c:
                    break
                chunks.append(c)
        except socket.timeout:
            pass
        return b"".join(chunks)


class ServerTestCase(unittest.TestCase):
    """Runs one server per test class over a site the class builds in setUpClass."""

    def make_tmp(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        return d.name

    def start(self, args, env=None, cwd=None, binary=None):
        srv = Server(args, env=env, cwd=cwd, binary=binary)
        self.addCleanup(srv.stop)
        return srv
