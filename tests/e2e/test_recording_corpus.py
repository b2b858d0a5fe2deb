# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The corpus of recorded sessions (tests/recordings/): every recording
replayed through its front end (scanimage, or the scan driver) gives what
the front end got when it was recorded: exit status or driver lines, the
pages and their checksums, and no MISMATCH line beyond the ones its
expectation lists. A change of what the backend sends the library (a
ScanParam field, a selection, a page number freed) or of a status it
returns makes a case fail."""
import os
import sys
import unittest

import harness
import qxsim
import scanrig

sys.path.insert(0, os.path.join(harness.SOURCE, "tests", "recordings"))
import corpus  # noqa: E402


class Corpus(scanrig.RigCase):
    def test_every_recording_replays_as_recorded(self):
        self.assertTrue(corpus.names(), "the corpus is empty")
        for name in corpus.names():
            with self.subTest(name):
                expect = corpus.load_expectation(name)
                self.assertLess(os.path.getsize(corpus.recording(name)), 100 * 1024)
                rig = self.rig()
                rig.device()
                trace = harness.fresh_trace()
                result = corpus.run(rig, expect, corpus.replay_env(rig, corpus.recording(name), trace),
                                    rig.path("replayed"))
                self.assertEqual(result, expect["result"])
                self.assertEqual(corpus.mismatches(qxsim.trace_lines(trace)), expect["mismatches"])

    def test_the_corpus_keeps_an_older_format(self):
        # Recordings made before the current format must go on replaying.
        versions = set()
        for name in corpus.names():
            with open(corpus.recording(name), "rb") as f:
                versions.add(int.from_bytes(f.read(12)[8:], "little"))
        self.assertGreater(len(versions), 1, versions)

    def test_every_scenario_is_in_the_corpus(self):
        self.assertEqual(sorted(set(corpus.SCENARIOS) - set(corpus.names())), [])


if __name__ == "__main__":
    unittest.main()
