"""scanimage -L through the dll meta-backend lists the maker's USB scanners
(emulated by umockdev) and the scanners of the network device file, under
the SANE names and texts of each naming scheme."""
import glob
import os
import shutil
import unittest

import harness
import usbbed

from discovery_expect import (NETDEV, NET_LISTED, USB_DEVICES, USB_LISTED, VID, net_line,
                              usb_line, usb_lines_match)


@unittest.skipUnless(usbbed.available(), "umockdev or the usbbed helper is not built")
class DeviceNames(unittest.TestCase):
    def setUp(self):
        harness.reset_root()
        for f in glob.glob(os.path.join(harness.SOURCE, "models", "*.ini")):
            shutil.copy(f, harness.MODEL_DIR)
        harness.write_file(harness.NETDEV, NETDEV)

    def listing(self, settings, devices=USB_DEVICES):
        harness.write_settings(settings)
        status, lines, err = usbbed.scanimage_list(devices)
        self.assertEqual(status, 0, err)
        return lines

    def check_scheme(self, scheme, lines):
        usb, net = lines[:len(USB_LISTED)], lines[len(USB_LISTED):]
        self.assertTrue(usb_lines_match(scheme, usb, USB_LISTED), lines)
        self.assertEqual(net, [net_line(scheme, i, *n) for i, n in enumerate(NET_LISTED)])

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
                stranger = "device `pelora1:net1:2' is a Pelora *QQ 1 NET scanner"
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

    def test_nothing_anywhere(self):
        os.unlink(harness.NETDEV)
        self.assertEqual(self.listing({}, []), [])

    def test_unreadable_configuration_keeps_the_network_scanners(self):
        devices = [(1, "2", VID, 0x1234, "Pelora", "noconfig")]
        lines = self.listing({}, devices)
        self.assertEqual(lines, [net_line(0, i, *n) for i, n in enumerate(NET_LISTED)])


if __name__ == "__main__":
    unittest.main()
