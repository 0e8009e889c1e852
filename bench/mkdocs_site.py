#!/usr/bin/env python3
"""The source of a real generator-built site for the update benchmarks, for mkdocs.

  mkdocs_site.py make SRC [--pages N]   an mkdocs project: mkdocs.yml and N Markdown pages in
                                        sections, plus the files the application requires
  mkdocs_site.py edit SRC TAG           edits two pages, as a small docs release does

Build it with `mkdocs build -f SRC/mkdocs.yml -d OUT`. Every page carries mkdocs' shared
navigation, so a rebuild after an edit rewrites every page's bytes even where its text is the same.
"""
import argparse
import os
import random

WORDS = ("job run schedule retry lock state config reload backup report worker queue timeout interval cron "
         "status log follow service machine deploy agent host history export import token secret policy "
         "window trigger output exit handbook guide install upgrade release network proxy cache mirror "
         "channel signature key rotate verify archive index entry digest package manifest").split()
UPDATES = """# Updates

<div id="updates">Checking for updates…</div>
<script>
fetch("/__tavrin_docs_update/check", {method: "POST", headers: {"X-Tavrin-Docs": "update"}})
  .then(r => r.json()).then(j => { document.getElementById("updates").textContent = j.latest; });
</script>
"""


def paragraph(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(40, 120))).capitalize() + ".\n\n"


def page(rng, title):
    text = "# %s\n\n" % title
    for s in range(rng.randint(2, 5)):
        text += "## %s %d\n\n" % (rng.choice(WORDS).capitalize(), s)
        for _ in range(rng.randint(1, 3)):
            text += paragraph(rng)
        if rng.random() < 0.3:
            text += "```\n%s --%s=%d\n```\n\n" % (rng.choice(WORDS), rng.choice(WORDS), rng.randint(1, 99))
    return text


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make(src, pages):
    rng = random.Random(7)
    docs = os.path.join(src, "docs")
    sections = ["guide", "reference", "admin", "howto", "concepts", "api"]
    write(os.path.join(src, "mkdocs.yml"), "site_name: Tavrin\ntheme: mkdocs\nuse_directory_urls: true\n"
          "docs_dir: docs\nplugins:\n  - search\n")
    write(os.path.join(docs, "index.md"), page(rng, "Tavrin"))
    write(os.path.join(docs, "docs", "handbook", "index.md"), page(rng, "Handbook"))
    write(os.path.join(docs, "updates", "index.md"), UPDATES)
    write(os.path.join(docs, "search-index.json"), '{"pages": %d}\n' % pages)
    for i in range(pages):
        section = sections[i % len(sections)]
        write(os.path.join(docs, section, "page-%03d.md" % i), page(rng, "%s %d" % (section.capitalize(), i)))


def edit(src, tag):
    for name in ("guide/page-000.md", "reference/page-001.md"):
        with open(os.path.join(src, "docs", name), "a") as f:
            f.write("\n## Changed in %s\n\nThis section is new in the release %s.\n" % (tag, tag))


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("src")
    m.add_argument("--pages", type=int, default=150)
    e = sub.add_parser("edit")
    e.add_argument("src")
    e.add_argument("tag")
    args = ap.parse_args()
    if args.cmd == "make":
        make(args.src, args.pages)
    else:
        edit(args.src, args.tag)


if __name__ == "__main__":
    main()
