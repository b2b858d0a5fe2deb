# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The device list is built afresh at every sane_init: through the dll
meta-backend, which calls sane_init again at every sane_get_devices while
it fails (scan-core library not loadable) and never calls sane_exit for a
failed start, and through two sane_init calls in a row."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
from discovery_expect import install_catalogue_and_netdev, NET_LISTED

# python3-sane through the dll meta-backend: get_devices three times; the
# scan-core library appears (as a link in a library folder of the process's
# search path) after the first.
FRONT = r"""
import json, os, sys
import sane
link, target = sys.argv[1], sys.argv[2]
sane.init()
seen = [[d[0] for d in sane.get_devices()]]
os.symlink(target, link)
for _ in range(2):
    seen.append([d[0] for d in sane.get_devices()])
sane.exit()
json.dump(seen, sys.stdout)
"""

LIBRARY = "libQxScanCoreApi.so.3"


def have_binding():
    return subprocess.run([sys.executable, "-c", "import sane"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


class FreshDeviceList(unittest.TestCase):
    def setUp(self):
        install_catalogue_and_netdev()
        harness.write_settings({})
        self.libdir = tempfile.mkdtemp(prefix="libdir", dir=harness.BUILD)
        self.names = ["pelora1:net1;dev%d" % n[0] for n in NET_LISTED]

    def tearDown(self):
        shutil.rmtree(self.libdir, ignore_errors=True)

    @unittest.skipUnless(have_binding(), "python3-sane is not installed")
    def test_library_missing_then_present_through_the_dll_backend(self):
        env = harness.sane_env()
        # The library's folder is replaced by one that lacks it at first.
        env["LD_LIBRARY_PATH"] = harness.BACKEND_DIR + ":" + self.libdir
        link = os.path.join(self.libdir, LIBRARY)
        # harness.run fails the test on any report of the checked allocator
        # (table level 2): a record of a failed start that is never freed
        # shows at sane_exit.
        p = harness.run([sys.executable, "-c", FRONT, link, os.path.join(harness.SCANCORE_DIR, LIBRARY)],
                        env=env, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        seen = json.loads(p.stdout)
        self.assertEqual(seen, [[], self.names, self.names])

    @unittest.skipUnless(have_binding() and shutil.which("valgrind") and not harness.SANITIZE,
                         "python3-sane or valgrind missing, or a sanitizer build")
    def test_failed_starts_leave_nothing_behind(self):
        # The library never appears: the dll meta-backend starts the backend
        # three times and never ends it. At the process's end valgrind finds
        # no block of the backend's, neither lost nor still reachable.
        import xml.etree.ElementTree as ET
        import test_valgrind as vg
        env = harness.sane_env({"PYTHONMALLOC": "malloc"})
        env["LD_LIBRARY_PATH"] = harness.BACKEND_DIR + ":" + self.libdir
        code = FRONT.replace("os.symlink(target, link)", "")
        xml_file = os.path.join(self.libdir, "vg.xml")
        # --keep-debuginfo: the dll meta-backend unloads the backend at its
        # end, and the blocks are then named by the unloaded library.
        args = vg.valgrind_args(xml_file) + ["--show-leak-kinds=all", "--keep-debuginfo=yes"]
        p = harness.run(args + [sys.executable, "-c", code, "-", "-"], env=env, timeout=600)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-3000:])
        self.assertEqual(json.loads(p.stdout), [[], [], []])
        kept = []
        for error in ET.parse(xml_file).getroot().findall("error"):
            where = vg.frames(error)
            if (error.findtext("kind") or "").startswith("Leak_") and \
                    any("libsane-pelora1" in w for w in where):
                kept.append((error.findtext("xwhat/text") or "") + "\n  " + "\n  ".join(where))
        self.assertEqual(kept, [], "\n\n".join(kept))

    def test_two_starts_in_a_row_list_each_scanner_once(self):
        env = harness.sane_env()
        code = r"""
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
for _ in range(2):
    assert lib.sane_pelora1_init(None, None) == 0
devices = ctypes.POINTER(ctypes.c_void_p)()
assert lib.sane_pelora1_get_devices(ctypes.byref(devices), 0) == 0
n = 0
while devices[n]:
    n += 1
lib.sane_pelora1_exit()
print(n)
"""
        p = harness.run([sys.executable, "-c", code, os.path.join(harness.BACKEND_DIR, "libsane-pelora1.so.1")],
                        env=env, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        self.assertEqual(int(p.stdout), len(NET_LISTED))


if __name__ == "__main__":
    unittest.main()
