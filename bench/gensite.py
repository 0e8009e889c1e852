#!/usr/bin/env python3
"""Generate the benchmark's documentation site into a directory.

Layout (deterministic, about 60 MB):
  index.html                       start page (the single-page fallback)
  guide.html, guide/page-N.html    clean-URL pages stored as name.html
  docs/topic-N/index.html          clean-URL pages stored as name/index.html
  zh/guide/page-N.html, ja/guide/chapter-N/index.html
                                   nested locale pages; they link to assets/ and img/
                                   relatively, so their requests go through the
                                   marker fallbacks (/zh/guide/assets/app.css)
  assets/app.css, assets/app.js, assets/vendor/*.js, img/*.svg|png
  search-index.json                several megabytes
  pdf/tavrin-handbook.pdf          the large file (50 MB by default)

Usage: gensite.py DIR [--large-mb N]
"""
import argparse
import json
import os
import random
import struct
import zlib

WORDS = ("job run schedule retry lock state config reload backup report worker queue "
         "timeout interval cron status log follow service machine deploy agent host "
         "history export import token secret policy window trigger output exit").split()
ZH_WORDS = "任务 运行 定时 重试 锁 状态 配置 重新加载 备份 报表 队列 超时 间隔 日志 服务 机器 部署 历史".split()


def sentence(rng, words, n):
    return " ".join(rng.choice(words) for _ in range(n)).capitalize() + "."


def paragraph(rng, words, sentences=5):
    return " ".join(sentence(rng, words, rng.randint(8, 16)) for _ in range(sentences))


def page_html(lang, title, asset_prefix, body, nav):
    return f"""<!doctype html>
<html lang="{lang}">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>{title} · Tavrin</title>
  <link rel="icon" href="{asset_prefix}img/logo.svg" type="image/svg+xml">
  <link rel="stylesheet" href="{asset_prefix}assets/app.css">
  <script src="{asset_prefix}assets/vendor/highlight.js" defer></script>
  <script src="{asset_prefix}assets/app.js" defer></script>
</head>
<body>
  <header class="topbar"><a class="brand" href="/"><img src="{asset_prefix}img/logo.svg" alt="" width="28" height="28">Tavrin</a>
    <nav>{nav}</nav>
    <input id="search-input" type="search" placeholder="Search">
  </header>
  <main id="content">
{body}
  </main>
  <footer>Tavrin offline documentation</footer>
</body>
</html>
"""


def png(rng, w, h):
    rows = b"".join(b"\x00" + bytes(rng.randrange(4) for _ in range(w)) for _ in range(h))
    pal = bytes([250, 250, 247, 31, 111, 107, 42, 157, 143, 244, 201, 93])

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 3, 0, 0, 0)) +
            chunk(b"PLTE", pal) + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def write(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(path, mode, **({} if mode == "wb" else {"encoding": "utf-8"})) as f:
        f.write(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--large-mb", type=int, default=50)
    args = ap.parse_args()
    root = args.dir
    rng = random.Random(20261118)
    index = []

    nav = " ".join(f'<a href="/guide/page-{i}">Page {i}</a>' for i in range(12))

    def add_page(rel, url, lang, title, words, asset_prefix, paragraphs):
        body = [f"    <h1>{title}</h1>"]
        texts = []
        for k in range(paragraphs):
            p = paragraph(rng, words)
            texts.append(p)
            body.append(f'    <h2 id="s{k}">{sentence(rng, words, 4)}</h2>\n    <p>{p}</p>')
        body.append(f'    <img src="{asset_prefix}img/shot-{rng.randrange(8)}.png" alt="" width="64" height="32">')
        write(root, rel, page_html(lang, title, asset_prefix, "\n".join(body), nav))
        # A generous index entry, as full-text search builds make them.
        index.append({"url": url, "title": title, "lang": lang, "text": " ".join(texts * 2)})

    add_page("index.html", "/", "en", "Tavrin documentation", WORDS, "/", 6)
    add_page("guide.html", "/guide", "en", "Guide", WORDS, "/", 6)
    for i in range(240):
        add_page(f"guide/page-{i}.html", f"/guide/page-{i}", "en", f"Guide page {i}", WORDS, "/", 6)
    for i in range(160):
        add_page(f"docs/topic-{i}/index.html", f"/docs/topic-{i}", "en", f"Topic {i}", WORDS, "/", 8)
    add_page("zh/index.html", "/zh", "zh", "Tavrin 文档", ZH_WORDS, "", 4)
    for i in range(120):
        add_page(f"zh/guide/page-{i}.html", f"/zh/guide/page-{i}", "zh", f"指南 {i}", ZH_WORDS, "", 5)
    for i in range(80):
        add_page(f"ja/guide/chapter-{i}/index.html", f"/ja/guide/chapter-{i}", "ja", f"Chapter {i}",
                 WORDS, "", 5)

    css = "\n".join(f".c{i} {{ margin: {i % 7}px {i % 5}px; color: #{rng.randrange(1 << 24):06x}; }}"
                    for i in range(600))
    write(root, "assets/app.css", ":root { --accent: #1f6f6b; }\nbody { font: 16px/1.6 system-ui; }\n" + css + "\n")
    js = "\n".join(f"function f{i}(x) {{ return x * {i} + {rng.randrange(1000)}; }}" for i in range(1500))
    write(root, "assets/app.js", "'use strict';\n" + js + "\n")
    write(root, "assets/vendor/highlight.js", "/* vendor */\n" + js[: len(js) // 2] + "\n")
    write(root, "img/logo.svg", '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">'
          '<rect width="64" height="64" rx="14" fill="#1f6f6b"/></svg>\n')
    for i in range(8):
        write(root, f"img/shot-{i}.png", png(rng, 64, 32))

    write(root, "search-index.json", json.dumps({"version": 1, "pages": index}, ensure_ascii=False) + "\n")

    block = bytes(rng.randrange(256) for _ in range(1 << 16))
    path = os.path.join(root, "pdf/tavrin-handbook.pdf")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"%PDF-1.7\n")
        for _ in range(args.large_mb * 16):
            f.write(block)
    print(f"{len(index)} pages, search index {os.path.getsize(os.path.join(root, 'search-index.json')) >> 10} KiB")


if __name__ == "__main__":
    main()
