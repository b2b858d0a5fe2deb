# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The source package on an architecture without the backend: in a clean
Debian 13 i386 system (debootstrap from the mirror apt uses here, run with
the i686 personality as a buildd runs it), `apt-get build-dep` and
dpkg-buildpackage build the tool and the common files alone (the backend
and the stand-in are amd64 packages), Debian 13's lintian reports nothing,
and the installed tool registers and removes a scanner and purges clean.

Only apt reaches the network (for the mirror); the build and the checks run
in a network namespace with nothing but the loopback interface. Needs
root, debootstrap and a machine that runs i386 programs (skipped
otherwise)."""
import glob
import os
import shutil
import subprocess
import unittest

import harness
import packaging_support as ps
import test_install_deb as deb
import test_install_debian13 as debian13

ARCH = "i386"
ROOT = os.path.join(ps.CHROOTS, "debian13-i386-build")
SOURCE = "/build/libsane-pelora1"
BUILT = ["orvanescan3config", "orvanescan3config-dbgsym", "libsane-pelora1-common"]


def runs_i386():
    return (shutil.which("setarch") is not None and
            subprocess.run(["setarch", "i686", "true"], stderr=subprocess.DEVNULL).returncode == 0)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("debootstrap") and shutil.which("unshare") and runs_i386(),
                     "needs root, debootstrap, unshare and a machine that runs i386 programs")
class Debian13I386(debian13.ChrootBuild, unittest.TestCase):
    ROOT = ROOT

    @classmethod
    def setUpClass(cls):
        ps.unpack_chroot(ps.DEBIAN13, ROOT, ARCH)
        ps.unpack_source_package(harness.SOURCE, "HEAD", ROOT + "/build", ROOT + SOURCE)
        ps.in_chroot(ROOT, "apt-get update -qq && apt-get build-dep -y -qq %s && "
                     "apt-get install -y -qq --no-install-recommends lintian" % SOURCE, network=True)
        cls.build = ps.in_chroot(ROOT, "cd %s && DEB_BUILD_OPTIONS=parallel=4 setarch i686 "
                                 "dpkg-buildpackage -us -uc 2>&1" % SOURCE, check=False)
        with open(os.path.join(ps.CHROOTS, "debian13-i386-build.log"), "w") as f:
            f.write(cls.build.stdout)

    def test_the_tool_and_the_common_files_alone(self):
        self.assertEqual(ps.in_chroot(ROOT, "dpkg --print-architecture").stdout.strip(), ARCH)
        built = sorted(os.path.basename(p).split("_")[0] for p in glob.glob(ROOT + "/build/*.deb"))
        self.assertEqual(built, sorted(BUILT))
        # Neither the backend's records nor the recorder were compiled.
        self.assertNotRegex(self.build.stdout, r"(backend|recorder|scancore)/\S+\.cpp")

    def test_the_installed_tool_registers_and_purges(self):
        p = ps.in_chroot(ROOT, "dpkg -i /build/orvanescan3config_*_%s.deb /build/libsane-pelora1-common_*_all.deb && "
                         "orvanescan3config -a name=i386 model=%s ip=127.0.0.1 && "
                         "cat %s && orvanescan3config -r i386 && "
                         "dpkg --verify orvanescan3config libsane-pelora1-common && "
                         "dpkg --purge orvanescan3config libsane-pelora1-common && "
                         "! ls -d %s %s 2>/dev/null"
                         % (ARCH, deb.SIM_MODEL, ps.DEB_NETDEV, os.path.dirname(ps.DEB_NETDEV), ps.DEB_SAVE_DIR),
                         check=False)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertIn('DEVICE=i386 , "%s" , ' % deb.SIM_MODEL, p.stdout)
