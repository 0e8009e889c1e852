"""The Debian packages of this build: made with CPack, checked with the distribution's own tools,
unpacked into a temporary root, and the unpacked program started from its desktop entry under Xvfb.
Beside them, the reader package of the build's second product (CPackConfig-other.cmake), unpacked
into the same root: two products installed side by side."""
import configparser
import filecmp
import fnmatch
import glob
import gzip
import io
import os
import re
import shlex
import shutil
import struct
import subprocess
import tarfile
import tempfile
import unittest
import urllib.request
from xml.etree import ElementTree

from xsession import SAMPLE_PAGE, App, Display, free_port

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("DZ_BINARY_DIR", "")
SITE = os.environ.get("DZ_SITE_DIR", "")
APP_ID = os.environ.get("DZ_APP_ID", "")
PACKAGE = os.environ.get("DZ_PACKAGE_NAME", "dazuvurar")
# The two products: (id, name, package, folder under ~/.config and ~/.cache).
PRODUCTS = [(APP_ID, os.environ.get("DZ_APP_NAME", ""), PACKAGE, os.environ.get("DZ_DATA_FOLDER", "")),
            tuple(os.environ.get("DZ_OTHER_" + k, "") for k in ("APP_ID", "APP_NAME", "PACKAGE_NAME", "DATA_FOLDER"))]
OTHER = PRODUCTS[1][2]
# Each reader package's publisher and contact.
PUBLISHERS = {PACKAGE: (os.environ.get("DZ_PUBLISHER", ""), os.environ.get("DZ_PACKAGE_CONTACT", "")),
              OTHER: (os.environ.get("DZ_OTHER_PUBLISHER", ""), os.environ.get("DZ_OTHER_PACKAGE_CONTACT", ""))}
TOOLS = ("cpack", "dpkg-deb", "lintian", "desktop-file-validate", "appstreamcli", "man")
LIB = "usr/lib/" + PACKAGE
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)

work = None  # the packages and the root they are unpacked into, made once for every test


def setUpModule():
    global work
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        raise unittest.SkipTest("package tests need " + ", ".join(missing) + " (scripts/setup.sh window)")
    work = tempfile.mkdtemp(prefix="dz-package-")
    for config, out in (("CPackConfig.cmake", "out"), ("CPackConfig-other.cmake", "out-other")):
        p = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, config), "-B", os.path.join(work, out)],
                           capture_output=True, timeout=240)
        if p.returncode != 0:
            raise AssertionError("cpack failed: " + (p.stdout + p.stderr).decode())
        # CPack's own folder of the installed files stays out of the list of packages.
        shutil.rmtree(os.path.join(work, out, "_CPack_Packages"), ignore_errors=True)
    os.mkdir(os.path.join(work, "root"))
    for deb in debs():
        run("dpkg-deb", "-x", deb, root())


def tearDownModule():
    if work:
        shutil.rmtree(work, ignore_errors=True)


def debs():
    return sorted(glob.glob(os.path.join(work, "out*", "*.deb")))


def deb(name):
    found = [d for d in debs() if os.path.basename(d).startswith(name + "_")]
    assert len(found) == 1, (name, debs())
    return found[0]


def root(*parts):
    return os.path.join(work, "root", *parts)


def run(*args, env=None):
    p = subprocess.run(list(args), capture_output=True, timeout=120, env=env)
    if p.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(args), p.returncode, (p.stdout + p.stderr).decode()))
    return p.stdout.decode()


def field(package, name):
    return run("dpkg-deb", "-f", deb(package), name).strip()


def relations(package, name):
    """The alternatives of each relation in a Depends-like field, without versions."""
    return [[alt.split("(")[0].strip() for alt in rel.split("|")] for rel in field(package, name).split(",")]


def desktop_entry(app_id):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(root("usr", "share", "applications", app_id + ".desktop"), encoding="utf-8")
    return entry["Desktop Entry"]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def launcher_env():
    """A desktop session's view of the unpacked root: its programs on PATH, its data (the icon) found."""
    return {"PATH": root("usr", "bin") + os.pathsep + os.environ.get("PATH", ""),
            "XDG_DATA_DIRS": root("usr", "share") + os.pathsep + "/usr/local/share:/usr/share"}


class Contents(unittest.TestCase):
    def test_lintian_reports_no_errors_or_warnings(self):
        p = subprocess.run(["lintian", "--fail-on", "error,warning"] + debs(), capture_output=True, timeout=240)
        self.assertEqual(p.returncode, 0, (p.stdout + p.stderr).decode())

    def test_the_reader_depends_on_the_window_libraries_the_packer_does_not(self):
        depends = [alt for rel in relations(PACKAGE, "Depends") for alt in rel]
        for needed in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "ca-certificates"):
            self.assertIn(needed, depends)
        self.assertIn(["fonts-noto-cjk", "fonts-wqy-microhei", "fonts-wqy-zenhei"], relations(PACKAGE, "Recommends"))
        pack = [alt for rel in relations("dazuvurar-pack", "Depends") for alt in rel]
        self.assertNotIn("libwebkit2gtk-4.1-0", pack)
        self.assertNotIn("libgtk-3-0", pack)
        # A new content build is a new package version.
        version = run(root("usr", "bin", PACKAGE), "-version").strip()
        self.assertTrue(field(PACKAGE, "Version").endswith("+" + version))

    def test_the_program_lies_beside_its_site_and_the_launcher_leads_to_it(self):
        self.assertEqual(os.readlink(root("usr", "bin", PACKAGE)), "../%s/bin/dazuvurar" % LIB[len("usr/"):])
        self.assertTrue(os.access(root(LIB, "bin", "dazuvurar"), os.X_OK))
        cmp = filecmp.dircmp(SITE, root(LIB, "Resources", "site"))
        def differences(c):
            return c.left_only + c.right_only + c.diff_files + c.funny_files + \
                [d for sub in c.subdirs.values() for d in differences(sub)]
        self.assertEqual(differences(cmp), [])
        # Started by its bare name, as a desktop does, the launcher's default site is the unpacked one.
        p = subprocess.run([PACKAGE, "-h"], capture_output=True, timeout=20, env=dict(os.environ, **launcher_env()))
        self.assertEqual(p.returncode, 0)
        self.assertIn('(default "%s")' % os.path.realpath(root(LIB, "Resources", "site")), p.stderr.decode())

    def test_desktop_entry_and_metainfo_validate_and_name_the_installed_icon(self):
        for app_id, _, package, _ in PRODUCTS:
            desktop = root("usr", "share", "applications", app_id + ".desktop")
            metainfo = root("usr", "share", "metainfo", app_id + ".metainfo.xml")
            run("desktop-file-validate", desktop)
            run("appstreamcli", "validate", "--no-net", metainfo)
            with open(metainfo) as f:
                text = f.read()
            self.assertIn('<launchable type="desktop-id">%s.desktop</launchable>' % app_id, text)
            self.assertIn("<binary>%s</binary>" % package, text)
            entry = desktop_entry(app_id)
            icon = entry["Icon"]
            self.assertEqual(icon, app_id)
            self.assertEqual((entry["TryExec"], entry["StartupWMClass"]), (package, package))
            hicolor = root("usr", "share", "icons", "hicolor")
            self.assertTrue(os.path.isfile(os.path.join(hicolor, "scalable", "apps", icon + ".svg")))
            for size in ICON_SIZES:
                png = os.path.join(hicolor, "%dx%d" % (size, size), "apps", icon + ".png")
                self.assertEqual(png_size(png), (size, size))

    def test_each_reader_package_names_its_own_publisher(self):
        self.assertNotEqual(PUBLISHERS[PACKAGE], PUBLISHERS[OTHER])
        for app_id, _, package, _ in PRODUCTS:
            publisher, contact = PUBLISHERS[package]
            metainfo = ElementTree.parse(root("usr", "share", "metainfo", app_id + ".metainfo.xml"))
            self.assertEqual(metainfo.findtext("developer_name"), publisher, package)
            self.assertEqual(field(package, "Maintainer"), contact, package)
            with gzip.open(root("usr", "share", "doc", package, "changelog.gz"), "rt", encoding="utf-8") as f:
                self.assertRegex(f.read(), r"(?m)^ -- %s  " % re.escape(contact), package)

    def test_two_products_install_side_by_side(self):
        # No file of one reader package is a file of the other, so dpkg installs both.
        files = {}
        for package in (PACKAGE, OTHER):
            with tarfile.open(fileobj=io.BytesIO(subprocess.run(["dpkg-deb", "--fsys-tarfile", deb(package)],
                                                                capture_output=True, check=True).stdout)) as t:
                files[package] = {m.name for m in t.getmembers() if not m.isdir()}
        self.assertEqual(files[PACKAGE] & files[OTHER], set())
        self.assertIn("./usr/bin/" + OTHER, files[OTHER])
        self.assertEqual(os.readlink(root("usr", "bin", OTHER)), "../lib/%s/bin/dazuvurar-other" % OTHER)
        self.assertEqual(field(OTHER, "Package"), OTHER)

    def test_manual_pages_render_without_warnings(self):
        for page, sections in [(PACKAGE, ("OPTIONS", "EXIT STATUS", "FILES", "window-state", PRODUCTS[0][3])),
                               (OTHER, ("OPTIONS", "FILES", PRODUCTS[1][3], "/usr/lib/%s/" % OTHER)),
                               ("dazuvurar-pack", ("OPTIONS", "EXIT STATUS"))]:
            path = root("usr", "share", "man", "man1", page + ".1.gz")
            p = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, timeout=30,
                               env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8"))
            self.assertEqual((p.returncode, p.stderr.decode()), (0, ""), page)
            for s in sections:
                self.assertIn(s, p.stdout.decode(), page)

    def test_the_documented_install_line_names_the_reader_package_and_only_it(self):
        # README.md and docs/packaging.md install ./<build folder>/<pattern> after scripts/package.sh,
        # which makes the packages in its build folder as here; under scripts/test.sh it made this
        # build's, and apt would refuse a pattern that matched both packages or two versions.
        lines = []
        for doc in ("README.md", os.path.join("docs", "packaging.md")):
            with open(os.path.join(SOURCE, doc), encoding="utf-8") as f:
                lines += re.findall(r"^sudo apt install \./[\w.-]+/(\S+)\s*(?:#.*)?$", f.read(), re.M)
        self.assertTrue(lines)
        left = sorted(glob.glob(os.path.join(BUILD, "*.deb")))
        for pattern in lines:
            self.assertEqual([d for d in debs() if fnmatch.fnmatch(os.path.basename(d), pattern)], [deb("dazuvurar")])
            if left:
                made = [d for d in left if fnmatch.fnmatch(os.path.basename(d), pattern)]
                self.assertEqual([os.path.basename(d) for d in made], [os.path.basename(deb("dazuvurar"))])

    def test_the_packaged_packer_packs_the_built_in_site(self):
        out = os.path.join(work, "packed")
        run(root("usr", "bin", "dazuvurar-pack"), "-allow-future", "-version", "20300101000000", root(LIB, "Resources", "site"), out)
        self.assertEqual(sorted(os.listdir(out)), ["20300101000000.zip.xz", "latest.json"])
        # The drop-in site script lies where docs are built: the same bytes as -script prints.
        with open(root("usr", "share", "dazuvurar-pack", "dazuvurar-docs.js"), encoding="utf-8") as f:
            self.assertEqual(f.read(), run(root("usr", "bin", "dazuvurar-pack"), "-script"))


class Desktop(unittest.TestCase):
    """The unpacked program, started by its desktop entry's command in an X session."""

    @classmethod
    def setUpClass(cls):
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def test_the_desktop_entries_open_the_windows_of_both_products_on_their_built_in_sites(self):
        """Both products at once under one home, each from its own desktop entry and with its own
        window, icon, class, files and web data."""
        home = tempfile.mkdtemp(prefix="dz-package-home-")
        self.addCleanup(shutil.rmtree, home, True)
        port = free_port()  # both are told it; the second finds it taken and moves
        version = run(root("usr", "bin", PACKAGE), "-version").strip()
        apps = []
        for app_id, name, package, folder in PRODUCTS:
            entry = desktop_entry(app_id)
            command = shlex.split(entry["Exec"])
            self.assertEqual(command, [package])  # no field codes: the window takes no files
            app = App(self.display, home, command[1:] + ["-port", str(port)], binary=command[0], env=launcher_env(),
                      folder=folder)
            self.addCleanup(app.stop)
            app.wait_window(title=name)
            app.wait_log(r"^GET / 200 ")
            app.wait_log(r"^GET /assets/app.css 200 ")
            app.wait_page(SAMPLE_PAGE)
            # The window found the icon that the package installs in the theme, in the sizes of the
            # theme's folders; a name that the theme lacks gets GTK's one stand-in picture, 48 × 48.
            icons = re.findall(r"Icon \((\d+) x (\d+)\)",
                               self.display.run("xprop", "-id", str(app.window), "_NET_WM_ICON"))
            self.assertIn(("32", "32"), icons, package)
            # Docks and task bars group the window under the desktop entry by its class.
            wm_class = re.findall(r'"([^"]*)"', self.display.run("xprop", "-id", str(app.window), "WM_CLASS"))
            self.assertIn(entry["StartupWMClass"], wm_class, package)
            apps.append(app)

        with open(os.path.join(home, ".config", PRODUCTS[1][3], "window-port")) as f:
            moved = int(f.read())
        for served, app in ((port, apps[0]), (moved, apps[1])):
            # The site served is the built-in one, under the update layer.
            with urllib.request.urlopen("http://127.0.0.1:%d/" % served, timeout=10) as reply:
                body = reply.read()
                self.assertEqual(reply.headers["ETag"], '"docs-%s"' % version)
            with open(os.path.join(SITE, "index.html"), "rb") as f:
                self.assertEqual(body, f.read())
            app.key("ctrl+q")
            self.assertEqual(app.wait_exit(), 0, app.log())
        # Each kept its window state in its own folder and its web data in folders of its package name.
        for _, _, package, folder in PRODUCTS:
            self.assertTrue(os.path.isfile(os.path.join(home, ".config", folder, "window-state")), package)
            self.assertTrue(os.path.isdir(os.path.join(home, ".local", "share", package)), package)
        self.assertFalse(os.path.exists(os.path.join(home, ".config", PRODUCTS[0][3], "window-port")))


if __name__ == "__main__":
    unittest.main()
