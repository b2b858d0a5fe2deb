# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""A FIFO or a device where the backend and the tool read small text files
(the settings file, a model file, the network device files) never hangs a
start: a FIFO is not waited for, and /dev/zero or /dev/urandom behind a link
is not read. Such a file counts as missing; everything else still works."""
import os
import unittest

import harness
import tooltest
from discovery_expect import NETDEV, install_catalogue_and_netdev, NET_LISTED

NON_REGULAR = ("fifo", "/dev/zero", "/dev/urandom")


def plant(path, kind):
    if os.path.lexists(path):
        os.unlink(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    else:
        os.symlink(kind, path)


class BackendStart(unittest.TestCase):
    def setUp(self):
        install_catalogue_and_netdev()

    def listing(self):
        # harness.run's time limit turns a hang into a failure.
        r = harness.scanimage(["-f", "%d%n", "-L"], timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [l for l in r.stdout.decode().splitlines() if l]

    def test_fifos_and_devices_count_as_missing_and_are_said_at_the_file(self):
        names = ["pelora1:net1;dev%d" % n[0] for n in NET_LISTED]
        for kind in NON_REGULAR:
            with self.subTest(settings=kind):
                plant(harness.SETTINGS, kind)
                self.assertEqual(self.listing(), names)
            os.unlink(harness.SETTINGS)
            with self.subTest(model_file=kind):
                path = os.path.join(harness.MODEL_DIR, "zz-fifo-or-device.ini")
                plant(path, kind)
                self.assertEqual(self.listing(), names)
                os.unlink(path)
            with self.subTest(netdev=kind):
                plant(harness.NETDEV, kind)
                self.assertEqual(self.listing(), [])
                harness.write_file(harness.NETDEV + ".tmp", NETDEV)
                os.replace(harness.NETDEV + ".tmp", harness.NETDEV)


class ToolReading(tooltest.ToolCase):
    def test_fifos_and_devices_count_as_missing_and_are_said_at_the_file(self):
        harness.write_plain_model_file("abc.ini", ['0x0123,305,1,"ABC 100",4,8,A,B,C'],
                                       directory=harness.TOOL_MODEL_DIR)
        for kind in NON_REGULAR:
            with self.subTest(kind=kind):
                plant(harness.TOOL_NETDEV, kind)
                plant(os.path.join(harness.TOOL_MODEL_DIR, "zz-fifo-or-device.ini"), kind)
                plant(harness.TOOL_EXTRA_MODEL, kind)
                # model files of that kind are skipped; at the network device file the diagnosis says it
                out, err = self.tool_status(2, "-D3", timeout=60)
                self.assertTrue(err.endswith("orvanescan3config: %s: not a regular file\n" % tooltest.NETDEV_NAMED), err)
                self.assertIn('MODEL:"ABC100"', out)
                self.assertNotIn("  0 ", out.split("Devices on network")[-1])


if __name__ == "__main__":
    unittest.main()
