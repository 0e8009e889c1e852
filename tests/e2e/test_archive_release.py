"""The content archive an update replaces is let go of by the real application binary, even after
downloads from it were cut off mid-file; run through own_network.py (the stand-in takes the fixed
update port)."""
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

from harness import ServerTestCase, request
from updates import AVAILABLE, InstallStream, StandIn, cache_dir, check, entries, make_site, pack, start_app, wait_for

OLD, NEW = "20980101000000", "20990101000000"
NOISE = 8 * 1024 * 1024  # an asset large enough that a slow reader's download is cut mid-file
CUT = 40


def links_to(pid, path):
    """How many descriptors of process `pid` are open on `path` (also once it has been deleted)."""
    n = 0
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            target = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        if target in (path, path + " (deleted)"):
            n += 1
    return n


@unittest.skipUnless(AVAILABLE and shutil.which("xz"), "no application build with its packer, or no xz")
class ReplacedArchive(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dz-e2e-archive-")
        served, old = os.path.join(cls.tmp, "served"), os.path.join(cls.tmp, "old")
        pack(make_site(os.path.join(cls.tmp, "old-site"), OLD, NOISE), old, OLD)
        pack(make_site(os.path.join(cls.tmp, "new-site"), NEW), served, NEW)
        cls.old_archive = subprocess.run(["xz", "-dc", os.path.join(old, OLD + ".zip.xz")], check=True,
                                         capture_output=True).stdout
        cls.stand_in = StandIn(served)

    @classmethod
    def tearDownClass(cls):
        cls.stand_in.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_an_archive_replaced_by_an_update_is_closed_after_cut_downloads(self):
        home = self.make_tmp()
        cache = cache_dir(home)
        os.makedirs(cache, mode=0o700)
        old_path = os.path.join(cache, OLD + ".zip")
        with open(old_path, "wb") as f:
            f.write(self.old_archive)
        srv, port = start_app(self, home, self.stand_in)
        self.assertEqual(request(port, "GET", "/")[1]["etag"], '"docs-%s"' % OLD)

        # Downloads of the large asset, each cut off by its reader after its first bytes.
        readers = []
        for _ in range(CUT):
            s = socket.socket()
            self.addCleanup(s.close)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /assets/noise.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            readers.append(s)
        for s in readers:
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 OK"))
        for s in readers:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # a reset
            s.close()

        self.assertEqual(check(port)[1]["latest"], NEW)
        self.assertEqual(InstallStream(port, NEW).finish()["phase"], "done")
        self.assertEqual(entries(cache), [NEW + ".zip"])
        self.assertEqual(request(port, "GET", "/")[1]["etag"], '"docs-%s"' % NEW)
        # The old archive is deleted; nothing may keep it open (and its disk space held).
        self.assertTrue(wait_for(lambda: links_to(srv.proc.pid, old_path) == 0),
                        "%d descriptors left on the replaced archive" % links_to(srv.proc.pid, old_path))
        self.assertGreaterEqual(links_to(srv.proc.pid, os.path.join(cache, NEW + ".zip")), 1)


if __name__ == "__main__":
    unittest.main()
