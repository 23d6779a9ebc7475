#!/usr/bin/env python3
"""Writes a zip archive for the tests from a JSON list of entries on standard input.

    make_zip.py OUT.zip < entries.json

Each entry: {"name": ..., "kind": "file" | "dir" | "symlink", "hex": the bytes in hexadecimal (file),
"target": text (symlink), "size": n (file of n pseudo-random bytes instead of data),
"zeros": n (file of n zero bytes, deflated), "mode": permission bits (else 0o755 for a dir,
0o644 for a file)}.
Names are written exactly as given, "../" and leading "/" included."""

import json
import random
import stat
import sys
import zipfile


def main():
    entries = json.load(sys.stdin)
    with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as archive:
        for entry in entries:
            kind = entry.get("kind", "file")
            info = zipfile.ZipInfo(entry["name"], date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 3  # Unix: the mode bits below count
            if kind == "dir":
                if not info.filename.endswith("/"):
                    info.filename += "/"
                info.external_attr = (stat.S_IFDIR | entry.get("mode", 0o755)) << 16 | 0x10
                archive.writestr(info, b"")
            elif kind == "symlink":
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                archive.writestr(info, entry["target"].encode())
            else:
                info.external_attr = (stat.S_IFREG | entry.get("mode", 0o644)) << 16
                if "zeros" in entry:
                    info.compress_type = zipfile.ZIP_DEFLATED
                    data = bytes(entry["zeros"])
                elif "size" in entry:
                    data = random.Random(entry["name"]).randbytes(entry["size"])
                else:
                    data = bytes.fromhex(entry.get("hex", ""))
                archive.writestr(info, data)


if __name__ == "__main__":
    main()
