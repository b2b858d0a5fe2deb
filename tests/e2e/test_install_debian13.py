# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The packages in a clean Debian 13 (trixie) system: a debootstrap from
the mirror apt uses here gets the build dependencies from `apt-get
build-dep` alone, builds the source package (gcc 14, the unit tests at
build time), and Debian 13's lintian reports nothing; the packages install
there and the autopkgtest passes.

Everything happens in a chroot below the build tree, in private mount
namespaces; only apt reaches the network (for the mirror), the build, the
installation and the autopkgtest run in a network namespace with nothing
but the loopback interface. Needs root and debootstrap (skipped otherwise)."""
import glob
import os
import shutil
import unittest

import harness
import packaging_support as ps
import test_install_deb as deb

ROOT = os.path.join(ps.CHROOTS, "debian13-build")
SOURCE = "/build/libsane-pelora1"
# The run-time dependencies of the packages and of their autopkgtest, and
# lintian, installed while the network is there.
TOOLS = ["lintian", "sane-utils", "libsane1", "libusb-1.0-0", "libavahi-client3", "iputils-ping"]


class ChrootBuild:
    """What every package build in a Debian 13 chroot checks: the build
    (in cls.build) passed and Debian 13's lintian reports nothing; the
    chroot (cls.ROOT) goes at the end."""
    ROOT = None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.ROOT, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.build.returncode, 0, self.build.stdout[-6000:])

    def test_lintian_of_debian13(self):
        p = ps.in_chroot(self.ROOT, "lintian --pedantic -I -E --fail-on error,warning /build/*.changes",
                         check=False)
        said = [l for l in p.stdout.splitlines() if l != deb.LINTIAN_AS_ROOT]
        self.assertEqual(deb.lintian_complaints(said), [], p.stdout)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("debootstrap") and shutil.which("unshare"),
                     "needs root, debootstrap and unshare (scripts/setup-deps.sh installs debootstrap)")
class Debian13(ChrootBuild, unittest.TestCase):
    ROOT = ROOT

    @classmethod
    def setUpClass(cls):
        ps.unpack_chroot(ps.DEBIAN13, ROOT)
        ps.unpack_source_package(harness.SOURCE, "HEAD", ROOT + "/build", ROOT + SOURCE)
        ps.in_chroot(ROOT, "apt-get update -qq && apt-get build-dep -y -qq %s && "
                     "apt-get install -y -qq --no-install-recommends %s" % (SOURCE, " ".join(TOOLS)),
                     network=True)
        cls.build = ps.in_chroot(ROOT, "cd %s && DEB_BUILD_OPTIONS=parallel=4 dpkg-buildpackage -us -uc 2>&1"
                                 % SOURCE, check=False)
        with open(os.path.join(ps.CHROOTS, "debian13-build.log"), "w") as f:
            f.write(cls.build.stdout)

    def test_built_with_gcc_14_and_the_unit_tests(self):
        self.assertRegex(ps.in_chroot(ROOT, "gcc -dumpversion").stdout.strip(), r"^14(\.|$)")
        self.assertRegex(self.build.stdout, r"100% tests passed, 0 tests failed out of \d+")
        built = sorted(os.path.basename(p).split("_")[0] for p in glob.glob(ROOT + "/build/*.deb"))
        self.assertEqual(built, sorted(deb.PACKAGES + deb.DEBUG_PACKAGES))

    def test_install_and_autopkgtest(self):
        debs = " ".join("/build/%s_*.deb" % name for name in deb.PACKAGES)
        ps.in_chroot(ROOT, "dpkg -i %s" % debs)
        # As autopkgtest runs it: from the source tree, a scratch directory.
        p = ps.in_chroot(ROOT, "cd %s && AUTOPKGTEST_TMP=$(mktemp -d) debian/tests/scan" % SOURCE,
                         check=False)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertIn("scanned ", p.stdout)
        names = " ".join(deb.PACKAGES)
        p = ps.in_chroot(ROOT, "dpkg --verify %s && dpkg --purge %s" % (names, names), check=False)
        self.assertEqual(p.returncode, 0, p.stdout)
