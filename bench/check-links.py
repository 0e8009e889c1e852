#!/usr/bin/env python3
"""Check that every link of a site directory reaches a real file.

Each HTML page is visited at the clean URLs it is served under (guide.html at
/guide, docs/index.html at /docs and /docs/), and the entry file index.html
also at an unknown deep address, because it answers every address that names
nothing. Every href/src, every CSS url() and every "url" of search-index.json
is resolved the way dazuvurar resolves request paths: the candidates p,
p.html, p/index.html, then for each top-level marker the rest of p from the
marker's first occurrence when that is not at the start. A link that only
reaches the start page by the single-page fallback is reported as broken.

Usage: check-links.py SITE_DIR     (exit status 1 when a link is broken)
"""
import html.parser
import json
import os
import posixpath
import re
import sys
from urllib.parse import unquote, urljoin, urlsplit

MARKERS = ["assets/", "img/", "search/", "search-index.json", "api/", "pdf/"]
BASE = "http://127.0.0.1"


def clean(path):
    """Lexical clean of a rooted path, "/" for the root."""
    out = []
    for part in path.split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if out:
                out.pop()
            continue
        out.append(part)
    return "/" + "/".join(out)


def candidates(name):
    seen = []
    for c in [name, name + ".html", name + "/index.html"]:
        if c and c not in seen:
            seen.append(c)
    for m in MARKERS:
        at = name.find(m)
        if at > 0 and name[at:] not in seen:
            seen.append(name[at:])
    return seen


def resolve(site, url_path):
    """The file a request path is answered with, or None for the fallback."""
    if url_path.endswith("/index.html"):
        return None  # answered with a redirect, not a file
    cleaned = clean(unquote(url_path))
    if cleaned == "/":
        return "index.html"
    name = cleaned[1:]
    if ".." in name:
        return None
    for c in candidates(name):
        if os.path.isfile(os.path.join(site, c)):
            return c
    return None


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []
        self.ids = set()

    def handle_starttag(self, tag, attrs):
        for key, value in attrs:
            if key in ("href", "src") and value is not None:
                self.links.append(value)
            if key == "id" and value:
                self.ids.add(value)
            if key == "style" and value:
                self.links += re.findall(r"url\(['\"]?([^'\")]+)", value)


def page_urls(rel):
    if rel == "index.html":
        return ["/", "/no/such/page"]
    if rel.endswith("/index.html"):
        d = "/" + rel[: -len("/index.html")]
        return [d, d + "/"]
    return ["/" + rel[: -len(".html")]]


def local(link):
    if link.startswith(("#", "mailto:", "javascript:", "data:")):
        return False
    return not urlsplit(link).scheme or link.startswith(BASE)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    site = sys.argv[1]
    broken, checked = [], 0
    ids = {}
    parsed = {}
    for dirpath, _, files in os.walk(site):
        for f in files:
            rel = os.path.relpath(os.path.join(dirpath, f), site).replace(os.sep, "/")
            if f.endswith(".html"):
                p = Links()
                with open(os.path.join(site, rel), encoding="utf-8") as fh:
                    p.feed(fh.read())
                parsed[rel] = p.links
                ids[rel] = p.ids
            elif f.endswith(".css"):
                with open(os.path.join(site, rel), encoding="utf-8") as fh:
                    parsed[rel] = re.findall(r"url\(['\"]?([^'\")]+)", fh.read())

    def check(source, at_url, link):
        nonlocal checked
        if not local(link):
            return
        target = urlsplit(urljoin(BASE + at_url, link))
        checked += 1
        found = resolve(site, target.path)
        if found is None:
            broken.append(f"{source} (at {at_url}): {link} -> {target.path} reaches no file")
        elif target.fragment and found in ids and target.fragment not in ids[found]:
            broken.append(f"{source} (at {at_url}): {link} -> no id #{target.fragment} in {found}")

    for rel, links in sorted(parsed.items()):
        urls = page_urls(rel) if rel.endswith(".html") else ["/" + rel]
        for u in urls:
            for link in links:
                check(rel, u, link)

    index_file = os.path.join(site, "search-index.json")
    if os.path.isfile(index_file):
        with open(index_file, encoding="utf-8") as fh:
            data = json.load(fh)
        for entry in data.get("pages", []):
            check("search-index.json", "/", entry["url"])

    for b in broken:
        print("broken:", b)
    print(f"{checked} links checked, {len(broken)} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
