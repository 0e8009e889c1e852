#!/usr/bin/env python3
"""The site of the incremental-update benchmark, and the release after it.

  update_site.py make DIR [--files N]      a copy of examples/site plus N files in all
  update_site.py change DIR [--percent P]  rewrites P percent of DIR's files (at least one), the
                                           search index among them; prints how many and their bytes

The files are what a large docs build holds (deterministic, about 130 MB for 20 000 files):
80 % HTML pages of 2-10 KB (a shared 1.5 KB frame around paragraphs of words from a
vocabulary), 10 % images of 5-60 KB (random bytes: compressed formats do not shrink), 10 %
scripts, styles and JSON of 1-20 KB, and a search index of 2 MB. A change rewrites a file with
new content of about the same size and kind, as a docs release does.
"""
import argparse
import os
import random
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
WORDS = ("job run schedule retry lock state config reload backup report worker queue timeout interval cron "
         "status log follow service machine deploy agent host history export import token secret policy "
         "window trigger output exit handbook guide install upgrade release network proxy cache mirror "
         "channel signature key rotate verify archive index entry digest package manifest").split()
FRAME_TOP = ("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{title}</title>"
             "<link rel=\"stylesheet\" href=\"/assets/app.css\"><script src=\"/assets/app.js\" defer></script>"
             "</head><body><header class=\"topbar\"><a href=\"/\">Tavrin</a><nav>" +
             "".join(f"<a href=\"/guide/section-{i}\">Section {i}</a>" for i in range(24)) +
             "</nav></header><main>\n")
FRAME_END = "</main><footer>Tavrin offline documentation · generated</footer></body></html>\n"


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def page(rng, title, size):
    body = []
    total = len(FRAME_TOP) + len(FRAME_END)
    while total < size:
        p = "<p>" + words(rng, rng.randint(20, 60)).capitalize() + ".</p>\n"
        body.append(p)
        total += len(p)
    return (FRAME_TOP.format(title=title) + "".join(body) + FRAME_END).encode()


def content(rng, name):
    """New bytes for the file `name`, by its kind."""
    if name.endswith(".html"):
        return page(rng, name, rng.randint(2000, 10000))
    if name.endswith(".png"):
        return b"\x89PNG\r\n\x1a\n" + rng.randbytes(rng.randint(5000, 60000))
    if name == "search-index.json":
        return ("[" + ",".join('{"t":"%s","u":"/p/%d"}' % (words(rng, 6), i) for i in range(40000)) + "]").encode()
    return ("/* %s */\n" % name + "\n".join("var %s = \"%s\";" % (rng.choice(WORDS) + str(i), words(rng, 8))
                                          for i in range(rng.randint(20, 400)))).encode()


def files_below(root):
    out = []
    for folder, _, names in os.walk(root):
        for n in names:
            out.append(os.path.relpath(os.path.join(folder, n), root))
    return sorted(out)


def make(root, count):
    shutil.copytree(os.path.join(HERE, "..", "examples", "site"), root)
    rng = random.Random(20 * 1000)
    have = len(files_below(root))
    names = []
    for i in range(count - have):
        kind = i % 10
        if kind < 8:
            names.append(f"docs/part-{i % 97}/page-{i}.html")
        elif kind == 8:
            names.append(f"img/part-{i % 31}/figure-{i}.png")
        else:
            names.append(f"assets/part-{i % 13}/module-{i}." + ("js" if i % 20 == 9 else "css"))
    names.append("search-index.json")  # the sample site's, replaced
    for n in names:
        path = os.path.join(root, n)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(rng, n))


def change(root, percent):
    names = files_below(root)
    rng = random.Random(3)
    count = max(1, round(len(names) * percent / 100))
    chosen = set(rng.sample([n for n in names if n != "search-index.json"], count - 1)) | {"search-index.json"}
    written = 0
    for n in sorted(chosen):
        data = content(rng, n)
        with open(os.path.join(root, n), "wb") as f:
            f.write(data)
        written += len(data)
    print(len(chosen), written)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("command", choices=["make", "change"])
    p.add_argument("dir")
    p.add_argument("--files", type=int, default=20000)
    p.add_argument("--percent", type=float, default=3.0)
    a = p.parse_args()
    if a.command == "make":
        make(a.dir, a.files)
    else:
        change(a.dir, a.percent)


if __name__ == "__main__":
    sys.exit(main())
