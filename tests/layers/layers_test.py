#!/usr/bin/env python3
"""The layering of the real source tree, and the checker itself on small trees
that break one rule each."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
CHECKER = HERE / "check_layers.py"
SOURCES = pathlib.Path(sys.argv.pop(1)) if len(sys.argv) > 1 else HERE.parent.parent / "src"


def check(root):
    return subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)


class Layers(unittest.TestCase):
    def test_the_source_tree_keeps_its_layers(self):
        result = check(SOURCES)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_the_checker_finds_each_kind_of_violation(self):
        cases = [
            # file, its include line, whether it breaks a rule
            ("services/A.cpp", "#include <curl/curl.h>", True),
            ("support/A.cpp", "#include <sys/socket.h>", True),
            ("app/A.cpp", "#include <gtk/gtk.h>", True),
            ("channel/A.cpp", "#include <webkit2/webkit2.h>", True),
            ("services/A.cpp", "#include <pulse/simple.h>", True),
            ("services/A.cpp", "#include <archive.h>", True),
            ("bridge/A.cpp", "#  include <libsecret/secret.h>", True),
            ("net/A.cpp", "#include <netinet/in.h>", True),
            ("services/A.cpp", '#include "bridge/MacBridge.h"', True),
            ("channel/A.cpp", '#include "services/SttEngine.h"', True),
            ("support/A.cpp", '#include "channel/EventsBus.h"', True),
            ("platform/A.cpp", '#include "support/Text.h"', True),
            ("main.cpp", '#include "services/LlmClient.h"', True),
            ("extra/A.cpp", "#include <string>", True),
            ("platform/A.cpp", "#include <curl/curl.h>", False),
            ("platform/A.cpp", "#include <sys/socket.h>", False),
            ("services/A.cpp", '#include "channel/EventsBus.h"', False),
            ("app/A.cpp", '#include "net/LocalOriginServer.h"', False),
            ("services/A.cpp", "#include <string>", False),
            ("services/A.cpp", "#include <whisper.h>", False),
            ("main.cpp", '#include "app/AppDelegate.h"', False),
        ]
        for path, line, breaks in cases:
            with self.subTest(path=path, line=line), tempfile.TemporaryDirectory() as root:
                file = pathlib.Path(root, path)
                file.parent.mkdir(parents=True, exist_ok=True)
                file.write_text(line + "\n")
                result = check(root)
                self.assertEqual(result.returncode != 0, breaks, result.stdout)


if __name__ == "__main__":
    unittest.main()
