"""Fault injection into the install of the real application binary: for every file-system call of
each kind that an install makes, one install in which that call fails (strace's syscall injection,
ENOSPC or EIO). Each must end with an error to the client or a complete install, the previous
content still served and complete, nothing partial under an archive's name, and the next install
succeeding. Run through own_network.py (the stand-in takes the fixed update port)."""
import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from harness import ServerTestCase, request
from updates import (APP_DIR, AVAILABLE, BUILT_IN, InstallStream, StandIn, cache_dir, check, entries, make_site,
                     pack, start_app, wait_for)

OLD, NEW = "20980101000000", "20990101000000"
# The calls an install makes on files and folders; glibc's open and unlink arrive as openat and
# unlinkat, a folder's removal as unlinkat too.
# The patch path also allocates its output (fallocate) and flushes its mapping (msync).
KINDS = ["openat", "write", "fsync", "rename", "link", "unlink", "unlinkat", "mkdir", "ftruncate", "flock",
         "fallocate", "msync"]
ERRORS = {"write": "ENOSPC", "mkdir": "ENOSPC", "link": "ENOSPC", "openat": "ENOSPC", "ftruncate": "EIO",
          "fallocate": "ENOSPC"}
CALL = re.compile(r"^(\w+)\((.*)\)\s+= (-?\d+)")


@unittest.skipUnless(AVAILABLE and shutil.which("strace") and shutil.which("xz"),
                     "no application build with its packer, or no strace or xz")
class InstallFaults(ServerTestCase):
    # Whether the release offers patches from both starting points, so that every install takes
    # the patch path.
    PATCHES = False

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dz-e2e-faults-")
        served = os.path.join(cls.tmp, "served")
        old = served if cls.PATCHES else os.path.join(cls.tmp, "old")
        pack(make_site(os.path.join(cls.tmp, "old-site"), OLD), old, OLD)
        pack(make_site(os.path.join(cls.tmp, "new-site"), NEW), served, NEW, previous=[OLD] if cls.PATCHES else (),
             builtin=cls.PATCHES)
        cls.archives = {}
        for version, folder in ((OLD, old), (NEW, served)):
            cls.archives[version] = subprocess.run(["xz", "-dc", os.path.join(folder, version + ".zip.xz")],
                                                   check=True, capture_output=True).stdout
        # What each starting point serves: its start page and a script, to be served whole.
        built_in = os.path.join(APP_DIR, "Contents", "Resources", "site")
        cls.previous = {}
        for version, site in ((OLD, os.path.join(cls.tmp, "old-site")), (BUILT_IN, built_in)):
            with open(os.path.join(site, "index.html"), "rb") as f, open(os.path.join(site, "assets", "app.js"), "rb") as g:
                cls.previous[version] = (f.read(), g.read())
        cls.stand_in = StandIn(served)

    @classmethod
    def tearDownClass(cls):
        cls.stand_in.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start_at(self, previous):
        """The application serving `previous`: the old release from its cache, or the built-in
        site with no cache at all (the install then makes the cache's folders too)."""
        home = self.make_tmp()
        cache = cache_dir(home)
        if previous == OLD:
            os.makedirs(cache, mode=0o700)
            with open(os.path.join(cache, OLD + ".zip"), "wb") as f:
                f.write(self.archives[OLD])
        srv, port = start_app(self, home, self.stand_in)
        self.assertEqual(request(port, "GET", "/")[1]["etag"], '"docs-%s"' % previous)
        self.assertEqual(check(port)[1]["latest"], NEW)
        return srv, port, cache

    def assert_path(self, cache, lines):
        """With patches, the install fetched the patch: its stream counts to the patch's size."""
        if self.PATCHES:
            totals = {l["total"] for l in lines if "total" in l}
            self.assertTrue(totals and max(totals) < 4096, lines)

    def traced_install(self, srv, port, trace, inject=None):
        """An install while strace traces the program's file calls (and injects one fault), one
        file per thread ("TRACE.TID"), so that no call is split across lines by another's."""
        args = ["strace", "-ff", "-y", "-o", trace, "-e", "trace=" + ",".join(KINDS)]
        if inject:
            args += ["-e", "inject=" + inject]
        tracer = subprocess.Popen(args + ["-p", str(srv.proc.pid)], stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("attached", tracer.stderr.readline())
            stream = InstallStream(port, NEW, timeout=60)
            last = stream.finish()
        finally:
            tracer.send_signal(signal.SIGINT)  # detaches
            tracer.wait(timeout=10)
            tracer.stderr.close()
        return last, stream.lines

    def test_every_failing_file_call_of_an_install(self):
        outcomes = collections.Counter()
        report = []
        for previous in (OLD, BUILT_IN):
            for kind, n, args in self.file_calls(previous):
                with self.subTest(previous=previous, kind=kind, n=n, call=args):
                    outcome = self.one_fault(previous, kind, n)
                    outcomes[outcome] += 1
                    report.append("from %s: %s #%d %s -> %s" % (previous, kind, n, args, outcome))
        sys.stderr.write("\n%d injected failures: %s\n%s\n" % (len(report), dict(outcomes), "\n".join(report)))

    def file_calls(self, previous):
        """The calls of each kind that an install from `previous` makes, counted in a traced
        install, with their number among that thread's calls of the kind; only calls on files and
        folders (not sockets or event descriptors)."""
        srv, port, cache = self.start_at(previous)
        trace = os.path.join(self.tmp, "count-" + previous)
        last, lines = self.traced_install(srv, port, trace)
        self.assertEqual(last["phase"], "done")
        self.assert_path(cache, lines)
        srv.stop()
        per_thread = collections.defaultdict(list)
        for name in entries(self.tmp):
            if name.startswith(os.path.basename(trace) + "."):
                with open(os.path.join(self.tmp, name)) as f:
                    for line in f:
                        m = CALL.match(line)
                        if m:
                            per_thread[(name, m.group(1))].append(m.group(2))
        targets = []
        for (tid, kind), calls in sorted(per_thread.items()):
            for n, args in enumerate(calls, 1):
                if "anon_inode:" not in args and "socket:" not in args and "pipe:" not in args:
                    targets.append((kind, n, args[:160]))
        self.assertTrue({"openat", "write", "fsync", "rename", "unlinkat", "mkdir"} <= {t[0] for t in targets}, targets)
        return targets

    def one_fault(self, previous, kind, n):
        srv, port, cache = self.start_at(previous)
        trace = os.path.join(self.tmp, "fault-%s-%s-%d" % (previous, kind, n))
        error = ERRORS.get(kind, "EIO")
        last, lines = self.traced_install(srv, port, trace, "%s:error=%s:when=%d" % (kind, error, n))
        injected = []
        for name in entries(self.tmp):
            if name.startswith(os.path.basename(trace) + "."):
                with open(os.path.join(self.tmp, name)) as f:
                    injected += [l for l in f if "(INJECTED)" in l]
        # The install runs on a thread of its own: the same call of another thread (a reply's
        # last bytes on its socket, say) may fail too, which the checks below then see.
        on_files = [l for l in injected if not any(k in l for k in ("anon_inode:", "socket:", "pipe:"))]
        self.assertEqual(len(on_files), 1, "the fault was not injected once: %r" % injected)
        failed = last == {"phase": "error"}
        if failed:
            # The log is read by another thread, which on a busy machine may not have the line yet.
            line = srv.wait_line(r"^文档更新失败: ")
            if "package.xz: no space left on device" in line:
                # Kept bytes never keep a full disk full.
                self.assertFalse([n for n in entries(cache) if n.startswith(".partial-")], entries(cache))
                srv.wait_line(r"丢弃未完成的下载 ")
        else:
            self.assertEqual(last["phase"], "done", lines)
        # Whatever is served is complete; the old release while the new one is not active.
        status, headers, body = request(port, "GET", "/")
        if headers["etag"] == '"docs-%s"' % previous:
            self.assertEqual((body, request(port, "GET", "/assets/app.js")[2]), self.previous[previous])
        else:
            self.assertFalse(failed)
            self.assertEqual(headers["etag"], '"docs-%s"' % NEW)
        # Nothing partial under an archive's name.
        for name in entries(cache):
            if name.endswith(".zip"):
                with open(os.path.join(cache, name), "rb") as f:
                    self.assertEqual(f.read(), self.archives[name[:-4]], name)
        # The next install succeeds (at once when the archive is already in place).
        self.assertEqual(check(port)[0], 200)
        stream = InstallStream(port, NEW, timeout=60)
        self.assertEqual(stream.finish()["phase"], "done", stream.lines)
        self.assertEqual(request(port, "GET", "/")[1]["etag"], '"docs-%s"' % NEW)
        self.assertEqual([n for n in entries(cache) if n.endswith(".zip")], [NEW + ".zip"])
        # A work directory whose removal failed midway may stay, emptied of its files.
        for name in entries(cache):
            if name.startswith(".update-"):
                self.assertEqual(entries(os.path.join(cache, name)), [], name)
        srv.stop()
        if failed:
            message = next(l for l in srv.log_bodies() if l.startswith("文档更新失败: "))[len("文档更新失败: "):]
            message = re.sub(r"/\S*/content-v1/(\.update|\.partial)-[^/ ]*", r"\1-*", message)
            message = re.sub(r"/\S*/\.cache(?=[/:])", "~/.cache", re.sub(r"\.lock-\d+", ".lock-*", message))
            return "error: " + message
        return "installed"


@unittest.skipUnless(AVAILABLE, "no application build with its packer")
class TamperedCache(ServerTestCase):
    """Files planted in the partial download of the offered release: never followed out of the
    cache, never waited on, never read without bound; the install goes on without them."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dz-e2e-tampered-")
        served = os.path.join(cls.tmp, "served")
        cls.manifest = pack(make_site(os.path.join(cls.tmp, "new-site"), NEW), served, NEW)
        cls.stand_in = StandIn(served)

    @classmethod
    def tearDownClass(cls):
        cls.stand_in.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_links_fifos_and_devices_in_the_partial_download(self):
        outside = os.path.join(self.tmp, "precious")
        rows = [
            ("package.xz links out of the cache", lambda d: os.symlink(outside, os.path.join(d, "package.xz"))),
            ("the lock is a FIFO", lambda d: os.mkfifo(os.path.join(d, "lock"))),
            ("the validator is a FIFO", lambda d: os.mkfifo(os.path.join(d, "validator"))),
            ("the validator is /dev/zero", lambda d: os.symlink("/dev/zero", os.path.join(d, "validator"))),
        ]
        for what, plant in rows:
            with self.subTest(what):
                with open(outside, "wb") as f:
                    f.write(b"precious bytes")
                home = self.make_tmp()
                partial = os.path.join(cache_dir(home), ".partial-%s-%s" % (NEW, self.manifest["sha256"]))
                os.makedirs(partial)
                if "package.xz" not in what:
                    with open(os.path.join(partial, "package.xz"), "wb") as f:
                        f.write(b"\xfd7zXZ")
                plant(partial)
                srv, port = start_app(self, home, self.stand_in)
                self.assertEqual(check(port)[0], 200)
                stream = InstallStream(port, NEW, timeout=60)
                self.assertEqual(stream.finish()["phase"], "done", stream.lines)
                self.assertEqual(request(port, "GET", "/")[1]["etag"], '"docs-%s"' % NEW)
                with open(outside, "rb") as f:
                    self.assertEqual(f.read(), b"precious bytes")
                srv.stop()


def mount_tmpfs(test, folder, size):
    """A tmpfs of `size` bytes on `folder` until the test ends; False where none can be mounted
    (outside a mount namespace of our own, see own_network.py)."""
    os.makedirs(folder, exist_ok=True)
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0700" % size, "tmpfs", folder],
                          capture_output=True)
    if made.returncode != 0:
        return False
    test.addCleanup(subprocess.run, ["umount", "-l", folder], capture_output=True)
    return True


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


@unittest.skipUnless(AVAILABLE and shutil.which("mount") and shutil.which("xz"),
                     "no application build with its packer, or no mount or xz")
class LowFreeSpace(ServerTestCase):
    """The cache on a small real file system: once free space falls below what an install needs,
    the bytes a cut install kept are dropped, with the reason logged, even when the download then
    breaks off (which would otherwise keep them for the next install): those of the package, and
    those of the entry files (all of the release's incremental download)."""
    NOISE = 2 * 1024 * 1024

    @classmethod
    def setUpClass(cls):
        import json
        import lzma
        import random
        cls.tmp = tempfile.mkdtemp(prefix="dz-e2e-space-")
        cls.served = os.path.join(cls.tmp, "served")
        # The old release with a large asset; the new one adds another as large, which the
        # entry files bring, and leaves out its patch, which would come first.
        site = make_site(os.path.join(cls.tmp, "site"), OLD, cls.NOISE // 2)
        pack(site, cls.served, OLD)
        cls.old_archive = subprocess.run(["xz", "-dc", os.path.join(cls.served, OLD + ".zip.xz")],
                                         check=True, capture_output=True).stdout
        with open(os.path.join(site, "assets", "more.bin"), "wb") as f:
            f.write(random.Random(NEW).randbytes(cls.NOISE // 2))
        cls.manifest = pack(site, cls.served, NEW, previous=[OLD])
        for key in ("patches", "archiveSha256"):
            cls.manifest.pop(key)
        with open(os.path.join(cls.served, cls.manifest["incremental"]["index"]), "rb") as f:
            listed = json.loads(lzma.decompress(f.read()))["entries"]
        cls.big = max(listed, key=lambda e: e[5])
        cls.stand_in = StandIn(cls.served)

    @classmethod
    def tearDownClass(cls):
        cls.stand_in.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def serve(self, faults):
        import json
        self.stand_in.clear()
        self.stand_in.fault("latest.json", {"body": json.dumps(self.manifest)})
        for name, fault in faults.items():
            self.stand_in.fault(name, fault)

    def test_kept_bytes_are_dropped_when_free_space_falls_below_what_the_install_needs(self):
        package = NEW + ".zip.xz"
        entry = "entries/%s.xz" % self.big[4]
        rows = [
            # what is cut, whether the old release is served (for the entry files), the partial
            # download, the kept file in it, and the rest of the install's download
            ("the package", package, False, self.manifest["sha256"], "package.xz", self.manifest["size"]),
            ("an entry file", entry, True, self.manifest["incremental"]["indexSha256"],
             os.path.join(self.big[4], "package.xz"), self.big[5]),
        ]
        unpacked = self.manifest["unpackedSize"]
        for what, name, old, digest, file, size in rows:
            with self.subTest(what):
                home = self.make_tmp()
                # The whole per-user cache folder on a file system of 12 MiB: the install fits.
                if not mount_tmpfs(self, os.path.join(home, ".cache"), 12 << 20):
                    self.skipTest("no tmpfs can be mounted here (no mount namespace of our own)")
                cache = cache_dir(home)
                if old:
                    os.makedirs(cache, mode=0o700)
                    with open(os.path.join(cache, OLD + ".zip"), "wb") as f:
                        f.write(self.old_archive)
                partial = os.path.join(cache, ".partial-%s-%s" % (NEW, digest))
                kept_file = os.path.join(partial, file)

                # An install killed midway keeps its bytes.
                self.serve({name: {"throttle": size // 4}})
                srv, port = start_app(self, home, self.stand_in)
                self.assertEqual(check(port)[0], 200)
                stream = InstallStream(port, NEW)
                self.addCleanup(stream.close)
                self.assertTrue(wait_for(lambda: os.path.exists(kept_file) and os.path.getsize(kept_file) > 0,
                                         timeout=20))
                srv.proc.send_signal(signal.SIGKILL)
                srv.wait_exit()
                kept = os.path.getsize(kept_file)
                self.assertLess(kept, size)

                # Then something else takes the room: the rest of the download would fit, and
                # so would the archive, but not both.
                filler = os.path.join(home, ".cache", "filler")
                with open(filler, "wb") as f:
                    f.write(b"\0" * (free_bytes(cache) - unpacked - (size - kept) // 2))
                room = free_bytes(cache)
                self.assertTrue(max(size - kept, unpacked) < room < size - kept + unpacked, room)

                # The next install resumes, and its download breaks off (no package to fall back
                # to): the kept bytes go all the same.
                self.serve({name: {"short": 1000}, package: {"status": 503} if old else {"short": 1000}})
                srv, port = start_app(self, home, self.stand_in)
                self.assertEqual(check(port)[0], 200)
                self.assertEqual(InstallStream(port, NEW).finish(), {"phase": "error"})
                ranges = [dict(r["headers"]).get("Range") for r in self.stand_in.requests() if r["path"].endswith(name)]
                self.assertEqual(ranges, ["bytes=%d-" % kept])
                line = srv.wait_line(r"^丢弃未完成的下载 \S*/\.partial-%s-%s" % (NEW, digest))
                self.assertIn("less than the install needs", line)
                self.assertFalse([n for n in entries(cache) if n.startswith(".partial-")], entries(cache))
                srv.stop()

                # With the room back, the next install downloads afresh and succeeds.
                os.remove(filler)
                self.serve({})
                srv, port = start_app(self, home, self.stand_in)
                self.assertEqual(check(port)[0], 200)
                self.assertEqual(InstallStream(port, NEW).finish()["phase"], "done")
                ranges = [dict(r["headers"]).get("Range") for r in self.stand_in.requests() if r["path"].endswith(name)]
                self.assertEqual(ranges, [None])
                self.assertEqual(request(port, "GET", "/")[1]["etag"], '"docs-%s"' % NEW)
                srv.stop()


class PatchInstallFaults(InstallFaults):
    """The same through the patch path: from the old release and from the built-in site."""
    PATCHES = True


if __name__ == "__main__":
    unittest.main()
