#!/usr/bin/env python3
"""Checks the layering of a source tree: which folder may include which.

    check_layers.py SRC_DIR          prints every violation; exit status 1 if any

Only src/platform may include the headers of GTK, WebKit, GLib, libcurl,
PulseAudio, libsecret, libarchive, espeak-ng, libsamplerate or sockets; every
other folder includes only itself and the layers below it."""

import pathlib
import re
import sys

# Each folder and the folders it may include besides itself.
BELOW = {
    "platform": [],
    "support": ["platform"],
    "net": ["support", "platform"],
    "channel": ["support", "platform"],
    "services": ["channel", "support", "platform"],
    "bridge": ["services", "channel", "support", "platform"],
    "app": ["bridge", "services", "channel", "net", "support", "platform"],
    "": ["app", "platform"],  # main.cpp
}

PLATFORM_ONLY = re.compile(
    r"^(gtk/|gdk/|webkit2?/|jsc/|glib|gio/|gobject/|curl/|pulse/|libsecret/|archive(_entry)?\.h$"
    r"|espeak-ng/|samplerate\.h$|sys/socket\.h$|sys/un\.h$|netinet/|arpa/|netdb\.h$|ifaddrs\.h$)"
)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def violations(root: pathlib.Path):
    for file in sorted(root.rglob("*")):
        if file.suffix not in (".h", ".hpp", ".cpp", ".cc", ".c"):
            continue
        relative = file.relative_to(root)
        layer = relative.parts[0] if len(relative.parts) > 1 else ""
        if layer not in BELOW:
            yield f"{relative}: folder '{layer}' is not a known layer"
            continue
        allowed = set(BELOW[layer]) | {layer}
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            header = match.group(2)
            if layer != "platform" and PLATFORM_ONLY.match(header):
                yield f"{relative}:{number}: {header} belongs in platform"
            if match.group(1) == '"' and "/" in header:
                target = header.split("/", 1)[0]
                if target in BELOW and target not in allowed:
                    yield f"{relative}:{number}: {layer or 'main'} may not include {header}"


def main():
    found = list(violations(pathlib.Path(sys.argv[1])))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
