#!/usr/bin/env python3
"""Packs a documentation folder as an update package: pack.py DOCS OUT VERSION

Writes OUT/VERSION.zip.xz (a zip of stored entries, one per regular file, compressed with the xz
command) and OUT/latest.json (the manifest describing it). Prints the manifest.
"""
import hashlib
import json
import os
import subprocess
import sys
import zipfile


def main():
    docs, out, version = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    archive = os.path.join(out, version + ".zip")
    with zipfile.ZipFile(archive, "w", compression=zipfile.ZIP_STORED) as z:
        for folder, dirs, files in os.walk(docs):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    z.write(path, os.path.relpath(path, docs).replace(os.sep, "/"))
    unpacked = os.path.getsize(archive)
    subprocess.run(["xz", "-6", "--force", archive], check=True)
    with open(archive + ".xz", "rb") as f:
        package = f.read()
    manifest = {"format": 1, "sha256": hashlib.sha256(package).hexdigest(), "size": len(package),
                "unpackedSize": unpacked, "version": version}
    with open(os.path.join(out, "latest.json"), "w") as f:
        json.dump(manifest, f)
    print(json.dumps(manifest))


if __name__ == "__main__":
    main()
