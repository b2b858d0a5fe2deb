# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The uninstall of a `cmake --install` (packaging/uninstall.cmake.in): into a
DESTDIR, every component installed, then removed again by the build's
install manifests. What the installation put there goes, with the
project's own folders; the administrator's files stay: other files in the
shared folders, the saved configurations, a changed settings file and a
network device file that holds registrations."""
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
import packaging_support as ps

UNINSTALL = os.path.join(ps.PKG_TREE, "packaging", "pelora1-uninstall.cmake")
ENTRY = 'DEVICE=office , "NX-4000" , Unknown , IP-ADDRESS=192.0.2.10 \n'


def install_all(dest):
    env = dict(os.environ, DESTDIR=dest)
    for component in (None, "simulator", "recorder"):
        args = ["cmake", "--install", ps.PKG_TREE] + (["--component", component] if component else [])
        ps.run(args, env=env, timeout=300)


def uninstall(dest):
    return subprocess.run(["cmake", "-P", UNINSTALL], env=dict(os.environ, DESTDIR=dest),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)


def files_below(dest):
    return sorted(p[len(dest):] for p in ps.file_list([dest]) if not os.path.isdir(p) or os.path.islink(p))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


@unittest.skipUnless(ps.tree_ready(), "the build tree with the real paths was not built (test packaging_tree)")
class Uninstall(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="uninstall", dir=harness.BUILD)
        self.dest = os.path.join(self.tmp, "dest")
        # The administrator's files in folders the installation shares.
        self.theirs = {"/etc/sane.d/dll.d/other": "other\n",
                       "/usr/share/man/man5/sane-other.5": ".TH other 5\n"}
        for p, text in self.theirs.items():
            write(self.dest + p, text)
        install_all(self.dest)
        self.installed = files_below(self.dest)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_removes_what_was_installed_and_nothing_else(self):
        self.assertIn(ps.SCANCORE, self.installed)
        self.assertIn(ps.TOOL_NETDEV, self.installed)
        saved = ps.fixed_paths(ps.PKG_TREE)["PATH_TOOL_DIR"].rstrip("/") + "/before.zksaneconfig5"
        write(self.dest + saved, ENTRY)
        r = uninstall(self.dest)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(files_below(self.dest), sorted(list(self.theirs) + [saved]))
        for gone in ("/opt/pelora", "/usr/share/doc/libsane-pelora1", "/usr/lib/pelora1-recorder"):
            self.assertFalse(os.path.lexists(self.dest + gone), gone)
        # Shared folders stay, also when empty.
        self.assertTrue(os.path.isdir(self.dest + os.path.dirname(ps.DLL_D_ENTRY)))
        self.assertTrue(os.path.isdir(self.dest + os.path.dirname(ps.UDEV_RULE)))
        # A second run finds nothing more to do.
        r = uninstall(self.dest)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertNotIn("Removing", r.stdout)

    def test_keeps_the_administrators_settings_and_registrations(self):
        with open(self.dest + ps.SETTINGS, "a") as f:
            f.write("LOG=1\n")
        write(self.dest + ps.NETDEV, ENTRY)
        r = uninstall(self.dest)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Kept (changed since it was installed): " + self.dest + ps.SETTINGS, r.stdout)
        self.assertIn("Kept (holds registered scanners): " + self.dest + ps.NETDEV, r.stdout)
        self.assertEqual(files_below(self.dest), sorted(list(self.theirs) + [ps.SETTINGS, ps.NETDEV]))
        with open(self.dest + ps.NETDEV) as f:
            self.assertEqual(f.read(), ENTRY)


if __name__ == "__main__":
    unittest.main()
