# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""What scanimage -L lists for the discovery tests' devices: the emulated
USB devices, the network device file, and the texts of each naming scheme."""
import itertools

import harness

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
# (number, friendly name, model) of the network scanners listed, in file
# order; numbers count the file's entries from the oldest (the last line).
NET_LISTED = [(3, "office-1", "NX-4000"), (2, "lab", "ABC-1000")]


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


def usb_lines_match(scheme, lines, listed):
    """True when `lines` are the USB scanners `listed` ((bus, port, vendor,
    name) each) in some order: USB scanners come in the order libusb lists
    them, which is libusb's own, and scheme 2 numbers them in that order."""
    return any(list(lines) == [usb_line(scheme, i, *u) for i, u in enumerate(order)]
               for order in itertools.permutations(listed))


def install_catalogue_and_netdev():
    """A fresh root with the project's model catalogue and the discovery
    tests' network device file."""
    harness.reset_root()
    harness.install_models()
    harness.write_file(harness.NETDEV, NETDEV)
