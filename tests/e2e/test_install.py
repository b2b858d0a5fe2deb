# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""`cmake --install` of a build with the real paths into a DESTDIR: every
file lands where Debian's SANE and the two programs look for it, the
stand-in scan-core library only with its own component."""
import filecmp
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
import packaging_support as ps


def install(destdir, component=None, umask=None):
    args = ["cmake", "--install", ps.PKG_TREE]
    if component:
        args += ["--component", component]
    env = dict(os.environ, DESTDIR=destdir)
    if umask is None:
        return ps.run(args, env=env, timeout=300)
    return ps.run(["sh", "-c", 'umask %s && exec "$@"' % umask, "sh"] + args, env=env, timeout=300)


@unittest.skipUnless(ps.tree_ready(), "the build tree with the real paths was not built (test packaging_tree)")
class Modes(unittest.TestCase):
    def test_modes_do_not_depend_on_the_umask(self):
        tmp = tempfile.mkdtemp(prefix="modes", dir=harness.BUILD)
        self.addCleanup(shutil.rmtree, tmp, True)
        for umask in ("000", "002", "077"):
            with self.subTest(umask=umask):
                dest = os.path.join(tmp, umask)
                install(dest, umask=umask)
                writable, unreadable = [], []
                for top, dirs, files in os.walk(dest):
                    for p in [top] + [os.path.join(top, f) for f in files]:
                        st = os.lstat(p)
                        if os.path.islink(p):
                            continue
                        if st.st_mode & 0o022:
                            writable.append(p)
                        if st.st_mode & 0o044 != 0o044:  # every user's front end reads them all
                            unreadable.append(p)
                self.assertEqual(writable, [])
                self.assertEqual(unreadable, [])
                self.assertEqual(os.stat(dest + ps.NETDEV).st_mode & 0o777, 0o644)
                for d in (os.path.dirname(ps.NETDEV), ps.TOOL_DIR, ps.MODEL_DIR, os.path.dirname(ps.SETTINGS)):
                    self.assertEqual(os.stat(dest + d).st_mode & 0o777, 0o755, d)


@unittest.skipUnless(ps.tree_ready(), "the build tree with the real paths was not built (test packaging_tree)")
class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="install", dir=harness.BUILD)
        cls.dest = os.path.join(cls.tmp, "dest")
        install(cls.dest)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, p):
        return self.dest + p

    def test_backend_in_the_sane_backend_directory(self):
        d = self.path(ps.sane_backend_dir())
        lib = os.path.join(d, "libsane-pelora1.so.1")
        self.assertTrue(os.path.isfile(lib) and not os.path.islink(lib))
        self.assertEqual(os.readlink(os.path.join(d, "libsane-pelora1.so")), "libsane-pelora1.so.1")
        dyn = subprocess.run(["objdump", "-p", lib], stdout=subprocess.PIPE, text=True).stdout
        self.assertRegex(dyn, r"SONAME\s+libsane-pelora1\.so\.1")
        syms = subprocess.run(["nm", "-D", "--defined-only", lib], stdout=subprocess.PIPE, text=True).stdout
        for name in ["sane_pelora1_init", "sane_init", "sane_strstatus"]:
            self.assertRegex(syms, r"\bT %s\b" % name)

    def test_dll_d_entry_names_the_backend(self):
        with open(self.path(ps.DLL_D_ENTRY)) as f:
            lines = [l.strip() for l in f if l.strip() and not l.startswith("#")]
        self.assertEqual(lines, ["pelora1"])

    def test_settings_file_lists_every_key_commented_at_its_default(self):
        with open(self.path(ps.SETTINGS)) as f:
            lines = f.read().splitlines()
        # The backend reads lines in pieces of 126 characters: a longer
        # comment would turn its rest into a line of its own.
        self.assertTrue(all(len(l) < 126 for l in lines))
        active = [l for l in lines if l and not l.startswith("#")]
        self.assertEqual(active, [])
        for key, default in ps.SETTINGS_DEFAULTS:
            self.assertIn("#%s=%s" % (key, default), lines)

    def test_model_catalogue_for_backend_and_tool(self):
        models = ps.source_models()
        for d in (ps.MODEL_DIR, ps.TOOL_MODEL_DIR):
            with self.subTest(directory=d):
                self.assertTrue(os.path.isdir(self.path(d)))
                self.assertEqual(sorted(os.listdir(self.path(d))), models)
                for m in models:
                    self.assertTrue(filecmp.cmp(os.path.join(harness.SOURCE, "models", m),
                                                os.path.join(self.path(d), m), shallow=False))

    def test_tool_and_its_directory(self):
        self.assertTrue(os.access(self.path(ps.TOOL), os.X_OK))
        self.assertTrue(os.path.isdir(self.path(ps.TOOL_DIR)))

    def test_tool_network_device_file_links_to_the_backends(self):
        link = self.path(ps.TOOL_NETDEV)
        self.assertTrue(os.path.islink(link))
        target = os.readlink(link)
        self.assertFalse(os.path.isabs(target))
        self.assertEqual(os.path.normpath(os.path.join(os.path.dirname(ps.TOOL_NETDEV), target)), ps.NETDEV)
        self.assertTrue(os.path.samefile(link, self.path(ps.NETDEV)))
        self.assertEqual(os.path.getsize(self.path(ps.NETDEV)), 0)

    def test_reinstall_keeps_registrations_and_the_link(self):
        dest = os.path.join(self.tmp, "again")
        install(dest)
        entry = 'DEVICE=office , "ABC 100" , Unknown , IP-ADDRESS=192.0.2.10 \n'
        with open(dest + ps.NETDEV, "w") as f:
            f.write(entry)
        install(dest)
        with open(dest + ps.NETDEV) as f:
            self.assertEqual(f.read(), entry)
        self.assertTrue(os.path.islink(dest + ps.TOOL_NETDEV))

    def test_udev_rule_matches_the_vendor(self):
        with open(self.path(ps.UDEV_RULE)) as f:
            text = f.read()
        vid = ps.vendor_id()
        self.assertIn('ATTR{idVendor}!="%s", GOTO="libsane_pelora1_rules_end"' % vid, text)
        self.assertIn('TAG+="uaccess"', text)
        self.assertIn('GROUP="scanner"', text)
        self.assertIn('LABEL="libsane_pelora1_rules_end"', text)

    def test_metainfo_provides_the_usb_modalias(self):
        with open(self.path(ps.METAINFO)) as f:
            self.assertIn("<modalias>usb:v%sp*</modalias>" % ps.vendor_id().upper(), f.read())

    def test_saved_configurations_directory(self):
        self.assertTrue(os.path.isdir(self.path(ps.fixed_paths(ps.PKG_TREE)["PATH_TOOL_DIR"])))

    def test_manual_pages(self):
        for p in (ps.MAN5, ps.MAN8):
            self.assertTrue(os.path.isfile(self.path(p)), p)

    def test_scancore_stand_in_only_with_its_component(self):
        found = [p for p in ps.file_list([self.dest]) if "QxScanCoreApi" in p]
        self.assertEqual(found, [])
        dest = os.path.join(self.tmp, "sim")
        install(dest, "simulator")
        files = sorted(p[len(dest):] for p in ps.file_list([dest]) if not os.path.isdir(p))
        self.assertEqual(files, [ps.SCANCORE])
