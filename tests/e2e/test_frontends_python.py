# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""A second SANE client: the Python binding (python3-sane) opens the
simulated scanner, lists and sets options and scans a duplex batch through
its feeder iterator; the pixels are those of the stand-in's pages."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
import frontends as fe

FRONT = os.path.join(harness.RIGS, "sane_python_front.py")


def have_binding():
    return subprocess.run([sys.executable, "-c", "import sane, PIL"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


@unittest.skipUnless(have_binding(), "python3-sane or python3-pil is not installed")
class PythonBinding(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fe-python", dir=harness.BUILD)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def scan(self, rig, mode, resolution, source):
        p = harness.run([sys.executable, FRONT, fe.SANE_NAME, mode, str(resolution), source,
                         os.path.join(self.tmp, "page")], env=rig.env(), timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return json.loads(p.stdout)

    def test_duplex_batch(self):
        cases = [("True Gray", 150, "L"), ("24bit Color[Fast]", 100, "RGB")]
        for mode, resolution, pil_mode in cases:
            with self.subTest(mode=mode):
                rig = fe.Rig(self.tmp, {"sheets": 2})
                out = self.scan(rig, mode, resolution, fe.DUPLEX)
                self.assertIn(fe.SANE_NAME, out["devices"])
                for name in ("mode", "resolution", "source", "tl-x", "br-y"):
                    self.assertIn(name, out["options"])
                self.assertEqual(out["groups"], [["", 0], ["Geometry", 0]])
                self.assertEqual((out["switch_2"], out["switch_true"]), ("Invalid argument", 1))
                self.assertEqual(out["set"], {"mode": mode, "resolution": resolution,
                                              "source": fe.DUPLEX})
                # The binding's iterator ends the batch at the NO_DOCS of the
                # sane_start after the last page, without an exception.
                self.assertEqual(len(out["pages"]), 4)
                for n, page in enumerate(out["pages"], 1):
                    magic, w, h, _, pixels = fe.pnm_pixels(rig.expected(n))
                    self.assertEqual(page["mode"], pil_mode)
                    self.assertEqual(page["size"], [w, h])
                    with open(page["path"], "rb") as f:
                        self.assertTrue(f.read() == pixels, "page %d: pixels differ" % n)
                job = rig.jobs()
                self.assertEqual(len(job), 1)
                self.assertEqual(job[0]["resolutionX"], str(resolution))
                self.assertEqual(rig.errors(), [])
