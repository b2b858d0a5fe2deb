# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Ten supported scanners announced by mDNS: at most eight are listed, and
scanners that the network device file already holds are passed over
without using up the eight."""
import unittest

import harness as h
import mdns_rig

COUNT = 10
NAMES = ["Floor %d" % i for i in range(COUNT)]
ADDRESSES = ["192.0.2.%d" % (20 + i) for i in range(COUNT)]


class MdnsMany(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = mdns_rig.start_or_skip()
        cls.addClassCleanup(cls.rig.stop)
        cls.rig.publish_many([
            dict(name=n, txt=["mfg=Pelora", "mdl=Pelora ABC-1000 series"],
                 host="floor%d.local" % i, address=a)
            for i, (n, a) in enumerate(zip(NAMES, ADDRESSES))])

    def setUp(self):
        h.reset_root()
        h.write_settings({"Browse": "1", "name_type": "2"})
        h.write_plain_model_file("pelora.ini", ['0x1001,1,1,"ABC-1000",0,0'])

    def listed(self):
        devices, r = mdns_rig.list_devices(self.rig)
        self.assertEqual(r.returncode, 0, r.stderr)
        # name_type 2: "pelora1:netNN:<friendly name>"
        return [d[0].split(":", 2)[2] for d in devices]

    def test_at_most_eight(self):
        listed = self.listed()
        self.assertEqual(len(listed), 8, listed)
        self.assertEqual(len(set(listed)), 8, listed)
        self.assertTrue(set(listed) <= set(NAMES), listed)

    def test_registered_scanners_do_not_count(self):
        # Two of the ten are registered: the file gives them (with their
        # registered names), mDNS the other eight.
        h.write_file(h.NETDEV, "".join(
            'DEVICE=Desk-%d , "ABC-1000" , 0xf0a5:0x1001 , IP-ADDRESS=%s \n' % (i, ADDRESSES[i])
            for i in (3, 7)))
        listed = self.listed()
        self.assertEqual(listed[:2], ["Desk-3", "Desk-7"])
        self.assertEqual(sorted(listed[2:]), sorted(n for i, n in enumerate(NAMES) if i not in (3, 7)))


if __name__ == "__main__":
    unittest.main()
