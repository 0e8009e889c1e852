"""Releases that cannot strand readers, through the real application binary and packer against the
HTTPS stand-in: a far-future release installed, the way out through a higher epoch, no way back
for a replayed older release once the cache is cleared, and an expired manifest. Run through
own_network.py (the stand-in takes the fixed update port)."""
import datetime
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import ServerTestCase, request
from updates import (AVAILABLE, BUILT_IN, PACKER, InstallStream, StandIn, cache_dir, check, control_headers, entries,
                     make_site, pack, start_app)



def utc(offset_seconds=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_seconds)
    return t.strftime("%Y%m%d%H%M%S")


FAR = "99991231235959"  # a slip: the far future, which the packer takes only when told to
REAL = utc(-7200)       # the publisher's next real release, below FAR: versions from the clock
LATER = utc(-3600)


@unittest.skipUnless(AVAILABLE, "no application build with its packer (DZ_APP_DIR, DZ_PACK)")
class Releases(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dz-e2e-releases-")
        cls.served = os.path.join(cls.tmp, "served")
        cls.sites = {v: make_site(os.path.join(cls.tmp, "site-" + v), v) for v in (FAR, REAL, LATER)}
        cls.stand_in = StandIn(cls.served)

    @classmethod
    def tearDownClass(cls):
        cls.stand_in.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def install(self, port, version):
        stream = InstallStream(port, version)
        done = stream.finish()
        self.assertEqual(done["phase"], "done", stream.lines)
        self.assertEqual(done["current"], version)

    def serves(self, port, version):
        status, headers, body = request(port, "GET", "/")
        self.assertEqual(headers["etag"], '"docs-%s"' % version)
        self.assertIn(("<!-- %s -->" % version).encode(), body)

    def keep(self, name):
        """A copy of the served folder's latest.json, to play back later."""
        with open(os.path.join(self.served, "latest.json"), "rb") as f:
            data = f.read()
        with open(os.path.join(self.tmp, name), "wb") as f:
            f.write(data)
        return data

    def play_back(self, data):
        with open(os.path.join(self.served, "latest.json"), "wb") as f:
            f.write(data)

    def test_a_far_future_release_is_recovered_by_a_higher_epoch_and_never_taken_again(self):
        home = self.make_tmp()
        record = os.path.join(home, ".config", "Tavrin", "OfflineDocs", "installed-release")

        # The slip: without -allow-future the packer refuses it; with it, readers install it.
        refused = subprocess.run([PACKER, "-version", FAR, self.sites[FAR], self.served], capture_output=True, text=True,
                                 timeout=120)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("pass -allow-future if it is meant", refused.stderr)
        pack(self.sites[FAR], self.served, FAR)
        far_manifest = self.keep("far.json")
        srv, port = start_app(self, home, self.stand_in)
        status, reply = check(port)
        self.assertEqual((status, reply["latest"], reply["newer"]), (200, FAR, True), reply)
        self.install(port, FAR)
        self.serves(port, FAR)
        with open(record) as f:
            self.assertEqual(f.read(), "0:%s\n" % FAR)

        # The next real release: the packer refuses it as below what the folder announces, and
        # pointed at -epoch, packs it; the reader is offered it although its version is lower.
        refused = subprocess.run([PACKER, "-version", REAL, self.sites[REAL], self.served], capture_output=True,
                                 text=True, timeout=120)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("already announces %s" % FAR, refused.stderr)
        self.assertIn("-epoch 1 to make readers take this lower version", refused.stderr)
        manifest = pack(self.sites[REAL], self.served, REAL, "-epoch", "1")
        self.assertEqual(manifest["epoch"], 1)
        real_manifest = self.keep("real.json")
        status, reply = check(port)
        self.assertEqual(status, 200, reply)
        self.assertEqual((reply["current"], reply["latest"], reply["newer"]), (FAR, REAL, True))
        self.install(port, REAL)
        self.serves(port, REAL)
        self.assertEqual(entries(cache_dir(home)), [REAL + ".zip"])
        with open(record) as f:
            self.assertEqual(f.read(), "1:%s\n" % REAL)
        srv.stop()

        # A restart serves the recovery: its epoch is known from the record.
        srv, port = start_app(self, home, self.stand_in)
        self.serves(port, REAL)
        self.play_back(far_manifest)
        status, reply = check(port)
        self.assertEqual((status, reply["newer"]), (200, False), reply)
        srv.stop()

        # The cache cleared: the far-future manifest played back is refused with its own reason,
        # and nothing can be installed from it.
        shutil.rmtree(cache_dir(home))
        srv, port = start_app(self, home, self.stand_in)
        self.serves_built_in(port)
        status, body = check(port)
        self.assertEqual((status, body), (502, b"Update failed\n"))
        srv.wait_line(r"^文档更新失败: 更新清单的版本低于已安装过的版本: 0:%s < 1:%s$" % (FAR, REAL))
        status, _, body = request(port, "POST", "/__tavrin_docs_update/install?version=" + FAR,
                                  headers=control_headers(port))
        self.assertEqual((status, body), (409, b"Check again\n"))
        self.assertEqual(entries(cache_dir(home)), [])

        # The remembered release itself installs again.
        self.play_back(real_manifest)
        status, reply = check(port)
        self.assertEqual((status, reply["latest"], reply["newer"]), (200, REAL, True), reply)
        self.install(port, REAL)
        self.serves(port, REAL)
        srv.stop()

    def serves_built_in(self, port):
        self.assertEqual(request(port, "GET", "/")[1]["etag"], '"docs-%s"' % BUILT_IN)

    def test_an_expired_manifest_fails_the_check_with_its_own_reason(self):
        home = self.make_tmp()
        folder = os.path.join(self.tmp, "expiring")
        expires = utc(10)
        manifest = pack(self.sites[LATER], folder, LATER, "-expires", expires)
        self.assertEqual(manifest["expires"], expires)
        for name in ("latest.json", LATER + ".zip.xz"):
            shutil.copy(os.path.join(folder, name), os.path.join(self.served, name))
        srv, port = start_app(self, home, self.stand_in)
        status, reply = check(port)
        self.assertEqual((status, reply["latest"]), (200, LATER), reply)
        # The mirror stops following: the same manifest, past its expiry, is no "nothing newer".
        while utc() <= expires:
            time.sleep(0.2)
        status, body = check(port)
        self.assertEqual((status, body), (502, b"Update failed\n"))
        srv.wait_line(r"^文档更新失败: 更新清单已过期: 有效期至 %s \(UTC\)$" % expires)
        srv.stop()


if __name__ == "__main__":
    unittest.main()
