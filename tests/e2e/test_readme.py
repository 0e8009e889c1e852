"""The commands of the README and of the walk-throughs in docs/, so that none of them drifts from the
programs and scripts it names.

Every line of a ```sh block is one command (a trailing backslash joins the next line). A command is
- run, in the order of its file, in a sandbox of its own for each file: a temporary folder with the
  built programs as build/dazuvurar and build/dazuvurar-pack, the sample site as examples/site and a
  copy of it as site (a docs build of one's own), a fake browser opener on PATH. It must exit 0; one
  that serves (logs "serving") must answer its own URL with the folder's start page and stop with 0
  on SIGINT. The test runs in a network namespace of its own (own_network.py): the default port is
  free there.
- or, when it names a set-up script or a build tool, checked instead of run: a script of scripts/
  that exists, whose set-up profile exists, and whose CMake options are settings of the build; a
  cmake line written in a script of scripts/ exactly; and the apt line installs the package that
  scripts/package.sh leaves in its default build folder (the package test checks the file itself).
Every relative link of these files must lead to a file of the repository.
"""
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

from harness import Server, fake_opener

SOURCE = os.environ.get("DZ_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BINARY = os.environ.get("DZ_BINARY", "")
PACK = os.environ.get("DZ_PACK", "")
DOCS = ["README.md", "docs/usage.md", "docs/publishing.md", "docs/packaging.md"]
BUILD_TOOLS = ("cmake", "ctest", "cpack")


def commands(path):
    """The commands of the file's ```sh blocks: (line number, command)."""
    found, block, pending, start = [], False, "", 0
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("```"):
                block = line.strip() == "```sh"
                continue
            if not block or (not pending and (not line.strip() or line.lstrip().startswith("#"))):
                continue
            if not pending:
                start = number
            if line.endswith("\\"):
                pending += line[:-1] + " "
                continue
            found.append((start, " ".join((pending + line).split())))
            pending = ""
    return found


def script_lines():
    """Each command written in a script of scripts/, continuations joined, blanks collapsed."""
    lines = set()
    for script in glob.glob(os.path.join(SOURCE, "scripts", "*.sh")):
        with open(script, encoding="utf-8") as f:
            text = f.read().replace("\\\n", " ")
        lines.update(" ".join(l.split()) for l in text.splitlines())
    return lines


def build_settings():
    """The names of the build's cache settings and options."""
    names = set()
    for cmake in [os.path.join(SOURCE, "CMakeLists.txt")]:
        with open(cmake, encoding="utf-8") as f:
            text = f.read()
        names.update(re.findall(r"^\s*option\((\w+)", text, re.M))
        names.update(m.group(1) for m in re.finditer(r"^\s*set\((\w+)\s[^)]*?\bCACHE\b", text, re.M | re.S))
    return names | {"CMAKE_BUILD_TYPE"}


def setup_profiles():
    """The profiles that scripts/setup.sh takes, from its own usage message (it installs nothing then)."""
    p = subprocess.run([os.path.join(SOURCE, "scripts", "setup.sh"), "no-such-profile"], capture_output=True,
                       timeout=10)
    m = re.search(r"\[([\w|]+)\]", p.stderr.decode())
    assert p.returncode == 2 and m, p.stderr
    return set(m.group(1).split("|"))


def package_folder():
    """The build folder that scripts/package.sh uses when none is given."""
    with open(os.path.join(SOURCE, "scripts", "package.sh"), encoding="utf-8") as f:
        m = re.search(r"^build=([\w.-]+)$", f.read(), re.M)
    assert m, "scripts/package.sh names no default build folder"
    return m.group(1)


class Sandbox:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="dz-readme-")
        os.makedirs(os.path.join(self.root, "build"))
        os.symlink(BINARY, os.path.join(self.root, "build", "dazuvurar"))
        os.symlink(PACK, os.path.join(self.root, "build", "dazuvurar-pack"))
        os.makedirs(os.path.join(self.root, "examples"))
        os.symlink(os.path.join(SOURCE, "examples", "site"), os.path.join(self.root, "examples", "site"))
        shutil.copytree(os.path.join(SOURCE, "examples", "site"), os.path.join(self.root, "site"))
        bin_dir = os.path.join(self.root, "fake-bin")
        os.makedirs(bin_dir)
        self.opened = fake_opener(bin_dir)
        home = os.path.join(self.root, "home")
        os.makedirs(home)
        self.env = {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", ""), "HOME": home,
                    "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_CACHE_HOME": os.path.join(home, ".cache")}

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class DocumentedCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BINARY or not PACK:
            raise unittest.SkipTest("DZ_BINARY and DZ_PACK name the built programs")
        cls.scripts = script_lines()
        cls.settings = build_settings()
        cls.profiles = setup_profiles()

    def run_in(self, sandbox, command):
        srv = Server(["-c", "exec " + command], env=sandbox.env, cwd=sandbox.root, binary="bash")
        self.addCleanup(srv.stop)
        deadline = time.monotonic() + 60
        while srv.proc.poll() is None and time.monotonic() < deadline:
            served = [l for l in srv.log_bodies() if re.match(r"serving (.*) at (http://\S+)$", l)]
            if served:
                folder, url = re.match(r"serving (.*) at (http://\S+)$", served[0]).groups()
                with urllib.request.urlopen(url, timeout=10) as reply:
                    self.assertEqual(reply.status, 200)
                    with open(os.path.join(folder, "index.html"), "rb") as f:
                        self.assertEqual(reply.read(), f.read())
                srv.interrupt()
                break
            time.sleep(0.05)
        self.assertEqual(srv.wait_exit(timeout=15), 0, srv.log_bodies())

    def check_options(self, words):
        for word in words:
            if word.startswith("-D"):
                name = word[2:].split("=", 1)[0]
                self.assertIn(name, self.settings, "not a setting of the build")

    def check(self, sandbox, command):
        words = shlex.split(command, comments=True)
        if words[0] == "sudo":
            m = re.fullmatch(r"\./([\w.-]+)/dazuvurar_\*_amd64\.deb", words[-1])
            self.assertEqual(words[1:-1], ["apt", "install"])
            self.assertTrue(m, "installs a package file that scripts/package.sh makes")
            self.assertEqual(m.group(1), package_folder())
        elif words[0].startswith("scripts/"):
            script = os.path.join(SOURCE, words[0])
            self.assertTrue(os.access(script, os.X_OK), "no such script")
            if words[0] == "scripts/setup.sh" and len(words) > 1:
                self.assertIn(words[1], self.profiles)
            self.check_options(words[1:])
        elif words[0] in BUILD_TOOLS:
            self.assertIn(command, self.scripts, "a build command that no script of scripts/ runs")
            self.check_options(words[1:])
        else:
            self.run_in(sandbox, command)

    def test_every_command_runs_or_is_one_that_a_script_runs(self):
        for doc in DOCS:
            found = commands(doc)
            self.assertTrue(found, doc)
            sandbox = Sandbox()
            self.addCleanup(sandbox.close)
            for number, command in found:
                with self.subTest("%s:%d: %s" % (doc, number, command)):
                    self.check(sandbox, command)

    def test_every_relative_link_leads_to_a_file_of_the_repository(self):
        for doc in DOCS:
            with open(os.path.join(SOURCE, doc), encoding="utf-8") as f:
                targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", f.read())
            self.assertTrue(targets, doc)
            for target in targets:
                if not re.match(r"\w+:", target):
                    path = os.path.normpath(os.path.join(SOURCE, os.path.dirname(doc), target))
                    self.assertTrue(os.path.exists(path), "%s links to %s, which is missing" % (doc, target))

    def test_the_check_finds_the_faults_it_is_for(self):
        # A command that fails, a cmake line that no script runs and an option the build lacks are each
        # caught.
        sandbox = Sandbox()
        self.addCleanup(sandbox.close)
        for command in ["build/dazuvurar examples/site",
                        "cmake -S . -B build-app -G Ninja -DDAZUVURAR_DOCAPP=ON",
                        "scripts/package.sh -DDAZUVURAR_NO_SUCH_SETTING=1",
                        "scripts/setup.sh no-such-profile",
                        "sudo apt install ./dazuvurar_*_amd64.deb"]:
            with self.subTest(command):
                with self.assertRaises(AssertionError):
                    self.check(sandbox, command)


if __name__ == "__main__":
    unittest.main()
