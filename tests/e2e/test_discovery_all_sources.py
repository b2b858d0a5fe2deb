# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""All three sources together: `scanimage -L` through the dll meta-backend,
run in the client namespace of the mDNS rig beside emulated USB scanners,
with a network device file and announced mDNS services, lists exactly the
USB scanners, then the registered ones in file order, then the mDNS finds,
under the names and texts of each naming scheme."""
import os
import unittest

import harness
import mdns_rig
import usbbed
from discovery_expect import install_catalogue_and_netdev, NET_LISTED, USB_DEVICES, USB_LISTED, net_line, usb_lines_match

SERVICES = [
    # name, TXT items, address
    ("Office One", ["mfg=Pelora", "mdl=Pelora ABC-1000 series"], "192.0.2.21"),
    # the address of the registered office-1: listed once, as registered
    ("Front Desk", ["mfg=Pelora", "mdl=Pelora NX-4100 series"], "192.0.2.10"),
    ("Not Ours", ["mfg=Orvane", "mdl=ABC-1000"], "192.0.2.22"),
    ("Unknown Model", ["mfg=Pelora", "mdl=Pelora QQ-7"], "192.0.2.23"),
]
MDNS_LISTED = [("Office One", "ABC-1000")]


@unittest.skipUnless(usbbed.available(), "umockdev or the usbbed helper is not built")
class AllSources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = mdns_rig.start_for_class(cls, SERVICES, "all")

    def setUp(self):
        install_catalogue_and_netdev()

    def listing(self, settings):
        harness.write_settings(settings)
        env = harness.sane_env({"TMPDIR": harness.BUILD})
        spec = os.path.join(harness.BUILD, "usbbed-all-sources.txt")
        harness.write_file(spec, usbbed.device_lines(USB_DEVICES))
        try:
            r = self.rig.run_client([usbbed.WRAPPER, usbbed.USBBED, spec, "--", "scanimage", "-L"], env=env)
        finally:
            os.unlink(spec)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [l for l in r.stdout.splitlines() if l.startswith("device `")]

    def test_each_naming_scheme(self):
        # mDNS finds are numbered after the file's four entries
        network = NET_LISTED + [(4 + i,) + m for i, m in enumerate(MDNS_LISTED)]
        for scheme in (0, 1, 2):
            with self.subTest(name_type=scheme):
                lines = self.listing({"Browse": "1", "name_type": str(scheme)})
                usb, net = lines[:len(USB_LISTED)], lines[len(USB_LISTED):]
                self.assertTrue(usb_lines_match(scheme, usb, USB_LISTED), lines)
                self.assertEqual(net, [net_line(scheme, *n) for n in network])

    def test_browse_off(self):
        lines = self.listing({"Browse": "0", "name_type": "1"})
        self.assertEqual(lines[len(USB_LISTED):], [net_line(1, *n) for n in NET_LISTED])


if __name__ == "__main__":
    unittest.main()
