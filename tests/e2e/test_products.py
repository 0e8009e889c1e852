"""Two products built from these sources, used under one HOME: the sample product and a second one
with its own id, name, folder and package name (the build's dazuvurar-other). Each runs from its own
app folder in window mode (headless window); run through own_network.py (the stand-in takes the
fixed port)."""
import json
import os
import re
import shutil
import socket
import tempfile
import unittest

from harness import ServerTestCase, request
from updates import (AVAILABLE, BUILT_IN, InstallStream, StandIn, app_env, check, make_site, pack,
                     served_index)

NEW = "20990101000000"
PRODUCTS = {
    "sample": (os.environ.get("DZ_APP_DIR", ""), os.environ.get("DZ_DATA_FOLDER", "")),
    "other": (os.environ.get("DZ_OTHER_APP_DIR", ""), os.environ.get("DZ_OTHER_DATA_FOLDER", "")),
}
HOME_URL = re.compile(r"^headless window showing http://127\.0\.0\.1:(\d+)/$")
LANGUAGE = "/__tavrin_docs_locale"


def binary(product):
    return os.path.join(PRODUCTS[product][0], "Contents", "MacOS", "dazuvurar")


def built_in_index(product):
    with open(os.path.join(PRODUCTS[product][0], "Contents", "Resources", "site", "index.html"), "rb") as f:
        return f.read()


def files_below(folder):
    found = []
    for top, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(top, n), folder) for n in names]
    return sorted(found)


@unittest.skipUnless(AVAILABLE and os.path.exists(binary("other")) and PRODUCTS["other"][1],
                     "no second product (DZ_OTHER_APP_DIR, DZ_OTHER_DATA_FOLDER)")
class TwoProducts(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dz-e2e-products-")
        cls.served = os.path.join(cls.tmp, "served")
        pack(make_site(os.path.join(cls.tmp, "site"), NEW), cls.served, NEW)
        cls.stand_in = StandIn(cls.served)

    @classmethod
    def tearDownClass(cls):
        cls.stand_in.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start_window(self, product, port):
        srv = self.start(["-port", str(port)], env=dict(app_env(self.home, self.stand_in), XDG_DATA_HOME=""),
                         binary=binary(product))
        return srv, int(HOME_URL.match(srv.wait_line(r"^headless window showing ", timeout=10)).group(1))

    def language(self, port, tag=None):
        headers = {"X-Tavrin-Docs": "language", "Origin": "http://127.0.0.1:%d" % port}
        if tag is None:
            return json.loads(request(port, "GET", LANGUAGE, headers=headers)[2])["selected"]
        return request(port, "POST", LANGUAGE, headers=headers, body=tag.encode())[0]

    def folder(self, base, product):
        return os.path.join(self.home, base, PRODUCTS[product][1])

    def test_share_no_file_and_neither_serves_the_others_content(self):
        self.home = self.make_tmp()
        # Both find the configured port taken and move; each remembers its own port.
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        taken = holder.getsockname()[1]
        sample, sample_port = self.start_window("sample", taken)
        other, other_port = self.start_window("other", taken)
        self.assertNotIn(taken, (sample_port, other_port))
        for product, port in (("sample", sample_port), ("other", other_port)):
            with open(os.path.join(self.folder(".config", product), "window-port")) as f:
                self.assertEqual(f.read(), "%d\n" % port, product)

        # A language chosen in one is not the other's.
        self.assertEqual(self.language(sample_port, "fr"), 204)
        self.assertEqual(self.language(other_port), "")
        self.assertEqual(self.language(other_port, "de"), 204)
        self.assertEqual(self.language(sample_port), "fr")

        # The sample product installs an update; the other still serves its own built-in site.
        self.assertEqual(check(sample_port)[1]["latest"], NEW)
        self.assertEqual(InstallStream(sample_port, NEW).finish()["phase"], "done")
        self.assertIn(("<!-- %s -->" % NEW).encode(), served_index(sample_port))
        self.assertEqual(request(sample_port, "GET", "/")[1]["etag"], '"docs-%s"' % NEW)
        for attempt in ("running", "started afresh"):
            if attempt == "started afresh":
                other.stop()
                other, other_port = self.start_window("other", taken)
            status, headers, body = request(other_port, "GET", "/")
            self.assertEqual((status, headers["etag"]), (200, '"docs-%s"' % BUILT_IN), attempt)
            self.assertEqual(body, built_in_index("other"), attempt)
            self.assertEqual(check(other_port)[1]["current"], BUILT_IN, attempt)

        # Every file either wrote lies in its own folders.
        sample.stop()
        other.stop()
        mine = {p: [os.path.relpath(os.path.join(self.folder(base, p), f), self.home)
                    for base in (".cache", ".config") for f in files_below(self.folder(base, p))]
                for p in PRODUCTS}
        self.assertEqual(sorted(mine["sample"] + mine["other"]), files_below(self.home))
        self.assertIn(os.path.join(".cache", PRODUCTS["sample"][1], "content-v1", NEW + ".zip"), mine["sample"])
        # The other product's: its settings (and the lock of its language file), no content.
        self.assertEqual(sorted(os.path.basename(f) for f in mine["other"] if not os.path.basename(f).startswith(".")),
                         ["language", "window-port"])


if __name__ == "__main__":
    unittest.main()
