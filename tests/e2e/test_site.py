"""The directory site over real HTTP: clean URLs, fallbacks, caching headers, file serving."""
import os
import re
import socket
import unittest
import email.utils

from harness import ServerTestCase, Server, free_port, raw, request, wait_listening, write

HTML = "text/html; charset=utf-8"
IMMUTABLE = "public, max-age=31536000, immutable"


class DirectorySite(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls._tmp = tempfile.TemporaryDirectory()
        root = cls.root = os.path.join(cls._tmp.name, "site")
        files = {
            "index.html": "<!doctype html><title>home</title>",
            "guide.html": "<p>guide page",
            "guide/index.html": "<p>guide index",
            "only/index.html": "<p>only index",
            "assets/app.js": "console.log(1)",
            "assets/app.css": "body{}",
            "img/a.png": b"\x89PNG\r\n\x1a\n" + b"\0" * 32,
            "search-index.json": '{"pages":[]}',
            "notes.txt": "plain notes",
            "blob": b"\x00\x01\x02binary",
            "page.htm": "<p>htm",
            "a b.html": "<p>space",
            "range.txt": "0123456789",
        }
        for name, data in files.items():
            write(os.path.join(root, name), data)
        os.symlink(os.path.join(root, "notes.txt"), os.path.join(root, "link.txt"))
        os.makedirs(os.path.join(root, "emptydir"))
        os.symlink(os.path.join(root, "emptydir"), os.path.join(root, "dirlink"))
        cls.port = free_port()
        cls.srv = Server(["-dir", root, "-port", str(cls.port), "-open=false"])
        wait_listening(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls._tmp.cleanup()

    def get(self, path, method="GET", headers=None):
        return request(self.port, method, path, headers=headers)

    def test_resolution_table(self):
        cases = [
            ("/", 200, b"<!doctype html><title>home</title>", HTML, "no-cache"),
            ("/guide", 200, b"<p>guide page", HTML, "no-cache"),
            ("/guide/", 200, b"<p>guide page", HTML, "no-cache"),
            ("/only", 200, b"<p>only index", HTML, "no-cache"),
            ("/en/guide/assets/app.js", 200, b"console.log(1)", "text/javascript; charset=utf-8", IMMUTABLE),
            ("/zh/search-index.json", 200, b'{"pages":[]}', "application/json", IMMUTABLE),
            ("/docs/myimg/a.png", 200, None, "image/png", IMMUTABLE),
            ("/assets/missing.js", 200, b"<!doctype html><title>home</title>", HTML, "no-cache"),
            ("/emptydir", 200, b"<!doctype html><title>home</title>", HTML, "no-cache"),
            ("/dirlink", 200, b"<!doctype html><title>home</title>", HTML, "no-cache"),
            ("/link.txt", 200, b"plain notes", "text/plain; charset=utf-8", IMMUTABLE),
            ("/notes.txt", 200, b"plain notes", "text/plain; charset=utf-8", IMMUTABLE),
            ("/blob", 200, b"\x00\x01\x02binary", "application/octet-stream", IMMUTABLE),
            ("/page.htm", 200, b"<p>htm", HTML, IMMUTABLE),
            ("/a%20b", 200, b"<p>space", HTML, "no-cache"),
        ]
        for path, status, body, ctype, cache in cases:
            st, h, data = self.get(path)
            self.assertEqual(st, status, path)
            if body is not None:
                self.assertEqual(data, body, path)
            self.assertEqual(h.get("content-type"), ctype, path)
            self.assertEqual(h.get("cache-control"), cache, path)
            self.assertEqual(h.get("accept-ranges"), "bytes", path)
            self.assertEqual(int(h["content-length"]), len(data), path)
            self.assertIn("date", h)
            self.assertIn("last-modified", h)

    def test_a_nul_byte_names_no_file(self):
        # Each name would be a file if it were cut at the NUL; whole, it names none, so the entry
        # file is served, as for any miss, with the entry's type and cache policy.
        for path in ["/img/a.png%00.html", "/guide.html%00.png", "/docs/img/a.png%00", "/notes.txt%00", "/%00"]:
            st, h, data = self.get(path)
            self.assertEqual((st, data), (200, b"<!doctype html><title>home</title>"), path)
            self.assertEqual(h.get("content-type"), HTML, path)
            self.assertEqual(h.get("cache-control"), "no-cache", path)

    def test_index_html_redirects(self):
        for path, location in [("/index.html", "./"), ("/guide/index.html", "./"), ("/guide/index.html?a=1&b", "./?a=1&b")]:
            st, h, data = self.get(path)
            self.assertEqual((st, h.get("location"), data), (301, location, b""), path)

    def test_invalid_paths(self):
        st, h, data = self.get("/a..b.js")
        self.assertEqual((st, data), (400, b"invalid path\n"))
        self.assertEqual(h["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(h["x-content-type-options"], "nosniff")
        # The raw path keeps its ".." element; the cleaned name "guide" exists but the file server refuses.
        reply = raw(self.port, b"GET /x/../guide HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), reply)
        self.assertTrue(reply.endswith(b"\r\n\r\ninvalid URL path\n"), reply)

    def test_any_method_is_served_and_head_has_no_body(self):
        st, h, data = self.get("/guide", method="POST")
        self.assertEqual((st, data), (200, b"<p>guide page"))
        st, h, data = self.get("/guide", method="HEAD")
        self.assertEqual((st, data, h["content-length"]), (200, b"", str(len(b"<p>guide page"))))

    def test_conditional_requests_and_ranges(self):
        st, h, _ = self.get("/range.txt")
        lm = h["last-modified"]
        st, h2, data = self.get("/range.txt", headers={"If-Modified-Since": lm})
        self.assertEqual((st, data), (304, b""))
        self.assertNotIn("content-type", h2)
        self.assertEqual(h2["cache-control"], IMMUTABLE)
        st, h3, data = self.get("/range.txt", headers={"Range": "bytes=2-4"})
        self.assertEqual((st, data, h3["content-range"]), (206, b"234", "bytes 2-4/10"))
        st, h4, data = self.get("/range.txt", headers={"Range": "bytes=20-"})
        self.assertEqual((st, h4["content-range"]), (416, "bytes */10"))
        st, h5, data = self.get("/range.txt", headers={"Range": "bytes=0-0,-1"})
        self.assertEqual(st, 206)
        self.assertTrue(h5["content-type"].startswith("multipart/byteranges; boundary="))
        old = email.utils.formatdate(0, usegmt=True)
        st, _, _ = self.get("/range.txt", headers={"If-Unmodified-Since": old})
        self.assertEqual(st, 412)

    def test_malformed_requests_are_refused_before_the_site(self):
        for req in [b"NONSENSE\r\n\r\n", b"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n",
                    b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"a" * (1 << 21) + b"\r\n\r\n"]:
            reply = raw(self.port, req)
            self.assertRegex(reply[:12].decode(), r"^HTTP/1\.1 4\d\d", req[:40])
            self.assertIn(b"Connection: close", reply)

    def test_keep_alive_serves_several_requests(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(b"GET /guide HTTP/1.1\r\nHost: a\r\n\r\nGET /notes.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                c = s.recv(65536)
                if not c:
                    break
                data += c
        self.assertEqual(data.count(b"HTTP/1.1 200 OK"), 2)
        self.assertTrue(data.endswith(b"plain notes"))


class SampleSite(ServerTestCase):
    """The bundled sample site: every local link and asset of every page resolves to a real file."""

    def test_no_page_links_to_nothing(self):
        from harness import SOURCE_DIR
        site = os.path.join(SOURCE_DIR, "examples", "site")
        if not os.path.exists(os.path.join(site, "index.html")):
            self.skipTest("no sample site")
        port = free_port()
        self.start(["-dir", site, "-port", str(port), "-open=false"])
        wait_listening(port)
        _, _, entry = request(port, "GET", "/")
        seen, queue = set(), ["/"]
        link = re.compile(rb'(?:href|src)="([^"#?]*)')
        import posixpath
        while queue and len(seen) < 500:
            page = queue.pop()
            if page in seen:
                continue
            seen.add(page)
            st, h, body = request(port, "GET", page)
            self.assertEqual(st, 200, page)
            if page != "/":
                self.assertNotEqual(body, entry, "%s fell back to the start page" % page)
            if not h.get("content-type", "").startswith("text/html"):
                continue
            base = page if page.endswith("/") else posixpath.dirname(page) + "/"
            for m in link.findall(body):
                target = m.decode()
                if not target or re.match(r"^[a-z]+:", target) or target.startswith("//"):
                    continue
                resolved = posixpath.normpath(posixpath.join(base, target)) if not target.startswith("/") else target
                if target.endswith("/") and not resolved.endswith("/"):
                    resolved += "/"
                queue.append(resolved)
        self.assertGreater(len(seen), 5)


if __name__ == "__main__":
    unittest.main()
