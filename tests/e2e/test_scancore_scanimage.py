# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The simulated scan-core library seen through the real backend and
scanimage: each page a front end receives equals what qxsim-expect says,
and the library's trace reports no fault of its caller."""

import glob
import os
import shutil
import tempfile
import unittest

import harness
import qxsim

FEEDER = "Automatic Document Feeder(left aligned)"
DUPLEX = "Automatic Document Feeder(left aligned,Duplex)"


class ScanImage(unittest.TestCase):
    def setUp(self):
        harness.reset_root()
        harness.install_models()
        harness.write_file(harness.NETDEV,
                           'DEVICE=qxsim , "ABC-1000" , 0xf0a5:0x1240 , IP-ADDRESS=192.0.2.10 \n')
        self.work = tempfile.mkdtemp(prefix="qxsim-e2e", dir=harness.BUILD)
        self.trace = os.path.join(self.work, "trace")
        self.profile = os.path.join(self.work, "profile")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def scan(self, profile, args):
        """Scans in batch mode; returns (process, [page files in order])."""
        harness.write_profile(self.profile, profile)
        env = qxsim.env(self.profile, self.trace)
        listed = harness.scanimage(["-f", "%d%n"], extra_env=env).stdout.decode().split()
        self.assertEqual(len(listed), 1, listed)
        r = harness.scanimage(
            ["-d", listed[0], "--batch=" + os.path.join(self.work, "out%d.pnm")] + args, extra_env=env)
        pages = []
        n = 1
        while os.path.exists(os.path.join(self.work, "out%d.pnm" % n)):
            pages.append(os.path.join(self.work, "out%d.pnm" % n))
            n += 1
        return r, pages

    def assert_pages(self, files, library_pages):
        self.assertEqual(len(files), len(library_pages))
        for f, n in zip(files, library_pages):
            with open(f, "rb") as got:
                self.assertTrue(got.read() == qxsim.expected_page(self.trace, n, self.profile),
                                "%s is not library page %d" % (f, n))

    def assert_clean_trace(self):
        self.assertEqual(qxsim.trace_errors(self.trace), [])
        self.assertEqual(qxsim.pages_not_freed(self.trace), [])
        self.assertTrue(qxsim.trace_ops(self.trace, "FreeImageData"))

    def test_modes_and_sources(self):
        cases = [
            ({}, ["--source", DUPLEX, "--mode", "True Gray", "--resolution", "100"], [1, 2, 3, 4, 5, 6]),
            ({"line_padding": 5, "sheets": 2}, ["--source", FEEDER, "--mode", "Black & White",
                                                "--resolution", "150", "-x", "100", "-y", "80"], [1, 2]),
            ({"sheets": 1}, ["--source", FEEDER, "--mode", "Gray[Error Diffusion]",
                             "--resolution", "200", "-x", "51", "-y", "30"], [1]),
            # a flatbed batch scans one page per job, as many as asked for
            ({}, ["--source", "FlatBed", "--mode", "24bit Color[Fast]", "--resolution", "100",
                  "--batch-count=2"], [1, 1]),
        ]
        for profile, args, pages in cases:
            with self.subTest(args=args):
                for f in glob.glob(os.path.join(self.work, "out*.pnm")):
                    os.unlink(f)
                r, files = self.scan(profile, args)
                self.assertIn(b"Batch terminated", r.stderr)
                self.assert_pages(files, pages)
                self.assert_clean_trace()

    def test_skipped_page_is_passed_over(self):
        r, files = self.scan({"skip_pages": 2}, ["--source", FEEDER, "--mode", "True Gray",
                                                 "--resolution", "100", "-x", "50", "-y", "50"])
        self.assert_pages(files, [1, 3])
        self.assert_clean_trace()

    def test_device_conditions_reach_the_front_end(self):
        cases = [
            ({"page_results": "2:0x10000091"}, b"Document feeder jammed", [1]),
            ({"sheets": 0}, b"Document feeder out of documents", []),
        ]
        for profile, message, pages in cases:
            with self.subTest(profile=profile):
                for f in glob.glob(os.path.join(self.work, "out*.pnm")):
                    os.unlink(f)
                r, files = self.scan(profile, ["--source", FEEDER, "--resolution", "100", "-x", "50", "-y", "50"])
                self.assertIn(message, r.stderr)
                self.assert_pages(files, pages)
                self.assert_clean_trace()


if __name__ == "__main__":
    unittest.main()
