#!/usr/bin/env python3
"""Writes the archives that the zip reader's tests read: make_archives.py OUTDIR NAME...

Each NAME writes OUTDIR/NAME.zip (infozip writes infozip.zip and infozip64.zip). The contents are
fixed here and mirrored by the expectations in zip_test.cpp.
"""
import os
import stat
import subprocess
import sys
import zipfile


def info(name, mode=None, date_time=(2024, 5, 17, 13, 45, 30), system=3, attr=None):
    zi = zipfile.ZipInfo(name, date_time=date_time)
    zi.create_system = system
    if attr is not None:
        zi.external_attr = attr
    elif mode is not None:
        zi.external_attr = mode << 16
        if stat.S_ISDIR(mode):
            zi.external_attr |= 0x10
    return zi


def stored(out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        index = info("index.html", 0o100644)
        index.comment = b"entry comment"
        z.writestr(index, b"<html>hello</html>\n")
        z.writestr(info("docs/guide.html", 0o100600, (2001, 2, 3, 4, 5, 6)), b"guide\n")
        z.writestr(info("docs/empty.txt", 0o100644), b"")
        z.writestr(info("dir/", 0o040755), b"")
        z.writestr(info("link", 0o120777), b"index.html")
        for name, mode in [("fifo", 0o010644), ("sock", 0o140755), ("blk", 0o060600), ("chr", 0o020600),
                           ("odd", 0o030644), ("notype", 0o000640)]:
            z.writestr(info(name, mode), name.encode())
        z.writestr(info("\u00fcnicode.txt", 0o100644), b"u")
        for name in ["../evil", "/abs", "./dot"]:
            z.writestr(info(name, 0o100644), b"bad name")
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the duplicate is the point
            z.writestr(info("dup.txt", 0o100644), b"first")
            z.writestr(info("dup.txt", 0o100644), b"second")
        z.writestr(info("clash/inner.txt", 0o100644), b"inner")
        z.writestr(info("clash", 0o100644), b"file")
        z.comment = b"archive comment " * 100


def deflated(out):
    with zipfile.ZipFile(out, "w") as z:
        text = info("text.txt", 0o100644)
        text.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(text, b"abc" * 1000)
        z.writestr(info("plain.txt", 0o100644), b"plain")


def dos(out):
    with zipfile.ZipFile(out, "w") as z:
        for name, system, attr in [("ro.txt", 0, 0x01), ("rw.txt", 0, 0x20), ("sub", 0, 0x10), ("rosub", 0, 0x11),
                                   ("slash/", 0, 0x00), ("ntfs.txt", 11, 0x21), ("vfat", 14, 0x10),
                                   ("mac.txt", 19, 0o100755 << 16), ("unknown.txt", 7, 0xFFFF0000),
                                   ("unknowndir/", 7, 0)]:
            z.writestr(info(name, system=system, attr=attr), b"" if name.endswith("/") else b"x")


def zip64(out):
    # A limit of 0 makes the writer use ZIP64 fields for every size and offset above 0.
    saved = zipfile.ZIP64_LIMIT
    zipfile.ZIP64_LIMIT = 0
    try:
        with zipfile.ZipFile(out, "w") as z:
            z.writestr(info("a.txt", 0o100644), b"alpha")
            with z.open(info("b/c.txt", 0o100644), "w", force_zip64=True) as f:
                f.write(b"gamma" * 10)
            z.writestr(info("empty", 0o100644), b"")
    finally:
        zipfile.ZIP64_LIMIT = saved


def many(out, count=65540):
    with zipfile.ZipFile(out, "w") as z:
        for i in range(count):
            name = "n/%05d" % i
            z.writestr(info(name, 0o100644), name.encode())


def zerotime(out):
    with zipfile.ZipFile(out, "w") as z:
        z.writestr(info("zero.txt", 0o100644, (1980, 0, 0, 0, 0, 0)), b"z")
        z.writestr(info("dos.txt", 0o100644, (2010, 10, 10, 10, 10, 10)), b"d")


def concurrent(out):
    with zipfile.ZipFile(out, "w") as z:
        for i in range(48):
            size = (i * 7919) % 300000
            pattern = bytes((i + k) % 251 for k in range(251))
            z.writestr(info("c/%02d.bin" % i, 0o100644), (pattern * (size // 251 + 1))[:size])


def small(out):
    with zipfile.ZipFile(out, "w") as z:
        z.writestr(info("a.txt", 0o100644), b"alpha\n")
        z.writestr(info("b/b.txt", 0o100644), b"bravo\n")
        z.writestr(info("c.txt", 0o100644), b"charlie\n")


def infozip(outdir):
    src = os.path.join(outdir, "infozip-src")
    os.makedirs(os.path.join(src, "docs"))
    with open(os.path.join(src, "index.html"), "wb") as f:
        f.write(b"<p>info</p>\n")
    with open(os.path.join(src, "docs", "a.txt"), "wb") as f:
        f.write(b"a\n")
    os.symlink("index.html", os.path.join(src, "link"))
    # An odd second and a zone far from UTC make the DOS time differ from the extended timestamp.
    for p in ["index.html", "docs/a.txt", "link", "docs"]:
        os.utime(os.path.join(src, p), (1700000001, 1700000001), follow_symlinks=False)
    env = dict(os.environ, TZ="JST-9")
    subprocess.run(["zip", "-q", "-0", "-r", "--symlinks", os.path.join(outdir, "infozip.zip"), "."],
                   cwd=src, env=env, check=True)
    subprocess.run(["zip", "-q", "-0", "-r", "-fz", os.path.join(outdir, "infozip64.zip"), "index.html", "docs"],
                   cwd=src, env=env, check=True)


def main():
    outdir = sys.argv[1]
    for name in sys.argv[2:]:
        if name == "infozip":
            infozip(outdir)
        else:
            globals()[name](os.path.join(outdir, name + ".zip"))


if __name__ == "__main__":
    main()
