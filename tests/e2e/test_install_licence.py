# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Every source file of the release archive (git archive HEAD) carries the
project's licence: licensecheck finds the GPL, version 2, in it, and its
SPDX line names GPL-2.0-or-later with the SANE exception. Files that
cannot hold a comment or are read byte for byte are left out: the licence
texts, documentation, model files and test data."""
import fnmatch
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

SPDX = "SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception"
COPYRIGHT = "Copyright (C) 2026 The libsane-pelora1 developers"
# licensecheck 3.3 reads the SPDX identifier GPL-2.0-or-later as version 2
# and the notice in LICENSE as "v2.0 or later".
LICENSECHECK_GPL2 = ("GNU General Public License, Version 2", "GNU General Public License v2.0 or later")
NOT_SOURCE = [
    "COPYING",                      # the licence itself
    "*.md",                         # documentation
    "models/*.ini",                 # model files, read as they are
    "models/source/*",              # their plain text, compared with them line for line
    "fuzz/corpus/*",                # fuzzer inputs
    "tests/valgrind/*.umockdev",    # recorded devices
    "tests/recordings/*.qxrec",     # recorded sessions and their expected results
    "tests/recordings/*.json",
    "debian/changelog",             # formats without comments
    "debian/source/format",
    "debian/README.Debian",         # documentation
]


def not_source(name):
    return any(fnmatch.fnmatch(name, pattern) for pattern in NOT_SOURCE)


@unittest.skipUnless(shutil.which("licensecheck") and shutil.which("git"),
                     "licensecheck (scripts/setup-deps.sh installs it) or git missing")
class Licence(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="licence", dir=harness.BUILD)
        archive = subprocess.run(["git", "-C", harness.SOURCE, "archive", "HEAD"], stdout=subprocess.PIPE)
        if archive.returncode != 0:
            raise unittest.SkipTest("no git history")
        subprocess.run(["tar", "-x", "-C", cls.tree], input=archive.stdout, check=True)
        p = subprocess.run(["licensecheck", "-r", "--lines=8", "."], cwd=cls.tree,
                           stdout=subprocess.PIPE, text=True, check=True)
        cls.found = {}
        for line in p.stdout.splitlines():
            name, _, licence = line.partition(": ")
            cls.found[os.path.normpath(name)] = licence

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree, ignore_errors=True)

    def sources(self):
        return sorted(n for n in self.found if not not_source(n))

    def test_licensecheck_finds_the_gpl_2_in_every_source_file(self):
        self.assertGreater(len(self.sources()), 100)
        unlicensed = ["%s: %s" % (n, self.found[n]) for n in self.sources()
                      if self.found[n] not in LICENSECHECK_GPL2]
        self.assertEqual(unlicensed, [])

    def test_every_source_file_names_licence_and_copyright_at_its_head(self):
        missing = []
        for name in self.sources():
            if name in ("LICENSE", "debian/copyright"):  # the licence statements themselves
                continue
            with open(os.path.join(self.tree, name), errors="replace") as f:
                head = "".join(f.readline() for _ in range(4))
            if SPDX not in head or COPYRIGHT not in head:
                missing.append(name)
        self.assertEqual(missing, [])
