# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Capability records with extreme values: sizes beyond the SANE_Fixed
range give the largest SANE_Fixed value as the scan area's range, and the
blank-level conversion stays within 32 bits at the extreme levels. The
sanitizer build stops at any undefined behaviour on the way."""
import re
import unittest

import scanrig
from scanrig import SRC_FLATBED

INT32_MAX = 2**31 - 1
INT32_MIN = -2**31
HUGE = "%d %d" % (INT32_MAX, INT32_MAX)
SIZES = {"size_flatbed": HUGE, "size_feeder": HUGE, "size_duplex": HUGE}
LEVELS = {"blank_removal": 2, "blank_level_cap": 2, "blank_level_def": INT32_MAX,
          "blank_level_min": INT32_MIN, "blank_level_max": INT32_MAX}


class ExtremeCapabilities(scanrig.RigCase):
    def test_huge_sizes_give_the_largest_area(self):
        for unit in (1, 0):  # hundredths of a millimetre, thousandths of an inch
            with self.subTest(size_unit=unit):
                rig = self.rig(dict(SIZES, size_unit=unit))
                r = rig.scanimage(["-A"])
                self.assertEqual(r.returncode, 0, r.stderr)
                out = r.stdout.decode()
                ranges = re.findall(r"-[xy] 0\.\.(-?[0-9.]+)mm", out)
                self.assertEqual(len(ranges), 2, out)
                if unit == 1:  # the largest SANE_Fixed value, 32768 - 2^-16
                    self.assertTrue(all(float(m) > 32767 for m in ranges), out)
                # In thousandths of an inch the size wraps in 32 bits as the
                # device's own arithmetic does; it only must not fault.
                self.assertCleanTrace(rig)

    def test_extreme_blank_levels(self):
        rig = self.rig(LEVELS)
        for sensitivity, level in ((0, INT32_MIN), (25, None), (50, INT32_MAX), (100, INT32_MAX)):
            with self.subTest(sensitivity=sensitivity):
                rig.reset_trace()
                r = rig.scanimage(["--source", SRC_FLATBED, "--mode", "True Gray", "--resolution", "100",
                                   "-x", "20", "-y", "20", "--SkipBlankPage=yes",
                                   "--SkipBlankPageSensitivity=%d" % sensitivity,
                                   "-o", rig.path("a.pnm")])
                self.assertEqual(r.returncode, 0, r.stderr)
                starts = rig.start_params()
                self.assertEqual(len(starts), 1)
                got = int(starts[0]["blankRemoval.level"])
                self.assertTrue(INT32_MIN <= got <= INT32_MAX)
                if level is not None:
                    self.assertEqual(got, level)


if __name__ == "__main__":
    unittest.main()
