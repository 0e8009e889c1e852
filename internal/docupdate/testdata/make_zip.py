#!/usr/bin/env python3
"""Writes zip archives for the update layer's tests with Python's zipfile.

    make_zip.py LAYOUT.json

LAYOUT is a JSON list of archives, each {"path": ..., "entries": [...], "fill": N}. An entry is an
object with "name" and one of:
  "data"      text of a stored file
  "file"      path of a file whose bytes are stored
  "zeros"     a stored file of that many zero bytes; the zeros become a hole in the archive file,
              so even a 128 MiB entry costs neither disk space nor much time
and optionally:
  "deflate"   true: compress the entry (method 8)
  "mode"      Unix st_mode (type and permission bits); default 0o100644
"fill" adds N empty stored files named "fill/<i>" after the entries.
"""

import io
import json
import sys
import zipfile

STAMP = (2026, 11, 20, 10, 0, 0)
CHUNK = 1 << 20


class SparseFile(io.FileIO):
    """A file that turns writes of zeros into holes."""

    def write(self, b):
        if len(b) >= 4096 and bytes(b).count(0) == len(b):
            self.seek(len(b), io.SEEK_CUR)
            return len(b)
        return super().write(b)


def info(entry):
    zi = zipfile.ZipInfo(entry["name"], date_time=STAMP)
    zi.create_system = 3
    zi.external_attr = int(entry.get("mode", 0o100644)) << 16
    if zi.external_attr >> 16 & 0o170000 == 0o040000:
        zi.external_attr |= 0x10
    zi.compress_type = zipfile.ZIP_DEFLATED if entry.get("deflate") else zipfile.ZIP_STORED
    return zi


def write(layout):
    sparse = any("zeros" in e for e in layout.get("entries", []))
    with (SparseFile(layout["path"], "w") if sparse else open(layout["path"], "wb")) as raw, \
            zipfile.ZipFile(raw, "w") as z:
        for entry in layout.get("entries", []):
            zi = info(entry)
            if "zeros" in entry:
                left = int(entry["zeros"])
                zero = bytes(CHUNK)
                with z.open(zi, "w") as out:
                    while left:
                        n = min(left, CHUNK)
                        out.write(zero[:n])
                        left -= n
            elif "file" in entry:
                with open(entry["file"], "rb") as f:
                    z.writestr(zi, f.read())
            else:
                z.writestr(zi, entry.get("data", "").encode())
        for i in range(int(layout.get("fill", 0))):
            z.writestr(zipfile.ZipInfo("fill/%d" % i, date_time=STAMP), b"")


def main():
    with open(sys.argv[1]) as f:
        for layout in json.load(f):
            write(layout)


if __name__ == "__main__":
    main()
