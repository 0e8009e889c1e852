"""Helpers for end-to-end tests of content updates: the application binary, packages made by the
project's packer, and the stand-in HTTPS update server on the port of the build's update base URL
(run such tests through own_network.py, so that the fixed port is theirs alone)."""
import http.client
import json
import os
import random
import shutil
import subprocess
import sys
import time

from harness import SOURCE_DIR, Server, free_port, request, wait_listening

APP_DIR = os.environ.get("DZ_APP_DIR", "")
APP_BINARY = os.path.join(APP_DIR, "Contents", "MacOS", "dazuvurar")
PACKER = os.environ.get("DZ_PACK", "")
UPDATE_PORT = int(os.environ.get("DZ_UPDATE_PORT", "46271"))
BUILT_IN = os.environ.get("DZ_BUILD_VERSION", "20261118225453")
AVAILABLE = os.path.exists(APP_BINARY) and os.path.exists(PACKER)
PACKAGE_NAME = "{}.zip.xz"


def make_site(folder, tag, noise=0):
    """The sample site with `tag` in its start page and, with `noise`, an asset of that many
    random bytes (which xz cannot shrink, so the package is about as large)."""
    shutil.copytree(os.path.join(SOURCE_DIR, "examples", "site"), folder)
    with open(os.path.join(folder, "index.html"), "a") as f:
        f.write("<!-- %s -->\n" % tag)
    if noise:
        with open(os.path.join(folder, "assets", "noise.bin"), "wb") as f:
            f.write(random.Random(tag).randbytes(noise))
    return folder


BUILT_IN_SITE = os.path.join(APP_DIR, "Contents", "Resources", "site")
PATCH_NAME = "{}.from-{}.zst"


def pack(site, out, version, *flags, previous=(), builtin=False):
    """Packs `site` as `version` into `out` (package and latest.json) with further packer `flags`,
    with the patches and entry files from the `previous` versions packed there before and, with
    `builtin`, the patch from the application's built-in site; returns the manifest. The tests'
    versions lie in the future, so they are allowed to."""
    args = [PACKER, "-version", version, "-preset", "0", "-threads", "1", "-allow-future", *flags]
    if previous:
        args += ["-previous", ",".join(previous)]
    if builtin:
        args += ["-builtin", BUILT_IN_SITE, "-builtin-version", BUILT_IN]
    subprocess.run(args + [site, out], check=True, capture_output=True, timeout=120)
    with open(os.path.join(out, "latest.json")) as f:
        return json.load(f)


class StandIn:
    """tests/browser/stand_in.py on the update port over `root`; stopped by stop()."""

    def __init__(self, root):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE_DIR, "tests", "browser", "stand_in.py"), str(UPDATE_PORT),
             "--root", root], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.info = json.loads(self.proc.stdout.readline())

    def _control(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.info["control_port"], timeout=10)
        try:
            conn.request(method, path, body=json.dumps(body) if body is not None else None)
            return conn.getresponse().read()
        finally:
            conn.close()

    def fault(self, name, fault):
        self._control("PUT", "/faults/" + name, fault)

    def clear(self):
        self._control("DELETE", "/faults")
        self._control("DELETE", "/requests")

    def forget_requests(self):
        self._control("DELETE", "/requests")

    def requests(self):
        return json.loads(self._control("GET", "/requests"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def app_env(home, stand_in):
    return {"HOME": home, "XDG_CACHE_HOME": "", "XDG_CONFIG_HOME": "", "SSL_CERT_FILE": stand_in.info["ca"],
            "SSL_CERT_DIR": "", "http_proxy": "", "https_proxy": "", "HTTPS_PROXY": "", "all_proxy": "",
            "ALL_PROXY": ""}


def cache_dir(home):
    return os.path.join(home, ".cache", "Tavrin", "OfflineDocs", "content-v1")


def start_app(test, home, stand_in, args=("-open=false",), binary=None):
    """The application in browser mode with its update layer, on a free port: (server, port)."""
    port = free_port()
    srv = test.start(list(args) + ["-port", str(port)], env=app_env(home, stand_in), binary=binary or APP_BINARY)
    wait_listening(port, timeout=10)
    return srv, port


def control_headers(port):
    return {"X-Tavrin-Docs": "update", "Origin": "http://127.0.0.1:%d" % port}


def check(port):
    status, _, body = request(port, "POST", "/__tavrin_docs_update/check", headers=control_headers(port))
    return status, (json.loads(body) if status == 200 else body)


class InstallStream:
    """An install with the progress stream; lines are read one at a time as they come."""

    def __init__(self, port, version, timeout=120):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        headers = dict(control_headers(port), Accept="application/x-ndjson")
        self.conn.request("POST", "/__tavrin_docs_update/install?version=" + version, headers=headers)
        self.resp = self.conn.getresponse()
        self.lines = []

    def next(self):
        raw = self.resp.readline()
        if not raw:
            return None
        line = json.loads(raw)
        self.lines.append(line)
        return line

    def until(self, accept):
        """Reads lines until one satisfies `accept` (returned) or the stream ends (None)."""
        while True:
            line = self.next()
            if line is None or accept(line):
                return line

    def finish(self):
        """Reads to the end; returns the last line."""
        while self.next() is not None:
            pass
        self.conn.close()
        return self.lines[-1] if self.lines else None

    def close(self):
        self.conn.close()


def served_index(port):
    return request(port, "GET", "/")[2]


def entries(folder):
    try:
        return sorted(os.listdir(folder))
    except FileNotFoundError:
        return []


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()
