# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""piuparts on the packages that packaging_deb built: installation and
purge in a clean system of this machine's release, and the installation
of the previous release (offered to apt as a local repository) upgraded to
these packages and purged; a configuration saved with the previous
release's tool is restored after the upgrade (the hook in piuparts/). The base system is a debootstrap from the
mirror apt uses here; piuparts makes its chroots below the build tree.
Needs root, piuparts and debootstrap (skipped otherwise)."""
import glob
import os
import shutil
import subprocess
import unittest

import harness
import packaging_support as ps
import test_install_deb as deb

WORK = os.path.join(harness.BUILD, "piuparts")
HOOKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "piuparts")
RESTORED = "pelora1: saved configuration restored after the upgrade"


def release():
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return None


def local_repository(directory, out):
    """The packages in `directory` (less their debugging symbols) as an apt
    repository in `out`."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for path in glob.glob(os.path.join(directory, "*.deb")):
        if "-dbgsym_" not in path:
            shutil.copy(path, out)
    with open(os.path.join(out, "Packages"), "w") as f:
        subprocess.run(["dpkg-scanpackages", "-m", "."], cwd=out, stdout=f, stderr=subprocess.DEVNULL,
                       check=True)
    return out


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("piuparts") and shutil.which("debootstrap"),
                     "needs root, piuparts and debootstrap (scripts/setup-deps.sh installs them)")
class Piuparts(unittest.TestCase):
    def test_install_purge_and_upgrade(self):
        found = deb.debs()
        if sorted(found) != sorted(deb.PACKAGES + deb.DEBUG_PACKAGES):
            self.skipTest("the packages were not built (test packaging_deb)")
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(os.path.join(WORK, "tmp"))
        suite = release()
        args = ["piuparts", "--basetgz", ps.base_tarball(suite), "-d", suite, "-m", ps.apt_mirror(),
                "--tmpdir", os.path.join(WORK, "tmp"), "-l", os.path.join(WORK, "piuparts.log"),
                "--scriptsdir", HOOKS]
        commit = deb.previous_release()
        previous = os.path.join(harness.BUILD, "pkgdeb-previous", commit or "-")
        if commit and os.path.exists(os.path.join(previous, ".built")):
            repo = local_repository(previous, os.path.join(WORK, "previous"))
            args += ["--bindmount", repo, "--extra-repo", "deb [trusted=yes] file://%s ./" % repo]
            upgrade = True
        else:
            args.append("--no-upgrade-test")
            upgrade = False
        p = subprocess.run(args + [found[name] for name in deb.PACKAGES], text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=3000)
        self.assertEqual(p.returncode, 0, p.stdout[-8000:])
        self.assertIn("PASS: Installation and purging test.", p.stdout)
        if not upgrade:
            self.skipTest("no build of the previous release: the upgrade was not tried")
        self.assertIn("PASS: Installation, upgrade and purging tests.", p.stdout)
        self.assertIn(RESTORED, p.stdout)
