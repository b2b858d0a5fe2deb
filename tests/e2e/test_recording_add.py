# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Adding a recording made elsewhere to the corpus (tests/recordings/record.py
--add): one that holds the pages' sizes only is refused, since its replay
gives blank pages, and nothing is written into the corpus."""
import importlib.util
import os
import subprocess
import sys
import unittest

SOURCE = os.environ.get("PELORA_SOURCE_DIR", "")
BUILD = os.environ.get("PELORA_BUILD_DIR", "")
RECORDINGS = os.path.join(SOURCE, "tests", "recordings")
RECORD = os.path.join(RECORDINGS, "record.py")


def load_record():
    spec = importlib.util.spec_from_file_location("record", RECORD)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class AddSizesOnly(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.original = os.path.join(RECORDINGS, "flatbed.qxrec")
        cls.stripped = os.path.abspath("flatbed-sizes.qxrec")
        subprocess.run([os.environ["PELORA_QXREC_STRIP"], cls.original, cls.stripped], check=True)

    def test_the_header_tells_a_recording_without_pixels(self):
        record = load_record()
        self.assertFalse(record.sizes_only(self.original))
        self.assertTrue(record.sizes_only(self.stripped))

    def test_add_refuses_it_and_writes_nothing(self):
        before = sorted(os.listdir(RECORDINGS))
        r = subprocess.run([sys.executable, RECORD, "--build", BUILD, "--add", self.stripped, "added-elsewhere",
                            "--", "--resolution", "100"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("holds the pages' sizes only", r.stderr)
        self.assertIn("--sizes-only", r.stderr)
        self.assertEqual(sorted(os.listdir(RECORDINGS)), before)


if __name__ == "__main__":
    unittest.main()
