"""scanimage -L through the dll meta-backend lists the maker's USB scanners
(emulated by umockdev) and the scanners of the network device file, under
the SANE names and texts of each naming scheme."""
import glob
import itertools
import os
import shutil
import unittest

import harness
import usbbed

VID = 0xF0A5
USB_DEVICES = [
    (1, "3", VID, 0x1234, "Pelora"),               # ABC100
    (1, "4", VID, 0x1234, "Pelora"),               # ABC100 again, another port
    (2, "1.5", VID, 0x1250, "!"),                  # XY12, manufacturer unreadable
    (1, "6", 0x04B8, 0x1234, "Other Maker"),       # another vendor
    (1, "7", VID, 0x1235, "Pelora", "nonode"),     # cannot be opened
    (1, "8", VID, 0x7777, "Pelora"),               # unknown product
]
# (bus, port, manufacturer, catalogue name) of the USB scanners listed.
USB_LISTED = [(1, 3, "Pelora", "ABC100"), (1, 4, "Pelora", "ABC100"), (2, 5, "pelora", "XY12")]
NETDEV = (
    "log=/tmp/zk_sane.log , 1 , w\n"
    "DEVICE=office-1 , \"NX-4000\" , 0xf0a5:0x1400 , IP-ADDRESS=192.0.2.10 \n"
    "DEVICE=lab,\"ABC-1000\",0xf0a5:0x1240,NODENAME=scanner-lab\n"
    "DEVICE=dup , \"NX-4100\" , 0xf0a5:0x1401 , IP-ADDRESS=192.0.2.10 \n"
    "DEVICE=stranger , \"QQ 1\" , Unknown , IP-ADDRESS=192.0.2.11 \n"
    "\n"
)
# (friendly name, model) of the network scanners listed, in file order.
NET_LISTED = [("office-1", "NX-4000"), ("lab", "ABC-1000")]


def usb_line(scheme, counter, bus, port, vendor, name):
    if scheme == 1:
        return "device `pelora1:bus%d:%d' is a %s %s USB scanner" % (bus, port, vendor, name)
    if scheme == 2:
        return "device `pelora1:usb%02d:%s' is a %s %s USB scanner" % (counter, name, vendor, name)
    return "device `pelora1:bus%d;dev%d' is a %s %s USB scanner" % (bus, port, vendor, name)


def net_line(scheme, counter, name, model):
    if scheme == 1:
        return "device `pelora1:net1:%d' is a Pelora %s NET scanner" % (counter, model)
    if scheme == 2:
        return "device `pelora1:net%02d:%s' is a Pelora %s NET scanner" % (counter, name, model)
    return "device `pelora1:net1;dev%d' is a Pelora %s %s" % (counter, name, model)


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
        # USB scanners come first, in the order libusb lists them; that order
        # is libusb's, so any order of them is accepted, numbered by it.
        expected_usb = [
            sorted(usb_line(scheme, i, *u) for i, u in enumerate(order))
            for order in itertools.permutations(USB_LISTED)
        ]
        self.assertIn(sorted(usb), expected_usb, lines)
        if scheme != 2:
            self.assertEqual(sorted(usb), sorted(usb_line(scheme, 0, *u) for u in USB_LISTED))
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
