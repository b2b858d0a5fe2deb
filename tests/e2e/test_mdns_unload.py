# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""A front end that loads the backend through SANE's dll backend unloads it
at every sane_exit. Once the backend has browsed, the avahi client library
and libdbus stay loaded (libdbus's global state would otherwise be lost at
each unload, and a front end that calls sane_init and sane_exit for days
would grow). With browsing off they go with the backend.

No daemon is needed: the browse ends at once when the bus cannot be
reached (its address is a path in the build tree with nothing there)."""
import json
import os
import subprocess
import sys
import unittest

import harness

# Loads libsane.so.1 (the dll backend), runs two sane_init/sane_exit cycles
# and reports which of the libraries are still mapped.
FRONT = r"""
import ctypes, json
dll = ctypes.CDLL("libsane.so.1")
for _ in range(2):
    dll.sane_init(None, None)
    devices = ctypes.c_void_p()
    dll.sane_get_devices(ctypes.byref(devices), 0)
    dll.sane_exit()
maps = open("/proc/self/maps").read()
print(json.dumps({name: name in maps for name in ("libsane-pelora1", "libavahi-client", "libdbus-1")}))
"""


class UnloadedBackend(unittest.TestCase):
    def setUp(self):
        harness.reset_root()
        self.addCleanup(harness.reset_root)

    def test_libraries_after_sane_exit(self):
        nobus = "unix:path=" + os.path.join(harness.BUILD, "no-such-bus-%d" % os.getpid())
        for browse, kept in (("1", True), ("0", False)):
            with self.subTest(Browse=browse):
                harness.write_settings({"Browse": browse})
                env = harness.sane_env({"DBUS_SYSTEM_BUS_ADDRESS": nobus})
                r = harness.run([sys.executable, "-c", FRONT], env=env, timeout=120, text=True,
                                stdin=subprocess.DEVNULL, check=True)
                mapped = json.loads(r.stdout.splitlines()[-1])
                self.assertFalse(mapped["libsane-pelora1"], "the dll backend did not unload the backend")
                self.assertEqual(mapped["libavahi-client"], kept)
                self.assertEqual(mapped["libdbus-1"], kept)


if __name__ == "__main__":
    unittest.main()
