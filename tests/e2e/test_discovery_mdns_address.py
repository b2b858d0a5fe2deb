# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""An mDNS service whose only address is an IPv6 address longer than the
scan-core library's address field (31 characters) is never offered under a
cut address, which would name another host: it is left out with a log line.
A service at a short IPv6 address is offered as usual. Runs on the mDNS rig
(avahi daemons in network namespaces of the test's own; skipped without)."""
import unittest

import harness as h
import mdns_rig

LONG_V6 = "2001:db8:1111:2222:3333:4444:5555:6666"  # 38 characters
SERVICES = [
    ("Six Long", ["mfg=Pelora", "mdl=Pelora ABC-1000 series"], LONG_V6),
    ("Six Short", ["mfg=Pelora", "mdl=Pelora ABC-1000 series"], "2001:db8::5"),
]


class LongIpv6Addresses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = mdns_rig.start_for_class(cls, SERVICES, "six")

    def test_long_address_left_out_and_logged(self):
        h.reset_root()
        h.write_settings({"Browse": "1"})
        h.write_plain_model_file("pelora.ini", ['0x1001,1,1,"ABC-1000",0,0'])
        devices, r = mdns_rig.list_devices(self.rig, {"zkscan5_debuglog": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([(d[2], d[3]) for d in devices], [("Six Short", "ABC-1000")])
        self.assertIn("mdns service Six Long at %s skipped: address longer than 31 characters" % LONG_V6, r.stderr)


if __name__ == "__main__":
    unittest.main()
