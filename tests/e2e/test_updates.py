"""Content updates and the language file through the real application binary, killed with SIGKILL
in the middle of their work; run through own_network.py (the stand-in takes the fixed port)."""
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import unittest

from harness import ServerTestCase, request
from updates import (APP_BINARY, AVAILABLE, BUILT_IN, PACKAGE_NAME, PATCH_NAME, InstallStream, StandIn, cache_dir,
                     check, entries, make_site, pack, served_index, start_app, wait_for)

NEW = "20990101000000"
NOISE = 3 * 1024 * 1024  # a package of about 3 MB
RATE = 1024 * 1024       # delivered at 1 MB/s: the install is mid-download for seconds


@unittest.skipUnless(AVAILABLE, "no application build with its packer (DZ_APP_DIR, DZ_PACK)")
class KilledInstall(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = __import__("tempfile").mkdtemp(prefix="dz-e2e-updates-")
        cls.served = os.path.join(cls.tmp, "served")
        cls.manifest = pack(make_site(os.path.join(cls.tmp, "site"), NEW, NOISE), cls.served, NEW)
        cls.stand_in = StandIn(cls.served)

    @classmethod
    def tearDownClass(cls):
        cls.stand_in.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.stand_in.clear()
        self.home = self.make_tmp()
        self.cache = cache_dir(self.home)

    def begin_install(self, port):
        self.assertEqual(check(port)[1]["latest"], NEW)
        stream = InstallStream(port, NEW)
        self.addCleanup(stream.close)
        self.assertIsNotNone(stream.until(lambda l: l.get("phase") == "downloading" and l["received"] > 0))
        return stream

    def work_dirs(self):
        return [n for n in entries(self.cache) if n.startswith(".update-")]

    def test_a_killed_install_blocks_nothing_and_the_next_one_resumes(self):
        self.stand_in.fault(PACKAGE_NAME.format(NEW), {"throttle": RATE})
        first, port = start_app(self, self.home, self.stand_in)
        self.begin_install(port)
        first.proc.send_signal(signal.SIGKILL)
        first.wait_exit()
        left = self.work_dirs()
        self.assertEqual(len(left), 1, entries(self.cache))
        partial = ".partial-%s-%s" % (NEW, self.manifest["sha256"])
        self.assertIn(partial, entries(self.cache))
        kept = os.path.getsize(os.path.join(self.cache, partial, "package.xz"))
        self.assertGreater(kept, 0)
        # A work directory of an older build has no lock: it stays until it is a day old.
        os.mkdir(os.path.join(self.cache, ".update-7"))

        # A live install in another process holds its work directory against a third one's start.
        live, live_port = start_app(self, self.home, self.stand_in)
        self.assertEqual(self.work_dirs(), [".update-7"])  # the killed install's is gone at once
        stream = self.begin_install(live_port)
        held = [n for n in self.work_dirs() if n != ".update-7"]
        self.assertEqual(len(held), 1)
        third, _ = start_app(self, self.home, self.stand_in)
        third.wait_line(r"^serving ")
        self.assertEqual(sorted(self.work_dirs()), sorted(held + [".update-7"]))
        third.stop()
        live.proc.send_signal(signal.SIGKILL)
        live.wait_exit()
        stream.close()

        # The next install picks up where the download stopped and ends with the new content.
        self.stand_in.clear()
        last, port = start_app(self, self.home, self.stand_in)
        self.assertEqual(self.work_dirs(), [".update-7"])
        kept = os.path.getsize(os.path.join(self.cache, partial, "package.xz"))
        self.assertEqual(check(port)[1]["latest"], NEW)
        stream = InstallStream(port, NEW)
        done = stream.finish()
        self.assertEqual(done["phase"], "done", stream.lines)
        downloading = [l["received"] for l in stream.lines if l["phase"] == "downloading"]
        self.assertEqual(downloading[:2], [0, kept])
        ranges = [dict(r["headers"]).get("Range") for r in self.stand_in.requests() if r["path"].endswith(".zip.xz")]
        self.assertEqual(ranges, ["bytes=%d-" % kept])
        self.assertIn(("<!-- %s -->" % NEW).encode(), served_index(port))
        self.assertEqual(entries(self.cache), [".update-7", NEW + ".zip"])


OLD = "20980101000000"


def edit_two_pages(site, tag):
    for page in ("docs/handbook/index.html", "updates/index.html"):
        with open(os.path.join(site, page), "a") as f:
            f.write("<!-- %s -->\n" % tag)


@unittest.skipUnless(AVAILABLE, "no application build with its packer (DZ_APP_DIR, DZ_PACK)")
class DeltaInstall(ServerTestCase):
    """A release whose patches turn the old release and the built-in site into it: the program
    fetches the patch alone, and falls back to entry files and then to the package."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = __import__("tempfile").mkdtemp(prefix="dz-e2e-delta-")
        cls.served = os.path.join(cls.tmp, "served")
        site = make_site(os.path.join(cls.tmp, "site"), OLD)
        pack(site, cls.served, OLD)
        cls.old_archive = subprocess.run(["xz", "-dc", os.path.join(cls.served, PACKAGE_NAME.format(OLD))],
                                         check=True, capture_output=True).stdout
        edit_two_pages(site, NEW)
        with open(os.path.join(site, "index.html"), "a") as f:
            f.write("<!-- %s -->\n" % NEW)
        cls.manifest = pack(site, cls.served, NEW, previous=[OLD], builtin=True)
        cls.stand_in = StandIn(cls.served)

    @classmethod
    def tearDownClass(cls):
        cls.stand_in.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.stand_in.clear()

    def start_at(self, previous):
        home = self.make_tmp()
        if previous == OLD:
            os.makedirs(cache_dir(home), mode=0o700)
            with open(os.path.join(cache_dir(home), OLD + ".zip"), "wb") as f:
                f.write(self.old_archive)
        srv, port = start_app(self, home, self.stand_in)
        self.assertEqual(request(port, "GET", "/")[1]["etag"], '"docs-%s"' % previous)
        return srv, port, home

    def patch_of(self, previous):
        return next(p for p in self.manifest["patches"] if p["from"] == previous)

    def fetched(self):
        return [r["path"].rsplit("/v1/", 1)[1] for r in self.stand_in.requests()]

    def install(self, port):
        status, reply = check(port)
        self.assertEqual(status, 200, reply)
        self.stand_in.forget_requests()
        stream = InstallStream(port, NEW)
        done = stream.finish()
        self.assertEqual(done["phase"], "done", stream.lines)
        self.assertIn(("<!-- %s -->" % NEW).encode(), served_index(port))
        return reply, stream.lines

    def test_the_patch_alone_is_fetched_from_a_cached_release_and_from_the_built_in_site(self):
        for previous in (OLD, BUILT_IN):
            with self.subTest(previous=previous):
                self.stand_in.clear()
                srv, port, home = self.start_at(previous)
                patch = self.patch_of(previous)
                reply, lines = self.install(port)
                self.assertEqual(list(reply), ["current", "download", "latest", "newer", "size"])
                self.assertEqual(reply["download"], patch["size"])
                self.assertLess(patch["size"] * 20, self.manifest["size"])
                self.assertEqual(self.fetched(), [PATCH_NAME.format(NEW, previous)])
                self.assertEqual({l["total"] for l in lines if "total" in l}, {patch["size"]})
                self.assertEqual(lines[-1]["download"], patch["size"])
                self.assertEqual(entries(cache_dir(home)), [NEW + ".zip"])
                srv.stop()
                self.assertFalse([l for l in srv.log_bodies() if "更新" in l], srv.log_bodies())

    def test_each_fallback_is_logged_with_its_reason(self):
        patch_old, patch_builtin = PATCH_NAME.format(NEW, OLD), PATCH_NAME.format(NEW, BUILT_IN)
        index = NEW + ".index.json.xz"
        rows = [
            (OLD, {patch_old: {"status": 500}}, ["差分更新未完成，改为下载更新条目: %s: HTTP 500" % patch_old], "entries/"),
            (OLD, {patch_old: {"short": 10}, index: {"status": 404}},
             ["差分更新未完成，改为下载更新条目: ", "增量更新未完成，改为下载完整资源包: %s: HTTP 404" % index], ".zip.xz"),
            (BUILT_IN, {patch_builtin: {"body": "not the patch", "pad_to": self.patch_of(BUILT_IN)["size"]}},
             ["差分更新未完成，改为下载完整资源包: 资源包校验失败"], ".zip.xz"),
        ]
        for previous, faults, why, last in rows:
            with self.subTest(previous=previous, faults=faults):
                self.stand_in.clear()
                for name, fault in faults.items():
                    self.stand_in.fault(name, fault)
                srv, port, home = self.start_at(previous)
                self.install(port)
                self.assertIn(last, self.fetched()[-1])
                srv.stop()
                logged = [l for l in srv.log_bodies() if "更新未完成" in l]
                self.assertEqual(len(logged), len(why), srv.log_bodies())
                for line, start in zip(logged, why):
                    self.assertTrue(line.startswith(start), line)

    def test_a_killed_patch_download_resumes_in_the_next_run(self):
        name = PATCH_NAME.format(NEW, OLD)
        patch = self.patch_of(OLD)
        self.stand_in.fault(name, {"throttle": max(10, patch["size"] // 10)})
        first, port, home = self.start_at(OLD)
        self.assertEqual(check(port)[1]["download"], patch["size"])
        stream = InstallStream(port, NEW)
        self.addCleanup(stream.close)
        self.assertIsNotNone(stream.until(lambda l: l.get("phase") == "downloading" and l["received"] > 0))
        first.proc.send_signal(signal.SIGKILL)
        first.wait_exit()
        partial = os.path.join(cache_dir(home), ".partial-%s-%s" % (NEW, patch["sha256"]), "package.xz")
        kept = os.path.getsize(partial)
        self.assertGreater(kept, 0)
        self.assertLess(kept, patch["size"])

        self.stand_in.clear()
        srv, port = start_app(self, home, self.stand_in)
        _, lines = self.install(port)
        downloading = [l["received"] for l in lines if l["phase"] == "downloading"]
        self.assertEqual(downloading[:2], [0, kept])
        ranges = [dict(r["headers"]).get("Range") for r in self.stand_in.requests()]
        self.assertEqual(ranges, ["bytes=%d-" % kept])
        self.assertEqual(entries(cache_dir(home)), [NEW + ".zip"])

    def test_the_install_runs_at_low_priority(self):
        """Serving comes first: the thread that downloads and decodes has a raised nice value."""
        patch = self.patch_of(OLD)
        self.stand_in.fault(PATCH_NAME.format(NEW, OLD), {"throttle": max(10, patch["size"] // 10)})
        srv, port, home = self.start_at(OLD)
        self.assertEqual(check(port)[0], 200)
        stream = InstallStream(port, NEW)
        self.addCleanup(stream.close)
        self.assertIsNotNone(stream.until(lambda l: l.get("phase") == "downloading" and l["received"] > 0))

        def nice_values():
            found = []
            for tid in os.listdir("/proc/%d/task" % srv.proc.pid):
                try:
                    with open("/proc/%d/task/%s/stat" % (srv.proc.pid, tid)) as f:
                        found.append(int(f.read().rsplit(")", 1)[1].split()[16]))  # field 19, nice
                except OSError:
                    pass
            return found
        self.assertIn(10, nice_values())
        self.assertEqual(stream.finish()["phase"], "done", stream.lines)
        self.assertEqual(set(nice_values()), {0})

    def test_a_huge_index_is_read_without_building_its_tree(self):
        """An index of 63 MiB of JSON, a few KiB compressed, that the manifest names rightly: its
        members are checked as they are read, so the program's memory stays far below what a
        tree of them would take, and the install falls back to the package."""
        import hashlib
        import json
        import lzma
        text = '{"bases":["%s"],"entries":[],"format":1,"version":"%s","x":[' % (OLD, NEW)
        text += ",".join(["[]"] * (21 * 1024 * 1024)) + "]}"
        packed = lzma.compress(text.encode(), preset=6)
        with open(os.path.join(self.served, "huge.index.json.xz"), "wb") as f:
            f.write(packed)
        manifest = dict(self.manifest)
        for key in ("patches", "archiveSha256"):
            manifest.pop(key)
        manifest["incremental"] = dict(manifest["incremental"], index="huge.index.json.xz", indexSize=len(packed),
                                       indexSha256=hashlib.sha256(packed).hexdigest())
        self.stand_in.fault("latest.json", {"body": json.dumps(manifest)})
        srv, port, home = self.start_at(OLD)
        self.install(port)
        with open("/proc/%d/status" % srv.proc.pid) as f:
            peak_kb = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
        self.assertLess(peak_kb, 400 * 1024)
        self.assertIn(NEW + ".zip.xz", self.fetched())
        srv.stop()
        self.assertTrue([l for l in srv.log_bodies() if l.startswith("增量更新未完成，改为下载完整资源包: ")], srv.log_bodies())


@unittest.skipUnless(AVAILABLE, "no application build with its packer (DZ_APP_DIR, DZ_PACK)")
class ResumedEntryFiles(ServerTestCase):
    """The incremental form of a release, its patches left out: an index and entry files cut
    midway (the program killed, or the connection broken while the package is not to be had)
    are resumed by the next run, which fetches nothing again that it already has."""

    @classmethod
    def setUpClass(cls):
        import lzma
        import random
        cls.tmp = __import__("tempfile").mkdtemp(prefix="dz-e2e-resumed-")
        cls.served = os.path.join(cls.tmp, "served")
        site = make_site(os.path.join(cls.tmp, "site"), OLD, NOISE // 3)
        pack(site, cls.served, OLD)
        cls.old_archive = subprocess.run(["xz", "-dc", os.path.join(cls.served, PACKAGE_NAME.format(OLD))],
                                         check=True, capture_output=True).stdout
        # Three pages and a new asset as large as the unchanged one.
        edit_two_pages(site, NEW)
        with open(os.path.join(site, "index.html"), "a") as f:
            f.write("<!-- %s -->\n" % NEW)
        with open(os.path.join(site, "assets", "more.bin"), "wb") as f:
            f.write(random.Random(NEW).randbytes(NOISE // 3))
        cls.manifest = pack(site, cls.served, NEW, previous=[OLD])
        for key in ("patches", "archiveSha256"):
            cls.manifest.pop(key)
        cls.index = cls.manifest["incremental"]["index"]
        with open(os.path.join(cls.served, cls.index), "rb") as f:
            listed = json.loads(lzma.decompress(f.read()))["entries"]
        cls.sizes = {"entries/%s.xz" % e[4]: e[5] for e in listed if e[5] > 0}
        cls.big = max(cls.sizes, key=cls.sizes.get)
        cls.weight = cls.manifest["incremental"]["indexSize"] + sum(cls.sizes.values())
        cls.stand_in = StandIn(cls.served)

    @classmethod
    def tearDownClass(cls):
        cls.stand_in.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.home = self.make_tmp()
        cache = cache_dir(self.home)
        os.makedirs(cache, mode=0o700)
        with open(os.path.join(cache, OLD + ".zip"), "wb") as f:
            f.write(self.old_archive)
        self.kept = os.path.join(cache, ".partial-%s-%s" % (NEW, self.manifest["incremental"]["indexSha256"]))

    def serve(self, faults):
        """The stand-in with these faults, the manifest without patches, its request log empty."""
        self.stand_in.clear()
        self.stand_in.fault("latest.json", {"body": json.dumps(self.manifest)})
        for name, fault in faults.items():
            self.stand_in.fault(name, fault)

    def kept_size(self, name):
        """The bytes of `name` (the index, or an entry file) kept in the release's partial download."""
        folder = "index" if name == self.index else name[len("entries/"):-len(".xz")]
        try:
            return os.path.getsize(os.path.join(self.kept, folder, "package.xz"))
        except OSError:
            return 0

    def ranges(self):
        """The files fetched since the last reset, each once: name → its Range header (or None)."""
        asked = {}
        for r in self.stand_in.requests():
            name = r["path"].rsplit("/v1/", 1)[1]
            if name != "latest.json":
                self.assertNotIn(name, asked, "fetched twice")
                asked[name] = dict(r["headers"]).get("Range")
        return asked

    def kill_once_begun(self, srv, name):
        self.assertTrue(wait_for(lambda: self.kept_size(name) > 0, timeout=20), entries(self.kept))
        srv.proc.send_signal(signal.SIGKILL)
        srv.wait_exit()
        return self.kept_size(name)

    def expected_ranges(self, kept):
        """What a run fetches given the kept bytes: the rest of a begun file, the whole of one not begun."""
        return {n: ("bytes=%d-" % kept[n] if kept[n] else None) for n in self.sizes if kept[n] < self.sizes[n]}

    def test_a_cut_index_and_cut_entry_files_are_resumed_where_they_stopped(self):
        # The check fetches the index (to tell what the entry files weigh): killed in its middle.
        self.serve({self.index: {"throttle": 200}})
        srv, port = start_app(self, self.home, self.stand_in)
        threading.Thread(target=lambda: self.assertRaises(Exception, check, port), daemon=True).start()
        kept = self.kill_once_begun(srv, self.index)
        self.assertLess(kept, self.manifest["incremental"]["indexSize"])

        # The next check fetches the rest of it and tells the install's download: the index and
        # the entry files, far less than the package. Its install is killed in the large file.
        self.serve({self.big: {"throttle": NOISE // 6}})
        srv, port = start_app(self, self.home, self.stand_in)
        status, reply = check(port)
        self.assertEqual((status, reply["download"]), (200, self.weight), reply)
        self.assertLess(self.weight * 2, self.manifest["size"])
        self.assertEqual(self.ranges(), {self.index: "bytes=%d-" % kept})
        self.stand_in.forget_requests()
        stream = InstallStream(port, NEW)
        self.addCleanup(stream.close)
        self.kill_once_begun(srv, self.big)
        self.assertNotIn(self.index, self.ranges())
        killed = {n: self.kept_size(n) for n in self.sizes}
        self.assertLess(killed[self.big], self.sizes[self.big])

        # Broken off in the large file again, with no package to fall back to: the install fails,
        # having fetched only what it lacked.
        self.serve({self.big: {"short": NOISE // 12}, PACKAGE_NAME.format(NEW): {"status": 503}})
        srv, port = start_app(self, self.home, self.stand_in)
        self.assertEqual(check(port)[0], 200)
        self.assertEqual(InstallStream(port, NEW).finish(), {"phase": "error"})
        fetched = self.ranges()
        self.assertEqual(fetched.pop(PACKAGE_NAME.format(NEW)), None)
        self.assertEqual(fetched.get(self.big), "bytes=%d-" % killed[self.big])
        for name, value in fetched.items():
            self.assertEqual(value, self.expected_ranges(killed)[name], name)
        cut = {n: self.kept_size(n) for n in self.sizes}
        self.assertEqual(cut[self.big], killed[self.big] + NOISE // 12)
        srv.stop()

        # The last run fetches the rest of the large file and the files not yet begun, no more.
        self.serve({})
        srv, port = start_app(self, self.home, self.stand_in)
        self.assertEqual(check(port)[1]["download"], self.weight)
        stream = InstallStream(port, NEW)
        self.assertEqual(stream.finish()["phase"], "done", stream.lines)
        self.assertEqual({l["total"] for l in stream.lines if "total" in l}, {self.weight})
        self.assertEqual(self.ranges(), self.expected_ranges(cut))
        self.assertIn(("<!-- %s -->" % NEW).encode(), served_index(port))
        self.assertEqual(entries(cache_dir(self.home)), [NEW + ".zip"])
        srv.stop()
        self.assertFalse([l for l in srv.log_bodies() if "更新" in l], srv.log_bodies())


LARGE = 64 * 1024 * 1024  # random bytes in the site: an archive of about 64 MiB


@unittest.skipUnless(AVAILABLE, "no application build with its packer (DZ_APP_DIR, DZ_PACK)")
class LargePatchInstall(ServerTestCase):
    """A patch decoded against a large served archive: the pages of both archives that the decoding
    touches leave the process as it goes, so its peak memory grows far less than the archive."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = __import__("tempfile").mkdtemp(prefix="dz-e2e-large-patch-")
        cls.served = os.path.join(cls.tmp, "served")
        site = make_site(os.path.join(cls.tmp, "site"), OLD, LARGE)
        pack(site, cls.served, OLD)
        cls.old_archive = os.path.join(cls.tmp, OLD + ".zip")
        with open(cls.old_archive, "wb") as f:
            subprocess.run(["xz", "-dc", os.path.join(cls.served, PACKAGE_NAME.format(OLD))], check=True, stdout=f)
        edit_two_pages(site, NEW)
        with open(os.path.join(site, "index.html"), "a") as f:
            f.write("<!-- %s -->\n" % NEW)
        # Level 1 is enough: the test is about decoding, and the patch of this archive is small at any level.
        cls.manifest = pack(site, cls.served, NEW, "-patch-level", "1", previous=[OLD])
        cls.stand_in = StandIn(cls.served)

    @classmethod
    def tearDownClass(cls):
        cls.stand_in.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_peak_memory_of_a_patch_install_stays_far_below_the_archive(self):
        home = self.make_tmp()
        os.makedirs(cache_dir(home), mode=0o700)
        shutil.copy(self.old_archive, os.path.join(cache_dir(home), OLD + ".zip"))
        srv, port = start_app(self, home, self.stand_in)
        status, reply = check(port)
        self.assertEqual(status, 200, reply)
        patch = next(p for p in self.manifest["patches"] if p["from"] == OLD)
        self.assertEqual(reply["download"], patch["size"])
        self.assertGreater(self.manifest["unpackedSize"], LARGE)

        def status_kb(field):
            with open("/proc/%d/status" % srv.proc.pid) as f:
                return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))
        idle_kb = status_kb("VmRSS")
        with open("/proc/%d/clear_refs" % srv.proc.pid, "w") as f:
            f.write("5")  # the peak (VmHWM) starts again from the present size
        stream = InstallStream(port, NEW)
        done = stream.finish()
        self.assertEqual(done["phase"], "done", stream.lines)
        growth_kb = status_kb("VmHWM") - idle_kb
        # Both archives whole would be twice the archive; the decoding holds a few MiB of each.
        self.assertLess(growth_kb * 1024, LARGE // 2, "peak RSS grew by %d KiB" % growth_kb)
        self.assertIn(("<!-- %s -->" % NEW).encode(), served_index(port))
        srv.stop()
        self.assertFalse([l for l in srv.log_bodies() if "未完成" in l], srv.log_bodies())


LANGUAGE = "/__tavrin_docs_locale"


@unittest.skipUnless(os.path.exists(APP_BINARY) and shutil.which("strace"), "no application build or no strace")
class KilledLanguageWrite(ServerTestCase):
    """Window mode (headless window): the language endpoint."""

    def start_window(self, home):
        srv = self.start([], env={"HOME": home, "XDG_CONFIG_HOME": "", "XDG_CACHE_HOME": "", "LANG": "C"},
                         binary=APP_BINARY)
        m = re.match(r"^headless window showing http://127\.0\.0\.1:(\d+)/$", srv.wait_line(r"^headless window showing "))
        return srv, int(m.group(1))

    def write(self, port, tag, timeout=10):
        return request(port, "POST", LANGUAGE, body=tag.encode(),
                       headers={"X-Tavrin-Docs": "language", "Origin": "http://127.0.0.1:%d" % port})[0]

    def test_a_killed_write_leaves_nothing_behind_and_a_write_is_flushed_before_and_after_its_rename(self):
        home = self.make_tmp()
        folder = os.path.join(home, ".config", "Tavrin", "OfflineDocs")
        srv, port = self.start_window(home)
        self.assertEqual(self.write(port, "fr"), 204)
        # The write stops at its rename (strace holds it there) and the program is killed.
        tracer = self.trace(srv, ["-o", os.devnull, "-e", "trace=rename", "-e", "inject=rename:delay_enter=60s"])
        writer = threading.Thread(target=self._ignore, args=(self.write, port, "de"), daemon=True)
        writer.start()
        self.assertTrue(wait_for(lambda: [n for n in entries(folder) if n.startswith(".language-")]),
                        entries(folder))
        # Killed while held at its rename, which it then never makes once the tracer is gone too.
        srv.proc.send_signal(signal.SIGKILL)
        tracer.kill()
        tracer.wait(timeout=10)
        srv.wait_exit()
        self.assertTrue(any(n.startswith(".language-") for n in entries(folder)))
        with open(os.path.join(folder, "language")) as f:
            self.assertEqual(f.read(), "fr")

        # The next write, of the next run, removes what the killed one left; it flushes the new
        # file before the rename and the folder after it.
        srv, port = self.start_window(home)
        trace = os.path.join(home, "trace")
        tracer = self.trace(srv, ["-o", trace, "-e", "trace=openat,fsync,rename"])
        self.assertEqual(self.write(port, "zh-Hans-CN"), 204)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=10)
        self.assertEqual([n for n in entries(folder) if n.startswith(".language-")], [])
        with open(os.path.join(folder, "language")) as f:
            self.assertEqual(f.read(), "zh-Hans-CN")
        with open(trace) as f:
            calls = f.read()
        fd_of = {}
        order = []
        for line in calls.splitlines():
            m = re.search(r'openat\(.*"([^"]+)".* = (\d+)$', line)
            if m:
                fd_of[m.group(2)] = m.group(1)
                continue
            m = re.search(r"fsync\((\d+)\)\s+= 0", line)
            if m and m.group(1) in fd_of:
                order.append(("fsync", os.path.basename(fd_of[m.group(1)])))
            m = re.search(r'rename\("[^"]*/(\.language-\d+)", "[^"]*/language"\) = 0', line)
            if m:
                order.append(("rename", m.group(1)))
        renamed = [o for o in order if o[0] == "rename"]
        self.assertEqual(len(renamed), 1, calls)
        temp_name = renamed[0][1]
        self.assertEqual(order, [("fsync", temp_name), ("rename", temp_name), ("fsync", "OfflineDocs")], calls)

    def trace(self, srv, args):
        """strace attached to every thread of the running program, once it says so."""
        tracer = subprocess.Popen(["strace", "-f"] + args + ["-p", str(srv.proc.pid)], stderr=subprocess.PIPE, text=True)
        self.addCleanup(tracer.stderr.close)
        self.addCleanup(lambda: tracer.poll() is None and tracer.kill())
        self.assertIn("attached", tracer.stderr.readline())  # "Process N attached with M threads"
        return tracer

    @staticmethod
    def _ignore(fn, *args):
        try:
            fn(*args)
        except OSError:
            pass


if __name__ == "__main__":
    unittest.main()
