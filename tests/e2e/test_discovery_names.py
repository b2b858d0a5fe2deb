# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""scanimage -L through the dll meta-backend lists the maker's USB scanners
(emulated by umockdev) and the scanners of the network device file, under
the SANE names and texts of each naming scheme."""
import os
import unittest

import harness
import qxsim
import usbbed

from discovery_expect import (install_catalogue_and_netdev, NET_LISTED, USB_DEVICES, USB_LISTED, VID, net_line,
                              usb_line, usb_lines_match)


@unittest.skipUnless(usbbed.available(), "umockdev or the usbbed helper is not built")
class DeviceNames(unittest.TestCase):
    def setUp(self):
        install_catalogue_and_netdev()

    def listing(self, settings, devices=USB_DEVICES):
        harness.write_settings(settings)
        status, lines, err = usbbed.scanimage_list(devices)
        self.assertEqual(status, 0, err)
        return lines

    def check_scheme(self, scheme, lines):
        usb, net = lines[:len(USB_LISTED)], lines[len(USB_LISTED):]
        self.assertTrue(usb_lines_match(scheme, usb, USB_LISTED), lines)
        self.assertEqual(net, [net_line(scheme, *n) for n in NET_LISTED])

    def test_each_naming_scheme(self):
        for scheme, value in ((0, None), (1, "1"), (2, "2"), (0, "7")):
            with self.subTest(name_type=value):
                settings = {"Other": "0"}
                if value is not None:
                    settings["name_type"] = value
                self.check_scheme(scheme, self.listing(settings))

    def test_other_models_through_the_wildcard(self):
        harness.write_plain_model_file("zz-other.ini", ['0x0,1,1,"*",0,0'])
        for other, listed in (("0", False), ("2", False), ("1", True)):
            with self.subTest(Other=other):
                lines = self.listing({"Other": other, "name_type": "1"})
                unknown = "device `pelora1:bus1:8' is a Pelora *Unknown(0x7777) USB scanner"
                stranger = "device `pelora1:net1:0' is a Pelora *QQ 1 NET scanner"
                self.assertEqual(unknown in lines, listed, lines)
                self.assertEqual(stranger in lines, listed, lines)
                self.assertEqual(len(lines), 5 + (2 if listed else 0), lines)

    def test_eighteen_usb_scanners_leave_no_room(self):
        devices = [(1, str(p), VID, 0x1234, "Pelora") for p in range(1, 19)]
        lines = self.listing({"name_type": "1"}, devices)
        self.assertEqual(len(lines), 16, lines)
        self.assertTrue(all(l.endswith("Pelora ABC100 USB scanner") for l in lines), lines)
        ports = {int(l.split("'")[0].rsplit(":", 1)[1]) for l in lines}
        self.assertEqual(len(ports), 16)

    def test_scanners_behind_hubs_get_names_of_their_own(self):
        # 1-1.2 and 1-3.2: port 2 of two hubs. Each is named by its whole
        # port path, the same at every start; 1-4 keeps its scheme name.
        os.unlink(harness.NETDEV)
        devices = [(1, "1.2", VID, 0x1234, "Pelora"), (1, "3.2", VID, 0x1250, "Pelora"),
                   (1, "4", VID, 0x1234, "Pelora")]
        for value, names in ((None, ["bus1;dev1.2", "bus1;dev3.2", "bus1;dev4"]),
                             ("1", ["bus1:1.2", "bus1:3.2", "bus1:4"])):
            with self.subTest(name_type=value):
                settings = {"name_type": value} if value else {}
                for _ in range(2):
                    listed = sorted(l.split("'")[0][len("device `pelora1:"):]
                                    for l in self.listing(settings, devices))
                    self.assertEqual(listed, names)
                for name, product in zip(names, ("0x1234", "0x1250", "0x1234")):
                    env = harness.sane_env()
                    r = usbbed.run_with_devices(devices, ["scanimage", "-d", "pelora1:" + name, "-A"], env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    selected = qxsim.trace_ops(env["QXSIM_TRACE"], "SelectDevice")
                    self.assertEqual([s[1]["usb_product_id"] for s in selected], [product], name)

    def test_nothing_anywhere(self):
        os.unlink(harness.NETDEV)
        self.assertEqual(self.listing({}, []), [])

    def test_unreadable_configuration_keeps_the_network_scanners(self):
        devices = [(1, "2", VID, 0x1234, "Pelora", "noconfig")]
        lines = self.listing({}, devices)
        self.assertEqual(lines, [net_line(0, *n) for n in NET_LISTED])


if __name__ == "__main__":
    unittest.main()
