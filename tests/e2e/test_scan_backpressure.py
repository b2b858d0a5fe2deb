# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""A front end slower than the scanner: the backend takes pages from the
library only as the front end finishes them (at most two page images held,
the page being read and the next one), every page still arrives in order,
and a cancel reaches a reader that is holding back."""
import unittest

import scanrig
from scanrig import SRC_ADF

SMALL = ["set:source=" + SRC_ADF, "set:mode=True Gray", "set:resolution=100",
         "set:br-x=50", "set:br-y=50"]
HANG_GUARD = 120
QUEUE_LIMIT = 2


class SlowFrontEnd(scanrig.RigCase):
    def run_driver(self, rig, commands):
        lines, r = rig.driver(commands, timeout=HANG_GUARD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(scanrig.LEAK.encode(), r.stderr)
        return lines, r.stderr.decode(errors="replace")

    def test_pages_held_stay_at_the_limit_and_arrive_in_order(self):
        cases = [({"sheets": 7}, [1, 2, 3, 4, 5, 6, 7]),
                 # pages to skip (blank) are handed back as they are passed
                 ({"sheets": 8, "skip_pages": "2 3 4 5"}, [1, 6, 7, 8])]
        for profile, delivered in cases:
            with self.subTest(profile=profile):
                rig = self.rig(profile)
                prefix = rig.path("p")
                lines, _ = self.run_driver(rig, ["open"] + SMALL + ["delay:150", "batch:" + prefix,
                                                                    "close"])
                self.assertEqual(lines[-3], "batch %d NO_DOCS" % len(delivered))
                # the device is faster than the front end: without a bound
                # the reader would hold every sheet
                self.assertEqual(scanrig.qxsim.most_pages_held(rig.trace), QUEUE_LIMIT)
                for n, page in enumerate(delivered, 1):
                    self.assertEqual(scanrig.read_pnm("%s%d.pnm" % (prefix, n)), rig.expected(page), n)
                self.assertCleanTrace(rig)

    def test_cancel_reaches_a_reader_that_holds_back(self):
        rig = self.rig({"sheets": 8}, settings={"LOG": 1})
        lines, err = self.run_driver(rig, ["open"] + SMALL + [
            "start", "sleep:500", "cancel", "start", "page:-", "cancel", "close"])
        self.assertIn("scan_all_page: holding back", err)
        self.assertEqual(lines[-6:-2], ["cancel", "start GOOD", lines[-4], "cancel"])
        self.assertTrue(lines[-4].startswith("page EOF "), lines[-4])
        self.assertEqual(len(rig.start_params()), 2)
        self.assertCleanTrace(rig)


if __name__ == "__main__":
    unittest.main()
