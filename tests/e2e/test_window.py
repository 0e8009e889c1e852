"""The application build in window mode (headless window backend), started from its app folder."""
import fcntl
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import unittest

from harness import LOG_PREFIX, ServerTestCase, free_port, request, wait_listening

APP_DIR = os.environ.get("DZ_APP_DIR", "")
APP_BINARY = os.path.join(APP_DIR, "Contents", "MacOS", "dazuvurar")
SITE_DIR = os.path.join(APP_DIR, "Contents", "Resources", "site")
HOME_URL = re.compile(r"^headless window showing (http://(.+):(\d+)/)$")


@unittest.skipUnless(os.path.exists(APP_BINARY), "no application folder (build with -DDAZUVURAR_DOCAPP=ON)")
class AppCase(ServerTestCase):
    def env(self):
        home = self.make_tmp()
        return {"HOME": home, "XDG_CACHE_HOME": "", "XDG_CONFIG_HOME": "", "LANGUAGE": "", "LC_ALL": "",
                "LC_MESSAGES": "", "LANG": "zh_CN.UTF-8"}

    def start_app(self, args, cwd=None, binary=None, env=None):
        return self.start(args, env=env or self.env(), cwd=cwd, binary=binary or APP_BINARY)

    def home(self, srv):
        m = HOME_URL.match(srv.wait_line(r"^headless window showing "))
        return m.group(1), m.group(2), int(m.group(3))

    def port_file(self, env):
        return os.path.join(env["HOME"], ".config", "Tavrin", "OfflineDocs", "window-port")

    def run_window(self, args, env):
        """Starts the window, checks that it serves, stops it; the port it served on and its log."""
        srv = self.start_app(args, env=env)
        url, host, got = self.home(srv)
        self.assertEqual(request(got, "GET", "/")[0], 200)
        srv.stop()
        return got, srv


class WindowMode(AppCase):
    def test_default_site_from_a_relative_start_and_the_layers_in_front(self):
        port = free_port()
        contents = os.path.join(APP_DIR, "Contents")
        srv = self.start_app(["-port", str(port)], cwd=contents, binary="./MacOS/dazuvurar")
        url, host, got = self.home(srv)
        self.assertEqual((url, got), ("http://127.0.0.1:%d/" % port, port))
        st, h, body = request(port, "GET", "/")
        with open(os.path.join(SITE_DIR, "index.html"), "rb") as f:
            self.assertEqual(body, f.read())
        # The update layer is installed for the default site: every reply carries the ETag.
        self.assertRegex(h.get("etag", ""), r'^"docs-\d{14}"$')
        self.assertEqual(h["cache-control"], "no-cache")
        # The language endpoint answers in front of everything, and is not in the request log.
        st, h, body = request(port, "GET", "/__tavrin_docs_locale", headers={"X-Tavrin-Docs": "language"})
        self.assertEqual((st, body), (200, b'{"selected":"","system":"zh-CN"}\n'))
        self.assertEqual(h["cache-control"], "no-store")
        st, h, body = request(port, "POST", "/__tavrin_docs_update/check",
                              headers={"X-Tavrin-Docs": "update", "Origin": "http://127.0.0.1:%d" % port})
        self.assertEqual(h["cache-control"], "no-store")
        self.assertIn(st, (200, 502))
        srv.proc.terminate()
        self.assertEqual(srv.wait_exit(10), 0)
        # Only the site request reached the logged directory handler; the endpoints' replies are not logged.
        logged = [l.rsplit(" ", 1)[0] for l in srv.log_bodies() if re.match(r"^(GET|POST) ", l)]
        self.assertEqual(logged, ["GET / 200"])

    def test_taken_port_moves_to_a_system_chosen_one(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        srv = self.start_app(["-port", str(port)])
        url, host, got = self.home(srv)
        self.assertEqual(host, "127.0.0.1")
        self.assertNotEqual(got, port)
        self.assertEqual(request(got, "GET", "/")[0], 200)
        self.assertFalse(any("检测到已有实例运行" in l for l in srv.log_bodies()))

    def test_ipv6_fallback_keeps_the_brackets(self):
        try:
            holder = socket.socket(socket.AF_INET6)
            holder.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        holder.listen(1)
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        srv = self.start_app(["-host", "::1", "-port", str(port)])
        url, host, got = self.home(srv)
        self.assertEqual(host, "[::1]")
        self.assertNotEqual(got, port)
        self.assertEqual(request(got, "GET", "/", host="::1")[0], 200)

    def test_an_address_the_machine_lacks_is_fatal_before_any_window(self):
        code = subprocess.run([APP_BINARY, "-host", "192.0.2.1"], capture_output=True, timeout=10,
                              env=dict(os.environ, **self.env()))
        self.assertEqual(code.returncode, 1)
        err = code.stderr.decode()
        self.assertNotIn("headless window", err)
        self.assertRegex(LOG_PREFIX.sub("", err.strip(), count=1), r"^listen tcp 192\.0\.2\.1:46173: bind: ")

    def test_open_false_runs_browser_mode_with_the_update_layer(self):
        port = free_port()
        srv = self.start_app(["-port", str(port), "-open=false"])
        line = srv.wait_line(r"^serving ")
        self.assertEqual(line, "serving %s at http://127.0.0.1:%d" % (os.path.realpath(SITE_DIR), port))
        st, h, _ = request(port, "GET", "/")
        self.assertIn("etag", h)
        # No language endpoint outside window mode: the path is just a site path.
        st, h, body = request(port, "GET", "/__tavrin_docs_locale", headers={"X-Tavrin-Docs": "language"})
        self.assertEqual(h["content-type"], "text/html; charset=utf-8")
        self.assertFalse(any(l.startswith("headless window") for l in srv.log_bodies()))

    def test_a_link_on_path_finds_the_site_beside_the_program(self):
        # As an installed launcher: a bare name found on PATH, a relative symbolic link to the program.
        bindir = os.path.join(self.make_tmp(), "bin")
        os.mkdir(bindir)
        os.symlink(os.path.relpath(APP_BINARY, bindir), os.path.join(bindir, "dazuvurar"))
        env = dict(self.env(), PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
        port = free_port()
        srv = self.start_app(["-port", str(port), "-open=false"], env=env, binary="dazuvurar")
        line = srv.wait_line(r"^serving ")
        self.assertEqual(line, "serving %s at http://127.0.0.1:%d" % (os.path.realpath(SITE_DIR), port))
        self.assertRegex(request(port, "GET", "/")[1].get("etag", ""), r'^"docs-\d{14}"$')

    def test_update_layer_only_for_the_default_directory_spelt_exactly(self):
        default = os.path.realpath(SITE_DIR)
        for spelling, layered in [(default, True), (default + "/", False), (default + "/.", False)]:
            port = free_port()
            srv = self.start_app(["-dir", spelling, "-port", str(port), "-open=false"])
            wait_listening(port)
            st, h, _ = request(port, "GET", "/")
            self.assertEqual(st, 200, spelling)
            self.assertEqual("etag" in h, layered, spelling)
            srv.stop()

def hold_port(port=0):
    """A listening socket on 127.0.0.1 that keeps the port taken."""
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen(1)
    return s


class RememberedPort(AppCase):
    """A window that had to move off its taken port comes back to the port it moved to, so the
    site's origin, and the settings the site keeps per origin, stay the same."""

    def test_the_port_moved_to_is_remembered_and_served_on_next_time(self):
        holder = hold_port()
        self.addCleanup(holder.close)
        taken = holder.getsockname()[1]
        env = self.env()
        first, _ = self.run_window(["-port", str(taken)], env)
        self.assertNotEqual(first, taken)
        with open(self.port_file(env)) as f:
            self.assertEqual(f.read(), "%d\n" % first)
        self.assertEqual(os.stat(os.path.dirname(self.port_file(env))).st_mode & 0o777, 0o700)
        again, _ = self.run_window(["-port", str(taken)], env)
        self.assertEqual(again, first)
        # The configured port wins whenever it is free, and the remembered one stays for later.
        holder.close()
        free, _ = self.run_window(["-port", str(taken)], env)
        self.assertEqual(free, taken)
        with open(self.port_file(env)) as f:
            self.assertEqual(f.read(), "%d\n" % first)

    def test_a_remembered_port_that_is_taken_too_moves_on_and_is_replaced(self):
        holder, remembered = hold_port(), hold_port()
        self.addCleanup(holder.close)
        self.addCleanup(remembered.close)
        env = self.env()
        os.makedirs(os.path.dirname(self.port_file(env)))
        with open(self.port_file(env), "w") as f:
            f.write("%d\n" % remembered.getsockname()[1])
        got, _ = self.run_window(["-port", str(holder.getsockname()[1])], env)
        self.assertNotIn(got, (holder.getsockname()[1], remembered.getsockname()[1]))
        with open(self.port_file(env)) as f:
            self.assertEqual(f.read(), "%d\n" % got)

    def test_a_malformed_file_counts_as_none_and_is_replaced(self):
        holder = hold_port()
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        for text in ["", "\n", "abc\n", "0\n", "65536\n", "%d" % port, "-5\n", "+80\n", "0080\n",
                     " 8080\n", "8080\n\n", "99999999999999999999\n"]:
            env = self.env()
            os.makedirs(os.path.dirname(self.port_file(env)))
            with open(self.port_file(env), "w") as f:
                f.write(text)
            got, srv = self.run_window(["-port", str(port)], env)
            self.assertNotEqual(got, port, repr(text))
            self.assertFalse(any("remember" in l for l in srv.log_bodies()), repr(text))
            with open(self.port_file(env)) as f:
                self.assertEqual(f.read(), "%d\n" % got, repr(text))

    def test_an_unwritable_configuration_folder_still_opens_the_window(self):
        holder = hold_port()
        self.addCleanup(holder.close)
        env = self.env()
        with open(os.path.join(env["HOME"], ".config"), "w"):
            pass  # a file where the folder would be
        got, srv = self.run_window(["-port", str(holder.getsockname()[1])], env)
        self.assertNotEqual(got, holder.getsockname()[1])
        self.assertTrue(any(l.startswith("cannot remember the window's port: mkdir ") for l in srv.log_bodies()),
                        srv.log_bodies())

    def test_the_default_port_taken_in_a_private_network(self):
        # 46173 is fixed, so the case runs where nothing else can hold it: a network namespace of
        # its own, entered through an unprivileged user namespace.
        if shutil.which("unshare") is None:
            self.skipTest("no unshare")
        p = subprocess.run(["unshare", "-rn", sys.executable, "-m", "unittest", "-v",
                            "test_window.DefaultPortInPrivateNetwork"],
                           env=dict(os.environ, DZ_PRIVATE_NETWORK="1"), capture_output=True, timeout=120)
        err = p.stderr.decode()
        if p.returncode != 0 and err.startswith("unshare:"):
            self.skipTest("no user namespaces here: " + err.strip())
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("... ok", err)


def bring_loopback_up():
    """A new network namespace starts with its loopback interface down."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, siocgifflags, struct.pack("16sH14x", b"lo", 0)))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))


@unittest.skipUnless(os.environ.get("DZ_PRIVATE_NETWORK"), "runs inside a private network namespace")
class DefaultPortInPrivateNetwork(AppCase):
    def test_the_default_port(self):
        bring_loopback_up()
        env = self.env()
        self.assertEqual(self.run_window([], env)[0], 46173)
        holder = hold_port(46173)
        self.addCleanup(holder.close)
        first, _ = self.run_window([], env)
        self.assertNotEqual(first, 46173)
        again, _ = self.run_window([], env)
        self.assertEqual(again, first)


if __name__ == "__main__":
    unittest.main()
