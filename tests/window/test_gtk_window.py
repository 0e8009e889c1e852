"""The Linux document window, driven through a real X server: the window and its page as drawn (the
Chinese pages in a Chinese font), the keys that end it, the saved state across runs, what links and
downloads do, the reader's controls (history, reload, find, zoom, full screen) with the site's
storage across runs, and the server's HTTP under the locale the window sets."""
import colorsys
import http.client
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from xsession import (APP, SAMPLE_PAGE, TITLE, App, Display, glyph_likeness, install_fake_opener, read_lines,
                      same_picture, saved_frame, wait_for)

display = None
BUILT_IN_SITE = os.path.join(os.path.dirname(APP), "..", "Resources", "site")


def setUpModule():
    global display
    display = Display()


def tearDownModule():
    if display:
        display.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WindowCase(unittest.TestCase):
    def new_home(self):
        home = tempfile.mkdtemp(prefix="dz-window-")
        self.addCleanup(shutil.rmtree, home, True)
        return home

    def start(self, home, args=(), env=None):
        app = App(display, home, args, env=env)
        self.addCleanup(app.stop)
        app.wait_window()
        return app

    def quit(self, app, keys="ctrl+q"):
        app.key(keys)
        self.assertEqual(app.wait_exit(), 0, app.log())
        return app.state()

    def wait_state(self, app, atom, present=True):
        wait_for(("" if present else "no ") + atom, lambda: (atom in app.net_wm_state()) == present)

    def wm(self, app, change):
        display.run("wmctrl", "-i", "-r", str(app.window), "-b", change)

    def resize(self, app, width, height):
        display.run("xdotool", "windowsize", "--sync", str(app.window), str(width), str(height))
        wait_for("the new size", lambda: app.geometry() == (width, height))
        time.sleep(0.3)  # the application sees the change a moment after the X server


class Window(WindowCase):
    def test_shows_the_site_and_quit_saves_the_first_run_frame(self):
        home = self.new_home()
        app = self.start(home)
        app.wait_log(r"^GET / 200 ")
        app.wait_log(r"^GET /assets/app.css 200 ")
        app.wait_page(SAMPLE_PAGE)
        # 0.9 of the 1280 × 800 work area, centred
        self.assertEqual(app.geometry(), (1152, 720))
        state = self.quit(app)
        self.assertEqual(saved_frame(state), (64, 40, 1152, 720))
        self.assertEqual((state["DocsReaderZoomed"], state["DocsReaderFullScreen"]), ("false", "false"))

    def test_chinese_pages_draw_their_characters_from_a_chinese_font(self):
        home = self.new_home()
        site = os.path.join(home, "site")
        shutil.copytree(BUILT_IN_SITE, site)
        page = os.path.join(site, "zh", "index.html")
        with open(page, encoding="utf-8") as f:
            html = f.read()
        with open(page, "w", encoding="utf-8") as f:
            f.write(html.replace("</body>", GLYPH_PROBE + "</body>"))
        # The start page moves to its translation in the system's language.
        app = self.start(home, ["-dir", site, "-port", str(free_port())], env={"LANGUAGE": "zh_CN"})
        view, boxes = app.wait_log(r"^GET /probe/glyphs/").split()[1].split("/")[3:5]
        view_width, view_height, pixels = map(int, view.split(","))
        width, height = app.geometry()  # the web view fills the window below the menu bar
        glyphs = []
        for box in boxes.split(";"):
            code, x, y, w, h = map(int, box.split(","))
            glyphs.append((chr(code), (w, h, x + width - view_width, y + height - view_height)))
        self.assertEqual("".join(c for c, _ in glyphs), "文档")
        # The English page stays on the screen until the Chinese one is drawn: wait for the characters.
        font = display.run("fc-match", "-f", "%{file}", "sans-serif:lang=zh-cn")
        app.wait_drawn("文档 drawn as %s draws it" % font,
                       lambda shot: [glyph_likeness(display, shot, box, c, font, pixels) for c, box in glyphs],
                       [0.5] * len(glyphs))
        app.wait_page(SAMPLE_PAGE)

    def test_close_window_key_ends_the_process_and_saves(self):
        home = self.new_home()
        app = self.start(home)
        self.resize(app, 700, 500)
        state = self.quit(app, "ctrl+w")
        self.assertEqual(saved_frame(state)[2:], (700, 500))
        self.assertEqual(state["DocsReaderZoomed"], "false")

    def test_second_start_restores_the_frame_and_the_maximized_state(self):
        home = self.new_home()
        app = self.start(home)
        display.run("xdotool", "windowmove", "--sync", str(app.window), "100", "80")
        self.resize(app, 900, 600)
        self.wm(app, "add,maximized_vert,maximized_horz")
        self.wait_state(app, "_NET_WM_STATE_MAXIMIZED_HORZ")
        state = self.quit(app)
        self.assertEqual(saved_frame(state), (100, 80, 900, 600))  # the frame before the zoom
        self.assertEqual((state["DocsReaderZoomed"], state["DocsReaderFullScreen"]), ("true", "false"))

        again = self.start(home)
        self.wait_state(again, "_NET_WM_STATE_MAXIMIZED_HORZ")
        self.assertNotEqual(again.geometry(), (900, 600))
        self.wm(again, "remove,maximized_vert,maximized_horz")
        wait_for("the restored size", lambda: again.geometry() == (900, 600))
        time.sleep(0.3)
        state = self.quit(again)
        self.assertEqual(saved_frame(state), (100, 80, 900, 600))
        self.assertEqual(state["DocsReaderZoomed"], "false")

    def test_full_screen_from_a_resized_window_keeps_that_frame(self):
        home = self.new_home()
        app = self.start(home)
        self.resize(app, 800, 500)
        self.wm(app, "add,fullscreen")
        self.wait_state(app, "_NET_WM_STATE_FULLSCREEN")
        state = self.quit(app)
        self.assertEqual(saved_frame(state)[2:], (800, 500))
        self.assertEqual((state["DocsReaderZoomed"], state["DocsReaderFullScreen"]), ("false", "true"))

        again = self.start(home)
        self.wait_state(again, "_NET_WM_STATE_FULLSCREEN")
        state = self.quit(again)
        self.assertEqual(saved_frame(state)[2:], (800, 500))  # not the screen's frame
        self.assertEqual(state["DocsReaderFullScreen"], "true")

    def test_without_a_display_the_start_fails_with_status_one(self):
        home = self.new_home()
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["HOME"] = home
        p = subprocess.run([APP, "-port", "0"], env=env, capture_output=True, timeout=20)
        self.assertEqual(p.returncode, 1)
        self.assertRegex(p.stderr.decode(), r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d cannot open the display$")
        self.assertFalse(os.path.exists(os.path.join(home, ".config", "Tavrin", "OfflineDocs", "window-state")))


# Reports where the characters of the sample site's Chinese heading lie, once its fonts are in:
# the web view's size and the heading's font size, then each character's code and box.
GLYPH_PROBE = """<script>
document.fonts.ready.then(function () {
  var heading = document.querySelector('.hero h1'), text = heading.firstChild, boxes = [];
  for (var i = 0; i < text.data.length; i++) {
    if (text.data.charCodeAt(i) < 0x2e80) continue;
    var range = document.createRange();
    range.setStart(text, i);
    range.setEnd(text, i + 1);
    var b = range.getBoundingClientRect();
    boxes.push([text.data.charCodeAt(i), b.left, b.top, b.width, b.height].map(Math.round).join(','));
  }
  var view = [innerWidth, innerHeight, parseFloat(getComputedStyle(heading).fontSize)].map(Math.round);
  fetch('/probe/glyphs/' + view.join(',') + '/' + boxes.join(';'));
});
</script>"""

ROW = 60  # the height of one link row of the test page


class Links(WindowCase):
    """A site of our own whose page is a column of links, one per row."""

    def setUp(self):
        self.home = self.new_home()
        self.port = free_port()
        self.site = os.path.join(self.home, "site")
        self.downloads = os.path.join(self.home, "Downloads")
        os.makedirs(os.path.join(self.site, "files"))
        os.makedirs(self.downloads)
        self.rows = [
            '<a href="/second.html" target="_blank">new window</a>',
            '<a href="https://docs.tavrin.example/elsewhere">https</a>',
            '<a href="mailto:docs@tavrin.example">mailto</a>',
            '<a href="vscode://file/tmp/notes.txt">vscode</a>',
            '<a href="http://localhost:%d/">localhost</a>' % self.port,
            '<a href="ftp://files.tavrin.example/x">ftp</a>',
            '<a href="tel:+15550100">tel</a>',
            '<a href="#" onclick="location.href=\'https://script.tavrin.example/\'; return false">script</a>',
            '<a href="/files/report.txt" download="notes.txt">download</a>',
            '<a href="/files/archive.zip">zip</a>',
        ]
        editor = ('<input class="row" style="top:%dpx" '
                  'oninput="fetch(\'/typed/\' + encodeURIComponent(this.value))">' % (len(self.rows) * ROW))
        self.colours = ["#%02x%02x%02x" % tuple(round(255 * c) for c in colorsys.hls_to_rgb(i / 10, 0.7, 0.6))
                        for i in range(len(self.rows))]
        rows = "".join('<a class="row" style="top:%dpx;background:%s"%s</a>\n'
                       % (i * ROW, self.colours[i], r[2:].split("</a>")[0]) for i, r in enumerate(self.rows))
        page = ("<!doctype html><html><head><title>Links</title><style>"
                "body{margin:0;font:20px sans-serif} *:focus{outline:none}"
                ".row{position:absolute;left:0;right:0;height:%dpx;line-height:%dpx;color:#000;display:block}"
                "</style></head><body>%s%s</body></html>" % (ROW, ROW, rows, editor))
        self.write("index.html", page)
        self.write("second.html", "<!doctype html><html><body style='background:#135'><h1>Second</h1></body></html>")
        self.write("files/report.txt", "report body\n")
        self.write("files/archive.zip", "PK\x05\x06" + "\0" * 18)
        os.makedirs(os.path.join(self.home, ".config"))
        with open(os.path.join(self.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        self.opened = install_fake_opener(self.home, ["https", "http", "mailto", "vscode", "ftp", "tel"])
        self.app = self.start(self.home, ["-dir", self.site, "-port", str(self.port)])
        self.app.wait_log(r"^GET / 200 ")
        # Pictures are compared only once the page is drawn: each row covers most of its part of the window.
        self.app.wait_page([(c, 0.8 * ROW / self.app.geometry()[1]) for c in self.colours])

    def write(self, name, text):
        with open(os.path.join(self.site, name), "w") as f:
            f.write(text)

    def click_row(self, i):
        # Rows are ROW pixels high and start below the menu bar, which is less than ROW - 5 high.
        self.app.click(300, ROW * (i + 1) - 5)

    def picture(self, name):
        return display.screenshot(os.path.join(self.home, name + ".png"), self.app.window)

    def wait_dialog(self):
        return wait_for("the save dialog", lambda: (display.windows("^Save$") or [None])[0])

    def test_clicked_links_with_known_schemes_open_elsewhere_and_the_page_stays(self):
        before = self.picture("before")
        log = self.app.log()
        for i in range(1, 8):
            self.click_row(i)
            time.sleep(0.4)
        expected = ["https://docs.tavrin.example/elsewhere", "mailto:docs@tavrin.example",
                    "vscode://file/tmp/notes.txt", "http://localhost:%d/" % self.port]
        wait_for("the default handler to get %d URLs" % len(expected), lambda: len(read_lines(self.opened)) >= 4)
        time.sleep(1.0)  # a wrongly opened ftp, tel or script URL would show up by now
        self.assertEqual(sorted(read_lines(self.opened)), sorted(expected))
        self.assertIsNone(self.app.proc.poll())
        self.assertEqual(self.app.log(), log)  # no navigation reached the server
        self.assertTrue(same_picture(display, before, self.picture("after")))

    def test_new_window_link_loads_in_the_same_window(self):
        before = self.picture("before")
        self.click_row(0)
        self.app.wait_log(r"^GET /second.html 200 ")
        wait_for("the second page drawn", lambda: not same_picture(display, before, self.picture("after")))
        self.assertEqual(len(display.windows("^" + TITLE + "$")), 1)
        self.assertEqual(read_lines(self.opened), [])

    def test_download_link_asks_where_to_save_and_saves_there(self):
        self.click_row(8)
        dialog = self.wait_dialog()
        display.run("xdotool", "windowactivate", "--sync", str(dialog), check=False)
        display.run("xdotool", "key", "--clearmodifiers", "Return")
        target = os.path.join(self.downloads, "notes.txt")  # the suggested name, in the download folder
        wait_for(target, lambda: os.path.exists(target) and open(target).read() == "report body\n")
        self.assertIsNone(self.app.proc.poll())

    def test_response_it_cannot_show_becomes_a_download_and_cancelling_saves_nothing(self):
        before = self.picture("before")
        self.click_row(9)
        dialog = self.wait_dialog()
        self.app.wait_log(r"^GET /files/archive.zip 200 ")
        display.run("xdotool", "windowactivate", "--sync", str(dialog), check=False)
        display.run("xdotool", "key", "--clearmodifiers", "Escape")
        wait_for("the dialog to close", lambda: not display.windows("^Save$"))
        time.sleep(1.0)
        self.assertEqual(os.listdir(self.downloads), [])
        self.assertIsNone(self.app.proc.poll())
        self.assertTrue(same_picture(display, before, self.picture("after")))

    def test_editing_keys_reach_the_page(self):
        self.click_row(len(self.rows))
        display.run("xdotool", "type", "--delay", "50", "abc")
        self.app.wait_log(r"^GET /typed/abc ")
        for keys in ("ctrl+a", "ctrl+c", "End", "ctrl+v", "ctrl+a", "ctrl+x", "ctrl+v"):
            self.app.key(keys)
            time.sleep(0.2)
        # select all and copy, then paste at the end; select all and cut, then paste
        expected = ["abcabc", "", "abcabc"]
        typed = lambda: [l.split()[1][len("/typed/"):] for l in self.app.log() if l.startswith("GET /typed/")]
        wait_for("the edits %r (got %r)" % (expected, typed()), lambda: typed()[3:] == expected, timeout=5)



class Locale(WindowCase):
    """The window sets the process locale from the environment; the server's HTTP stays ASCII."""

    def test_conditional_requests_under_turkish_and_chinese_locales(self):
        for name in ("tr_TR.UTF-8", "zh_CN.UTF-8"):
            with self.subTest(locale=name):
                home = self.new_home()
                site = os.path.join(home, "site")
                os.makedirs(site)
                for name_, text in (("index.html", "<!doctype html><html><body><h1>Locale</h1></body></html>"),
                                    ("notes.txt", "some notes\n")):
                    with open(os.path.join(site, name_), "w") as f:
                        f.write(text)
                port = free_port()
                app = self.start(home, ["-dir", site, "-port", str(port)], env={"LC_ALL": name, "LANG": name})
                app.wait_log(r"^GET / 200 ")  # the toolkit has started by now

                def get(headers):
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                    c.putrequest("GET", "/notes.txt", skip_host=True, skip_accept_encoding=True)
                    for k, v in [("host", "127.0.0.1")] + headers:
                        c.putheader(k, v)
                    c.endheaders()
                    r = c.getresponse()
                    r.read()
                    c.close()
                    return r

                first = get([])
                self.assertEqual(first.status, 200)
                modified = first.getheader("Last-Modified")
                self.assertTrue(modified, first.getheaders())
                # A site folder's files carry no entity tag: "*" names any that exists.
                self.assertEqual(get([("if-none-match", first.getheader("ETag") or "*")]).status, 304)
                self.assertEqual(get([("If-Modified-Since", modified)]).status, 304)
                self.assertEqual(get([("if-modified-since", modified)]).status, 304)
                self.assertEqual(get([("range", "bytes=0-3"), ("if-range", modified)]).status, 206)
                self.quit(app)


PROBES = """<script>
function report(what) { fetch('/probe/' + what); }
addEventListener('pageshow', function () { report('shown' + location.pathname + '/' + innerWidth); });
addEventListener('resize', function () { report('width/' + innerWidth); });
addEventListener('focus', function () { report('focus/' + Date.now()); });
addEventListener('blur', function () { report('blur/' + Date.now()); });
addEventListener('keydown', function (e) { if (e.key.length == 1) report('key/' + e.key); });
document.addEventListener('selectionchange', function () {
  var s = getSelection();
  if (s.toString()) report('selected/' + s.anchorNode.parentNode.id);
});
</script>"""


class Controls(WindowCase):
    """A site whose pages report to the server's request log what the reader does: pages shown
    (with the page's width in CSS pixels, which the zoom divides), selections, keys."""

    def setUp(self):
        self.home = self.new_home()
        self.site = os.path.join(self.home, "site")
        os.makedirs(self.site)
        self.write("index.html", "<!doctype html><html><body style='margin:0;font:20px sans-serif'>"
                   "<a href='/second.html' style='display:block;height:100px'>second</a>"
                   "<p id='z'>needlx</p>"
                   "<p id='a'>needle one</p><p id='b'>a Needle two</p><p id='c'>needle three</p>"
                   "<script>var v = localStorage.getItem('kept'); localStorage.setItem('kept', 'yes');"
                   "fetch('/probe/stored/' + v);</script>" + PROBES + "</body></html>")
        self.write("second.html", "<!doctype html><html><body><h1>Second</h1>" + PROBES + "</body></html>")

    def write(self, name, text):
        with open(os.path.join(self.site, name), "w") as f:
            f.write(text)

    def start_site(self, args=()):
        app = self.start(self.home, ["-dir", self.site] + list(args))
        app.wait_log(r"^GET /probe/shown/")
        return app

    @staticmethod
    def probes(app, kind):
        prefix = "GET /probe/" + kind + "/"
        return [l.split()[1][len(prefix) - 4:] for l in app.log() if l.startswith(prefix)]

    def wait_probes(self, app, kind, expected, since=0):
        wait_for(lambda: "%s probes %r (got %r)" % (kind, expected, self.probes(app, kind)[since:]),
                 lambda: self.probes(app, kind)[since:] == expected)

    def wait_last_width(self, app, width):
        wait_for("the page %d wide (got %r)" % (width, self.probes(app, "width")),
                 lambda: self.probes(app, "width")[-1:] == [str(width)])

    def open_find(self, app):
        """Ctrl+F, once the find field has the keyboard (the page has lost it)."""
        blurred = len(self.probes(app, "blur"))
        app.key("ctrl+f")
        wait_for("the find field to get the keyboard", lambda: len(self.probes(app, "blur")) > blurred)

    def close_find(self, app):
        """Escape in the find field, once the page has the keyboard again."""
        focused = len(self.probes(app, "focus"))
        app.key("Escape")
        wait_for("the page to get the keyboard", lambda: len(self.probes(app, "focus")) > focused)

    def button(self, app, number):
        app.focus()
        display.run("xdotool", "mousemove", "--window", str(app.window), "400", "400", "click", str(number))

    def test_history_by_keys_and_pointer_buttons_and_reload(self):
        app = self.start_site(["-port", str(free_port())])
        width = app.geometry()[0]
        shown = lambda *pages: ["%s/%d" % (p, width) for p in pages]
        self.wait_probes(app, "shown", shown(""))
        app.click(100, 60)
        self.wait_probes(app, "shown", shown("", "second.html"))
        steps = [(lambda: self.button(app, 8), ""), (lambda: self.button(app, 9), "second.html"),
                 (lambda: app.key("alt+Left"), ""), (lambda: app.key("alt+Right"), "second.html"),
                 (lambda: app.key("F5"), "second.html"), (lambda: app.key("ctrl+r"), "second.html")]
        pages = ["", "second.html"]
        for step, page in steps:
            step()
            pages.append(page)
            self.wait_probes(app, "shown", shown(*pages))
        # A reload asks the server again; history moves come from the page cache or the server.
        self.assertGreaterEqual(len([l for l in app.log() if l.startswith("GET /second.html ")]), 3)

    def test_find_bar_steps_through_the_matches_and_escape_gives_the_page_back_the_keys(self):
        app = self.start_site(["-port", str(free_port())])
        self.open_find(app)
        display.run("xdotool", "type", "--delay", "50", "needle")
        # The field searches as it is typed into: "needl" and shorter find "needlx" first (or the
        # link's "n"), so that the first "needle" is selected only once the whole word is searched.
        wait_for(lambda: "the first needle selected (got %r)" % self.probes(app, "selected"),
                 lambda: self.probes(app, "selected")[-1:] == ["a"])  # case-insensitive, from the top
        since = len(self.probes(app, "selected")) - 1
        expected = ["a"]
        for keys, match in [("Return", "b"), ("Return", "c"), ("Return", "a"), ("shift+Return", "c"),
                            ("ctrl+g", "a"), ("ctrl+shift+g", "c")]:
            app.key(keys)
            expected.append(match)
            self.wait_probes(app, "selected", expected, since)
        self.assertEqual(self.probes(app, "key"), [], "the find field had the keys")
        self.close_find(app)
        app.key("x")
        self.wait_probes(app, "key", ["x"])
        self.assertIsNone(app.proc.poll())

    def test_zoom_keys_and_the_level_comes_back_next_time(self):
        port = str(free_port())
        app = self.start_site(["-port", port])
        width = app.geometry()[0]
        steps = [("ctrl+plus", 1.1), ("ctrl+equal", 1.25), ("ctrl+minus", 1.1)]
        for keys, level in steps:
            app.key(keys)
            self.wait_last_width(app, int(width / level))
        state = self.quit(app)
        self.assertAlmostEqual(float(state["DocsReaderPageZoom"]), 1.1)
        self.assertEqual(saved_frame(state)[2], width)

        again = self.start_site(["-port", port])
        # The first page is drawn at the saved zoom.
        self.assertEqual(self.probes(again, "shown"), ["/%d" % int(width / 1.1)])
        again.key("ctrl+0")
        self.wait_last_width(again, width)
        self.assertAlmostEqual(float(self.quit(again)["DocsReaderPageZoom"]), 1.0)

    def test_full_screen_never_traps_the_reader(self):
        state_dir = os.path.join(self.home, ".config", "Tavrin", "OfflineDocs")
        os.makedirs(state_dir)
        with open(os.path.join(state_dir, "window-state"), "w") as f:
            f.write("[Window]\nDocsReader=64;40;800;600;\nDocsReaderZoomed=false\nDocsReaderFullScreen=true\n")
        app = self.start_site(["-port", str(free_port())])
        self.wait_state(app, "_NET_WM_STATE_FULLSCREEN")  # it comes back in full screen...
        app.key("Escape")  # ...and Escape leaves it
        self.wait_state(app, "_NET_WM_STATE_FULLSCREEN", False)
        for present in (True, False):
            app.key("F11")
            self.wait_state(app, "_NET_WM_STATE_FULLSCREEN", present)
        app.key("F11")
        self.wait_state(app, "_NET_WM_STATE_FULLSCREEN")
        self.open_find(app)
        self.close_find(app)  # Escape closes the find bar first
        self.assertIn("_NET_WM_STATE_FULLSCREEN", app.net_wm_state())
        app.key("x")
        self.wait_probes(app, "key", ["x"])  # the page has the keys again
        app.key("Escape")
        self.wait_state(app, "_NET_WM_STATE_FULLSCREEN", False)
        # The window manager's own requests count both ways.
        self.wm(app, "add,fullscreen")
        self.wait_state(app, "_NET_WM_STATE_FULLSCREEN")
        self.wm(app, "remove,fullscreen")
        self.wait_state(app, "_NET_WM_STATE_FULLSCREEN", False)
        wait_for("the normal size", lambda: app.geometry() == (800, 600))
        time.sleep(0.3)
        state = self.quit(app)
        self.assertEqual(state["DocsReaderFullScreen"], "false")
        self.assertEqual(saved_frame(state)[2:], (800, 600))

    def test_site_storage_and_its_origin_survive_a_restart_with_the_port_taken(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        taken = str(holder.getsockname()[1])
        app = self.start_site(["-port", taken])
        self.assertEqual(self.probes(app, "stored"), ["null"])
        with open(os.path.join(self.home, ".config", "Tavrin", "OfflineDocs", "window-port")) as f:
            moved_to = f.read()
        self.assertNotEqual(moved_to, taken + "\n")
        self.quit(app)

        again = self.start_site(["-port", taken])
        wait_for("the stored value", lambda: self.probes(again, "stored"))
        self.assertEqual(self.probes(again, "stored"), ["yes"])  # same origin, same storage
        with open(os.path.join(self.home, ".config", "Tavrin", "OfflineDocs", "window-port")) as f:
            self.assertEqual(f.read(), moved_to)
        self.quit(again)


if __name__ == "__main__":
    unittest.main()
