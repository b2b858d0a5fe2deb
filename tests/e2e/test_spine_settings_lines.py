# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Settings lines are read whole, through sane_init and a job start: the
push-scan decision that a job start logs follows SKEYAPP of any length up
to its 255 characters, lines ending in CR LF, and comments of any length
(the rest of a long comment never becomes a setting)."""
import os
import shutil
import unittest

import harness
import scanrig
from scanrig import SRC_FLATBED

MATCHED = "skeyapp is matched or not specified  [1]"
NOT_MATCHED = "skeyapp is specified but  not matched [0]"


class SettingsLines(scanrig.RigCase):
    def start(self, settings_text, program):
        """One job start by `program` (a scanimage) with the settings file
        `settings_text`: (paper source of the job, stderr)."""
        rig = self.rig()
        device = rig.device()
        harness.write_file(harness.SETTINGS, settings_text)
        rig.reset_trace()
        r = harness.run([program, "-d", device, "--source", SRC_FLATBED, "--mode", "True Gray",
                         "--resolution", "100", "-x", "20", "-y", "20", "-o", rig.path("a.pnm")],
                        env=rig.env())
        err = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 0, err)
        starts = rig.start_params()
        self.assertEqual(len(starts), 1)
        return starts[0]["paperSource"], err

    def test_push_scan_decision_by_the_settings_lines(self):
        scanimage = os.path.realpath("/usr/bin/scanimage")
        # A copy of scanimage at a path of more than 200 characters.
        folder = os.path.join(harness.BUILD, "longpath", "p" * 100, "q" * 80)
        os.makedirs(folder, exist_ok=True)
        self.addCleanup(shutil.rmtree, os.path.join(harness.BUILD, "longpath"), True)
        long_program = os.path.join(folder, "scanimage")
        shutil.copy(scanimage, long_program)
        self.assertGreater(len(long_program), 200)
        head = "MEMCHK=2\nLOG=1\nSKEYDSENABLE=1\n"
        long_comment = "#" + "x" * 125
        cases = [
            # (settings after the head, program, push scan)
            ("SKEYAPP=%s\n" % long_program, long_program, True),
            ("SKEYAPP=%s\r\n" % long_program, long_program, True),
            ("SKEYAPP=%s\r\n" % scanimage, scanimage, True),
            ("SKEYAPP=%s\n" % long_program, scanimage, False),
            # a comment's rest looking like a setting stays a comment
            ("%sSKEYAPP=/usr/bin/other\n" % long_comment, scanimage, True),
            ("%sSKEYAPP=/usr/bin/other\r\nSKEYAPP=%s\r\n" % (long_comment * 3, scanimage), scanimage, True),
        ]
        for rest, program, push in cases:
            with self.subTest(settings=rest[:60], program=program[-20:]):
                source, err = self.start(head + rest, program)
                self.assertEqual(source, "0" if push else "1", err)
                self.assertIn(MATCHED if push else NOT_MATCHED, err)
                self.assertNotIn("\r", err)

    def test_long_comment_does_not_switch_the_log_on(self):
        scanimage = os.path.realpath("/usr/bin/scanimage")
        _, err = self.start("MEMCHK=2\n#" + "x" * 125 + "LOG=1\n", scanimage)
        self.assertNotIn("sane_init start", err)


if __name__ == "__main__":
    unittest.main()
