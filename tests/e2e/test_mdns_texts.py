# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Texts from the network reach SANE strings and log lines safely: long
UTF-8 service names are cut on whole characters, control characters are
replaced, and the maker's prefix comes off a model before it is cut. The
services are announced in the rig's namespaces; the front ends run on its
client side."""
import json
import sys
import unittest

import harness as h
import mdns_rig

UMLAUTS = "B\u00fcro " + "\u00e4" * 20          # 46 bytes of UTF-8
CONTROLS = "\x01\x1b[31mred\n\tx\x7f"
PREFIXED = "ABCDEFGHIJKLMNOPQRSTUVWXY"            # 25 characters
SERVICES = [
    (UMLAUTS, ["mfg=Pelora", "mdl=Pelora ABC-1000 series"], "192.0.2.21"),
    ("Plain", ["mfg=Pelora", "mdl=ABC-2000"], "192.0.2.22"),
    (CONTROLS, ["mfg=Pelora", "mdl=ABC-2000"], "192.0.2.23"),
    ("Prefixed", ["mfg=Pelora", "mdl=Pelora %s series" % PREFIXED], "192.0.2.24"),
]
CATALOGUE = ['0x1001,1,1,"ABC-1000",0,0', '0x1002,1,1,"ABC-2000",0,0',
             '0x1003,1,1,"%s",0,0' % PREFIXED]
# The SANE model field of the default scheme carries the friendly name.
EXPECTED = {
    ("B\u00fcro " + "\u00e4" * 12, "ABC-1000"),  # 30 bytes: a 13th "ä" would split at 31
    ("Plain", "ABC-2000"),
    ("??[31mred??x?", "ABC-2000"),
    ("Prefixed", PREFIXED),
}

FRONT = r"""
import json, sys
import sane
sane.init()
json.dump([list(d) for d in sane.get_devices()], sys.stdout)
sane.exit()
"""


class MdnsTexts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = mdns_rig.start_for_class(cls, SERVICES, "texts")

    def setUp(self):
        h.reset_root()
        h.write_plain_model_file("pelora.ini", CATALOGUE)

    def check_texts(self, devices):
        for d in devices:
            for text in d:
                self.assertFalse(any(ord(c) < 0x20 or ord(c) == 0x7F for c in text), d)
        self.assertEqual({(d[2], d[3]) for d in devices}, EXPECTED)

    def test_python_binding_lists_every_scanner(self):
        h.write_settings({"Browse": "1", "LOG": "1"})
        # The binding turns every SANE string into a Python string: a string
        # that is not valid UTF-8 fails the whole list.
        r = self.rig.run_client([sys.executable, "-c", FRONT], env=h.sane_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        devices = json.loads(r.stdout)
        self.assertEqual(len(devices), len(SERVICES), devices)
        self.check_texts(devices)
        # The log on standard error: no escape sequence, and the resolver's
        # line for the service with control characters stays one line.
        self.assertNotIn("\x1b", r.stderr)
        lines = r.stderr.splitlines()
        found = [l for l in lines if "AVAHI_RESOLVER_FOUND:'??[31mred??x?' : 192.0.2.23" in l]
        self.assertTrue(found, r.stderr)
        self.assertEqual([l for l in lines if "31mred" in l or l.startswith("\tx")], found)

    def test_scanimage_lines_stay_whole(self):
        h.write_settings({"Browse": "1"})
        devices, r = mdns_rig.list_devices(self.rig)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), len(SERVICES), r.stdout)
        self.check_texts(devices)


if __name__ == "__main__":
    unittest.main()
