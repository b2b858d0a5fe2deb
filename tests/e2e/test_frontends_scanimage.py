# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""scanimage as users run it: batches from every source, compared with the
images of the simulated scanner, and scanimage's own test mode (-T)."""
import glob
import os
import shutil
import tempfile
import unittest

import harness
import frontends as fe

# Small pages keep the runs short.
AREA = ["--resolution", "100", "-x", "60", "-y", "40"]


class ScanimageBatch(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fe-scanimage", dir=harness.BUILD)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def batch(self, rig, source, extra=(), input=None):
        out = os.path.join(self.tmp, "out")
        os.makedirs(out, exist_ok=True)
        for f in glob.glob(os.path.join(out, "*")):
            os.remove(f)
        p = harness.run(["scanimage", "-d", fe.SANE_NAME, "--source", source, "--format=pnm",
                         "--batch=" + os.path.join(out, "p%d.pnm")] + AREA + list(extra),
                        env=rig.env(), timeout=300, input=input)
        files = sorted(glob.glob(os.path.join(out, "p*.pnm")),
                       key=lambda f: int(os.path.basename(f)[1:-4]))
        return p, files

    def assert_pages(self, rig, files, pages, one_page_per_job=False):
        self.assertEqual(len(files), pages)
        for n, f in enumerate(files, 1):
            with open(f, "rb") as fh:
                got = fe.pnm_pixels(fh.read())
            want = fe.pnm_pixels(rig.expected(1, job=n) if one_page_per_job else rig.expected(n))
            self.assertEqual(got[:4], want[:4], "page %d" % n)
            self.assertTrue(got[4] == want[4], "page %d: pixels differ" % n)
        self.assertEqual(rig.errors(), [])

    def test_feeder_and_card_batches_end_with_their_last_page(self):
        cases = [  # source, sheets in the feeder, pages delivered
            (fe.FEEDER, 3, 3),
            (fe.DUPLEX, 3, 6),
            (fe.CARD, 3, 1),
            (fe.CARD_DUPLEX, 3, 2),
        ]
        for source, sheets, pages in cases:
            with self.subTest(source=source):
                rig = fe.Rig(self.tmp, {"sheets": sheets, "src_card": 1})
                p, files = self.batch(rig, source)
                err = p.stderr.decode(errors="replace")
                self.assertEqual(p.returncode, 0, err)
                self.assert_pages(rig, files, pages)
                self.assertEqual(len(rig.jobs()), 1)
                # The sane_start after the last page ends the job with
                # NO_DOCS (scanimage names it, as for any backend); no read
                # fails and no page is counted that was not scanned.
                self.assertNotIn("sane_read:", err)
                self.assertIn("sane_start: Document feeder out of documents", err)
                self.assertIn("Batch terminated, %d page%s scanned" % (pages, "s"[:pages > 1]), err)

    def test_flatbed_batch_prompt_scans_one_page_per_job(self):
        rig = fe.Rig(self.tmp, {"sheets": 3})
        p, files = self.batch(rig, fe.FLATBED, ["--batch-prompt", "--batch-count=3"], input=b"\n" * 3)
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(len(rig.jobs()), 3)
        self.assert_pages(rig, files, 3, one_page_per_job=True)
        self.assertNotIn("Document feeder out of documents", err)
        self.assertIn("Batch terminated, 3 pages scanned", err)

    def test_gray_and_black_and_white_batches(self):
        for mode in ("True Gray", "Black & White"):
            with self.subTest(mode=mode):
                rig = fe.Rig(self.tmp, {"sheets": 2})
                p, files = self.batch(rig, fe.FEEDER, ["--mode", mode])
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assert_pages(rig, files, 2)

    def test_empty_feeder(self):
        rig = fe.Rig(self.tmp, {"sheets": 0})
        p, files = self.batch(rig, fe.FEEDER)
        err = p.stderr.decode(errors="replace")
        # Nothing to scan at all: sane_start itself reports NO_DOCS, and
        # scanimage ends with that status (7).
        self.assertEqual(p.returncode, 7, err)
        self.assertEqual(files, [])
        self.assertIn("sane_start: Document feeder out of documents", err)
        self.assertEqual(rig.errors(), [])


class ScanimageTestMode(unittest.TestCase):
    """scanimage -T reads a line, then a single byte, then odd buffer
    sizes: a buffer smaller than a line gets as much of the line as fits."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fe-test-mode", dir=harness.BUILD)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_test_mode(self, source):
        rig = fe.Rig(self.tmp, {"sheets": 2, "src_card": 1})
        p = harness.run(["scanimage", "-d", fe.SANE_NAME, "--source", source, "-T"] + AREA,
                        env=rig.env(), timeout=300)
        return rig, p.returncode, p.stderr.decode(errors="replace")

    def test_whole_line_reads_pass_on_every_source(self):
        for source in (fe.FLATBED, fe.FEEDER, fe.DUPLEX, fe.CARD, fe.CARD_DUPLEX):
            with self.subTest(source=source):
                rig, rc, err = self.run_test_mode(source)
                self.assertRegex(err, r"reading one scanline, \d+ bytes\.\.\.\tPASS")
                self.assertEqual(rig.errors(), [])

    def test_test_mode_passes_on_every_source(self):
        for source in (fe.FLATBED, fe.FEEDER, fe.DUPLEX, fe.CARD, fe.CARD_DUPLEX):
            with self.subTest(source=source):
                rig, rc, err = self.run_test_mode(source)
                self.assertEqual(rc, 0, err)
                self.assertNotIn("FAIL", err)
