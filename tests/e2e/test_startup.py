"""Start-up, flags, exit statuses, log lines, browser opening, interrupts and instance reuse."""
import fcntl
import http.client
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import BINARY, LOG_PREFIX, ServerTestCase, fake_opener, free_port, request, wait_listening, wait_opened, write

VERSION = "20261118225453"

USAGE = (
    "Usage of {prog}:\n"
    "  -dir string\n    \tpath to the offline docs build directory (default \"build-docs-offline\")\n"
    "  -host string\n    \thost interface to bind (default \"127.0.0.1\")\n"
    "  -index string\n    \tentry file to use when falling back (default \"index.html\")\n"
    "  -open\n    \tautomatically open the system browser (default true)\n"
    "  -port int\n    \tTCP port to listen on (default 46173)\n"
    "  -version\n    \tprint version and exit\n"
)


def run(args, env=None, timeout=10, cwd=None):
    full = dict(os.environ)
    if env:
        full.update(env)
    p = subprocess.run([BINARY] + args, capture_output=True, timeout=timeout, env=full, cwd=cwd)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def log_body(stderr):
    lines = stderr.splitlines()
    assert len(lines) == 1, lines
    assert LOG_PREFIX.match(lines[0]), lines[0]
    return LOG_PREFIX.sub("", lines[0], count=1)


def parse_duration(text):
    """Seconds in a logged duration ("0s", "12ns", "3.5µs", "1.52ms", "2.003s", "1m0s", "1h2m3.5s")."""
    m = re.fullmatch(r"(?:(\d+)h)?(?:(\d+)m(?!s))?([\d.]+)(ns|µs|ms|s)", text)
    assert m, text
    hours, minutes, value, unit = m.groups()
    scale = {"ns": 1e-9, "µs": 1e-6, "ms": 1e-3, "s": 1.0}[unit]
    return int(hours or 0) * 3600 + int(minutes or 0) * 60 + float(value) * scale


class CommandLine(ServerTestCase):
    def test_version_needs_no_directory(self):
        code, out, err = run(["-dir", "/no/such/dir", "-version"])
        self.assertEqual((code, out, err), (0, VERSION + "\n", ""))
        self.assertEqual(run(["--version=true"])[:2], (0, VERSION + "\n"))

    @unittest.skipIf(os.environ.get("DZ_DOCAPP") == "1", "the application build links the update client")
    def test_plain_build_links_no_http_client_or_tls_library(self):
        linked = subprocess.run(["ldd", BINARY], capture_output=True, text=True, check=True).stdout
        for lib in ("libcurl", "libssl", "libcrypto", "libgnutls"):
            self.assertNotIn(lib, linked)

    def test_help_prints_usage_and_exits_zero(self):
        for flag in ("-h", "-help", "--help"):
            code, out, err = run([flag])
            self.assertEqual((code, out), (0, ""), flag)
            self.assertEqual(err, USAGE.format(prog=BINARY), flag)

    def test_flag_errors_exit_two_with_usage(self):
        cases = [
            (["-nope"], "flag provided but not defined: -nope"),
            (["-dir"], "flag needs an argument: -dir"),
            (["---dir=x"], "bad flag syntax: ---dir=x"),
            (["-port", "abc"], 'invalid value "abc" for flag -port: parse error'),
            (["-port=99999999999999999999"], 'invalid value "99999999999999999999" for flag -port: value out of range'),
            (["-open=maybe"], 'invalid boolean value "maybe" for -open: parse error'),
        ]
        for args, message in cases:
            code, out, err = run(args)
            self.assertEqual(code, 2, args)
            self.assertEqual(err, message + "\n" + USAGE.format(prog=BINARY), args)

    def test_fatal_start_up_errors(self):
        tmp = self.make_tmp()
        write(os.path.join(tmp, "file"), "x")
        os.makedirs(os.path.join(tmp, "site", "sub"))
        missing = os.path.join(tmp, "missing")
        cases = [
            (["-dir", missing], 'cannot stat directory "%s": stat %s: no such file or directory' % (missing, missing)),
            (["-dir", os.path.join(tmp, "file")], '"%s" is not a directory' % os.path.join(tmp, "file")),
            (["-dir", os.path.join(tmp, "site")],
             'entry file "{0}/site/index.html" not found: stat {0}/site/index.html: no such file or directory'.format(tmp)),
            # A relative -dir is made absolute against the working directory and cleaned.
            (["-dir", "./site//", "-index", "a/../nope.html"],
             'entry file "{0}/site/nope.html" not found: stat {0}/site/nope.html: no such file or directory'.format(tmp)),
        ]
        for args, message in cases:
            code, out, err = run(args + ["-open=false"], cwd=tmp)
            self.assertEqual(code, 1, args)
            self.assertEqual(log_body(err), message, args)

    def test_a_folder_given_without_dir_gets_the_dir_form_on_a_second_line(self):
        tmp = self.make_tmp()
        write(os.path.join(tmp, "my docs", "index.html"), "<p>hi")
        default = os.path.join(tmp, "build-docs-offline")
        missing = 'cannot stat directory "%s": stat %s: no such file or directory' % (default, default)
        hint = "the folder to serve is given with -dir: %s -dir " % BINARY
        cases = [
            (["my docs"], [missing, hint + "'my docs'"]),
            (["-open=false", "site", "more"], [missing, hint + "site"]),
            (["it's"], [missing, hint + "'it'\\''s'"]),
            # With -dir given, the folder it names is the one reported, on one line.
            (["-dir", default, "my docs"], [missing]),
        ]
        for args, lines in cases:
            code, out, err = run(args, cwd=tmp)
            self.assertEqual(code, 1, args)
            self.assertEqual([LOG_PREFIX.sub("", l, count=1) for l in err.splitlines()], lines, args)
        write(default, "not a folder")
        code, out, err = run(["my docs"], cwd=tmp)
        self.assertEqual(code, 1)
        self.assertEqual([LOG_PREFIX.sub("", l, count=1) for l in err.splitlines()],
                         ['"%s" is not a directory' % default, hint + "'my docs'"])

    def test_listen_failures_are_fatal_server_errors(self):
        tmp = self.make_tmp()
        write(os.path.join(tmp, "index.html"), "<p>hi")
        for args, rx in [
            (["-host", "[::1]"], r"^server error: listen tcp.*\[\[::1\]\]:\d+"),
            (["-port", "70000"], r"^server error: listen tcp.*70000"),
            (["-host", "192.0.2.1", "-port", str(free_port())], r"^server error: listen tcp 192\.0\.2\.1:\d+: bind: cannot assign requested address$"),
        ]:
            code, out, err = run(["-dir", tmp, "-open=false"] + args)
            self.assertEqual(code, 1, args)
            bodies = [LOG_PREFIX.sub("", l, count=1) for l in err.splitlines()]
            self.assertTrue(any(re.search(rx, b) for b in bodies), (args, bodies))


class BrowserMode(ServerTestCase):
    def site(self):
        tmp = self.make_tmp()
        write(os.path.join(tmp, "site", "index.html"), "<!doctype html><p>home")
        write(os.path.join(tmp, "site", "guide.html"), "<p>guide")
        return tmp, os.path.join(tmp, "site")

    def serve_big_file(self, size):
        """A server whose site holds big.bin of `size` bytes, listening; the server and its port."""
        tmp, site = self.site()
        write(os.path.join(site, "big.bin"), os.urandom(1024) * (size // 1024))
        port = free_port()
        srv = self.start(["-dir", site, "-port", str(port), "-open=false"])
        wait_listening(port)
        return srv, port

    def slow_download(self, port):
        """A socket with a small receive buffer that has asked for big.bin."""
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        return s

    def test_launch_notice_and_browser(self):
        tmp, site = self.site()
        opened = fake_opener(tmp)
        port = free_port()
        env = {"PATH": tmp + ":" + os.environ["PATH"]}
        srv = self.start(["-dir", site, "-port", str(port)], env=env)
        url = "http://127.0.0.1:%d" % port
        self.assertEqual(srv.wait_line(r"^version "), "version " + VERSION)
        self.assertEqual(srv.wait_line(r"^serving "), "serving %s at %s" % (site, url))
        self.assertEqual(wait_opened(opened), url + "\n")

    def test_port_zero_announces_and_opens_the_port_the_system_chose(self):
        tmp, site = self.site()
        opened = fake_opener(tmp)
        srv = self.start(["-dir", site, "-port", "0"], env={"PATH": tmp + ":" + os.environ["PATH"]})
        line = srv.wait_line(r"^serving ")
        m = re.fullmatch(r"serving %s at http://127\.0\.0\.1:(\d+)" % re.escape(site), line)
        self.assertTrue(m, line)
        port = int(m.group(1))
        self.assertNotEqual(port, 0)
        self.assertEqual(wait_opened(opened), "http://127.0.0.1:%d\n" % port)
        self.assertEqual(request(port, "GET", "/guide")[2], b"<p>guide")

    def test_no_browser_with_open_false_and_a_missing_opener_only_warns(self):
        tmp, site = self.site()
        opened = fake_opener(tmp)
        port = free_port()
        srv = self.start(["-dir", site, "-port", str(port), "-open=false"], env={"PATH": tmp + ":" + os.environ["PATH"]})
        srv.wait_line(r"^serving ")
        time.sleep(0.3)
        self.assertFalse(os.path.exists(opened))
        # With the opener missing from PATH the server warns and keeps serving.
        port2 = free_port()
        srv2 = self.start(["-dir", site, "-port", str(port2)], env={"PATH": "/nonexistent"})
        self.assertEqual(srv2.wait_line(r"^\[warn\]"),
                         '[warn] failed to open browser: exec: "xdg-open": executable file not found in $PATH')
        srv2.wait_line(r"^serving ")
        self.assertEqual(request(port2, "GET", "/guide")[0], 200)

    def test_request_log_lines(self):
        tmp, site = self.site()
        write(os.path.join(site, "a b.html"), "<p>space")
        port = free_port()
        srv = self.start(["-dir", site, "-port", str(port), "-open=false"])
        wait_listening(port)
        request(port, "GET", "/guide?x=1")
        request(port, "GET", "/a%20b")
        request(port, "GET", "/index.html")
        status, headers, _ = request(port, "GET", "/guide")
        request(port, "GET", "/guide", headers={"If-Modified-Since": headers["last-modified"]})
        request(port, "GET", "/x..y")
        request(port, "HEAD", "/nothing/here")
        want = [r"^GET /guide 200 \S+$", r"^GET /a b 200 ", r"^GET /index\.html 301 ", r"^GET /guide 304 ",
                r"^GET /x\.\.y 400 ", r"^HEAD /nothing/here 200 "]
        for rx in want:
            srv.wait_line(rx)
        durations = [l.rsplit(" ", 1)[1] for l in srv.log_bodies() if l.startswith(("GET", "HEAD"))]
        for d in durations:
            self.assertRegex(d, r"^(\d+ns|[\d.]+µs|[\d.]+ms|[\d.]+s)$")

    def test_request_log_escapes_control_bytes(self):
        # A path may not start a made-up line of its own: control bytes are written as %XX.
        tmp, site = self.site()
        port = free_port()
        srv = self.start(["-dir", site, "-port", str(port), "-open=false"])
        wait_listening(port)
        request(port, "GET", "/guide%0a2026/12/18%2018:00:00%20GET%20/forged%20200%201ms")
        request(port, "GET", "/a%0d%09%00%1f%7f%c3%a9b")
        request(port, "GET", "/last")
        srv.wait_line(r"^GET /last 200 ")
        self.assertEqual(srv.wait_line(r"^GET /guide"), srv.wait_line(r"^GET /guide%0A2026/12/18 18:00:00 GET /forged 200 1ms 200 \S+$"))
        srv.wait_line(r"^GET /a%0D%09%00%1F%7F\xe9b 200 \S+$")
        self.assertFalse([l for l in srv.lines if not LOG_PREFIX.match(l)])

    def test_request_log_lines_stay_whole_on_a_small_pipe_whatever_the_path_length(self):
        # Standard error is a pipe of one page: a line of an 8000-byte path goes in several pieces,
        # and no line of another request may land between them.
        tmp, site = self.site()
        port = free_port()
        srv = self.start(["-dir", site, "-port", str(port), "-open=false"])
        fcntl.fcntl(srv.proc.stderr.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        wait_listening(port)

        def client(n):
            path = "/" + chr(ord("a") + n) * (8000 if n % 2 else 10)
            for _ in range(30):
                self.assertEqual(request(port, "GET", path)[0], 200)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        srv.interrupt()
        self.assertEqual(srv.wait_exit(10), 0)
        lines = [l for l in srv.log_bodies() if not l.startswith(("version ", "serving "))]
        whole = re.compile(r"^GET /([a-h])\1* 200 \S+$")
        self.assertEqual([l[:60] for l in lines if not whole.match(l)], [])
        self.assertEqual(len(lines), 8 * 30)

    def test_request_log_lines_reach_a_pipe_whole_in_order_soon_after_each_reply(self):
        # Keep-alive clients side by side, so that a loop finishes several requests in one turn;
        # every line is there soon after its reply has been read (it does not wait for another
        # request), and each client's lines come in its order, a line longer than the pipe's atomic
        # write among them.
        tmp, site = self.site()
        port = free_port()
        srv = self.start(["-dir", site, "-port", str(port), "-open=false"])
        wait_listening(port)
        clients, rounds, long_round = 16, 40, 20

        def path(n, i):
            return "/c%d/r%d" % (n, i) + ("/" + "x" * 5000 if i == long_round else "")

        def client(n):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            try:
                for i in range(rounds):
                    conn.request("GET", path(n, i))
                    resp = conn.getresponse()
                    resp.read()
                    self.assertEqual(resp.status, 200)
                    srv.wait_line(r"^GET %s 200 " % re.escape(path(n, i)), timeout=10)
            finally:
                conn.close()

        errors = []

        def run_client(n):
            try:
                client(n)
            except Exception as e:  # reported below, on the test's thread
                errors.append(e)

        threads = [threading.Thread(target=run_client, args=(n,)) for n in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        srv.interrupt()
        self.assertEqual(srv.wait_exit(10), 0)
        lines = [l for l in srv.log_bodies() if not l.startswith(("version ", "serving "))]
        whole = re.compile(r"^GET /c(\d+)/r(\d+)(?:/x{5000})? 200 \S+$")
        self.assertEqual([l[:60] for l in lines if not whole.match(l)], [])
        self.assertEqual(len(lines), clients * rounds)
        for n in range(clients):
            seen = [int(m.group(2)) for m in map(whole.match, lines) if int(m.group(1)) == n]
            self.assertEqual(seen, list(range(rounds)), n)

    def test_terminate_still_ends_the_process_by_the_signal(self):
        tmp, site = self.site()
        port = free_port()
        srv = self.start(["-dir", site, "-port", str(port), "-open=false"])
        wait_listening(port)
        self.assertEqual(request(port, "GET", "/guide")[0], 200)
        srv.wait_line(r"^GET /guide 200 ")
        srv.proc.send_signal(signal.SIGTERM)
        self.assertEqual(srv.wait_exit(10), -signal.SIGTERM)

    def test_request_log_times_a_large_reply_until_it_has_gone_out(self):
        # A slow reader of a large file: the line comes once the last bytes are out, and its
        # duration covers the transfer, not only the handler's start of it.
        size = 24 << 20
        srv, port = self.serve_big_file(size)
        started = time.monotonic()
        with self.slow_download(port) as s:
            received = 0
            logged_early = False
            while received < size:
                c = s.recv(64 << 10)
                if not c:
                    break
                received += len(c)
                if received < size // 2 and any(l.startswith("GET /big.bin") for l in srv.log_bodies()):
                    logged_early = True
                time.sleep(0.004)
        took = time.monotonic() - started
        self.assertGreater(received, size)
        self.assertFalse(logged_early)
        line = srv.wait_line(r"^GET /big\.bin 200 ")
        self.assertGreater(parse_duration(line.rsplit(" ", 1)[1]), took / 4)

    def test_interrupt_lets_a_request_in_flight_finish(self):
        size = 32 << 20
        srv, port = self.serve_big_file(size)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            first = s.recv(4096)
            self.assertTrue(first.startswith(b"HTTP/1.1 200 OK"))
            srv.interrupt()
            time.sleep(0.5)
            # A new connection is refused while the old one is still being answered.
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            received = len(first)
            while True:
                c = s.recv(1 << 20)
                if not c:
                    break
                received += len(c)
        self.assertGreater(received, size)
        self.assertEqual(srv.wait_exit(10), 0)
        srv.wait_line(r"^GET /big\.bin 200 ")

    def test_a_request_cut_off_at_the_shutdown_deadline_is_logged_with_what_it_sent(self):
        size = 32 << 20
        srv, port = self.serve_big_file(size)
        with self.slow_download(port) as s:
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 OK"))
            # The reader stops reading: the reply cannot end before the 5-second deadline.
            srv.interrupt()
            self.assertEqual(srv.wait_exit(15), 0)
        line = srv.wait_line(r"^GET /big\.bin ")
        m = re.fullmatch(r"GET /big\.bin 200 (\S+) \(cut off: (\d+) of %d bytes sent\)" % size, line)
        self.assertTrue(m, line)
        self.assertGreaterEqual(parse_duration(m.group(1)), 5)
        self.assertLess(int(m.group(2)), size)

    def test_interrupt_when_idle_exits_zero(self):
        tmp, site = self.site()
        port = free_port()
        srv = self.start(["-dir", site, "-port", str(port), "-open=false"])
        wait_listening(port)
        # An idle keep-alive connection does not hold the stop up.
        idle = socket.create_connection(("127.0.0.1", port))
        idle.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        idle.recv(65536)
        t0 = time.monotonic()
        srv.interrupt()
        self.assertEqual(srv.wait_exit(10), 0)
        self.assertLess(time.monotonic() - t0, 3)
        idle.close()

    def test_read_header_timeout_closes_the_connection(self):
        tmp, site = self.site()
        port = free_port()
        self.start(["-dir", site, "-port", str(port), "-open=false"])
        wait_listening(port)
        # Timed from before the connection, so that the 10 s time-out cannot end sooner; well before
        # the 30 s read time-out, the next that could close it.
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=40) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            data = s.recv(65536)
            elapsed = time.monotonic() - t0
        self.assertEqual(data, b"")
        self.assertGreater(elapsed, 9.9)
        self.assertLess(elapsed, 25)


class InstanceReuse(ServerTestCase):
    def test_second_start_opens_the_running_instance(self):
        tmp = self.make_tmp()
        site = os.path.join(tmp, "site")
        write(os.path.join(site, "index.html"), "<p>home")
        opened = fake_opener(tmp)
        hosts = [("127.0.0.1", "127.0.0.1")]
        if socket.has_ipv6:
            try:
                with socket.socket(socket.AF_INET6) as probe:
                    probe.bind(("::1", 0))
                hosts.append(("::1", "[::1]"))
            except OSError:
                pass
        for host, shown in hosts:
            with self.subTest(host):
                port = free_port()
                first = self.start(["-dir", site, "-host", host, "-port", str(port), "-open=false"])
                wait_listening(port, host)
                code, out, err = run(["-dir", site, "-host", host, "-port", str(port), "-open=false"],
                                     env={"PATH": tmp + ":" + os.environ["PATH"]})
                url = "http://%s:%d" % (shown, port)
                self.assertEqual(code, 0, err)
                bodies = [LOG_PREFIX.sub("", l, count=1) for l in err.splitlines()]
                self.assertIn("检测到已有实例运行，直接打开 " + url, bodies)
                self.assertFalse(any(b.startswith("server error") for b in bodies))
                self.assertEqual(wait_opened(opened), url + "\n")
                self.assertIsNone(first.proc.poll())
                os.remove(opened)

    def hold_port(self, reply):
        """A loopback listener that reads each request head, then sends `reply` (None: stays
        silent, holding the connection) and closes. Returns its port; it stops with the test."""
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(16)
        holder.settimeout(0.2)
        stop = threading.Event()
        accepted = []

        def answer():
            while not stop.is_set():
                try:
                    c = holder.accept()[0]
                except socket.timeout:
                    continue
                accepted.append(c)
                c.settimeout(3)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        chunk = c.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    if reply is not None:
                        c.sendall(reply)
                        c.close()
                except OSError:
                    pass

        t = threading.Thread(target=answer, daemon=True)
        t.start()

        def close():
            stop.set()
            t.join()
            for c in accepted:
                c.close()
            holder.close()

        self.addCleanup(close)
        return holder.getsockname()[1]

    def test_port_held_by_a_process_that_does_not_answer_http_is_fatal(self):
        tmp = self.make_tmp()
        write(os.path.join(tmp, "index.html"), "<p>home")
        cases = [
            ("silent", None),
            ("closes at once", b""),
            ("garbage", b"SSH-2.0-OpenSSH_9.2\r\n"),
            ("status line only", b"HTTP/1.1 200 OK\r\n"),
        ]
        for name, reply in cases:
            with self.subTest(name):
                port = self.hold_port(reply)
                t0 = time.monotonic()
                code, out, err = run(["-dir", tmp, "-port", str(port), "-open=false"], timeout=15)
                elapsed = time.monotonic() - t0
                self.assertEqual(code, 1, err)
                bodies = [LOG_PREFIX.sub("", l, count=1) for l in err.splitlines()]
                self.assertIn("server error: listen tcp 127.0.0.1:%d: bind: address already in use" % port, bodies)
                self.assertFalse(any(b.startswith("检测到已有实例运行") for b in bodies), bodies)
                if reply is None:
                    self.assertGreater(elapsed, 1.9)  # the probe waited out its 2 seconds

    def test_any_http_reply_counts_as_a_live_instance(self):
        tmp = self.make_tmp()
        write(os.path.join(tmp, "index.html"), "<p>home")
        opened = fake_opener(tmp)
        for status in (b"404 Not Found", b"500 Internal Server Error"):
            with self.subTest(status):
                port = self.hold_port(b"HTTP/1.1 " + status + b"\r\nContent-Length: 0\r\n\r\n")
                code, out, err = run(["-dir", tmp, "-port", str(port), "-open=false"],
                                     env={"PATH": tmp + ":" + os.environ["PATH"]})
                url = "http://127.0.0.1:%d" % port
                self.assertEqual(code, 0, err)
                bodies = [LOG_PREFIX.sub("", l, count=1) for l in err.splitlines()]
                self.assertIn("检测到已有实例运行，直接打开 " + url, bodies)
                self.assertEqual(wait_opened(opened), url + "\n")
                os.remove(opened)

if __name__ == "__main__":
    unittest.main()
