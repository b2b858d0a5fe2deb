# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""What `scanimage -L` lists from mDNS: the backend browses in the client
namespace of the rig, the fake scanners are announced on the other side.

One set of services is announced for the whole file; the cases vary the
settings file, the model catalogue and the network device file.
"""
import unittest

import harness as h
import mdns_rig

LONG_MODEL = "Pelora " + "L" * 57  # 64 characters

SERVICES = [
    # name, TXT items, address
    ("Office One", ["mfg=Pelora", "mdl=Pelora ABC-1000 series"], "192.0.2.11"),
    ("Office Two", ["MFG=PELORA", "mdl=Pelora_ABC-2000_series"], "192.0.2.12"),
    ("Office Three", ["mdl=ABC-3000", "mfg=pelora"], "192.0.2.13"),
    ("Not Ours", ["mfg=Pelora Inc", "mdl=Pelora ABC-1000"], "192.0.2.14"),
    ("No Maker", ["mdl=Pelora ABC-1000"], "192.0.2.15"),
    ("Wild One", ["mfg=Pelora", "mdl=Pelora XYZ-9 series"], "192.0.2.16"),
    ("Long Model", ["mfg=Pelora", "mdl=" + LONG_MODEL], "192.0.2.17"),
]
CATALOGUE = ['0x1001,1,1,"ABC-1000",0,0', '0x1002,1,1,"ABC-2000",0,0',
             '0x1003,1,1,"ABC-3000",0,0']
WILDCARD = ['0x10ff,1,1,"*",0,0']

# (friendly name, address, model) of the services the catalogue admits.
LISTED = {("Office One", "ABC-1000"), ("Office Two", "ABC-2000"), ("Office Three", "ABC-3000")}
WILD = ("Wild One", "XYZ-9")


class MdnsList(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = mdns_rig.start_for_class(cls, SERVICES, "list")

    def setUp(self):
        h.reset_root()

    def devices(self, settings, catalogue=CATALOGUE, netdev=None):
        h.write_settings(settings)
        h.write_plain_model_file("pelora.ini", catalogue)
        if netdev is not None:
            h.write_file(h.NETDEV, netdev)
        devices, r = mdns_rig.list_devices(self.rig)
        self.assertEqual(r.returncode, 0, r.stderr)
        return devices, r.stderr

    def network_finds(self, devices):
        """(friendly name, model) of every device, checking the default
        scheme's names net1;dev0, net1;dev1, ... (registered scanners count
        from the oldest entry) and the vendor text."""
        self.assertEqual(sorted(d[0] for d in devices),
                         ["pelora1:net1;dev%d" % i for i in range(len(devices))])
        self.assertTrue(all(d[1] == "Pelora" for d in devices), devices)
        return [(d[2], d[3]) for d in devices]

    def test_browse_off_means_no_browse(self):
        for settings in ({"LOG": "1"}, {"LOG": "1", "Browse": "0"}):
            with self.subTest(settings=settings):
                devices, log = self.devices(settings)
                self.assertEqual(devices, [])
                self.assertNotIn("callbackfunc__client_new", log)
                self.assertNotIn("avahi_device_list =", log)

    def test_maker_services_listed_with_stripped_models(self):
        devices, log = self.devices({"LOG": "1", "Browse": "1"})
        finds = self.network_finds(devices)
        self.assertEqual(sorted(finds), sorted(LISTED))
        # The 64-character model is refused when it is registered.
        self.assertIn("register_avahi_device_list: ERROR Invalid model " + LONG_MODEL, log)

    def test_naming_schemes(self):
        for scheme, pattern in (("1", "pelora1:net1:%d"), ("2", "pelora1:net%02d:%s")):
            with self.subTest(name_type=scheme):
                devices, _ = self.devices({"Browse": "1", "name_type": scheme})
                self.assertEqual(len(devices), 3, devices)
                names = {d[0] for d in devices}
                if scheme == "1":
                    self.assertEqual(names, {pattern % i for i in range(3)})
                else:
                    # Numbered in list order, each with its friendly name.
                    friendly = {d[0].split(":", 2)[2] for d in devices}
                    self.assertEqual(friendly, {n for n, _ in LISTED})
                    self.assertEqual(sorted(d[0].split(":")[1] for d in devices),
                                     ["net00", "net01", "net02"])
                self.assertEqual({(d[2], d[3]) for d in devices},
                                 {(m, "NET scanner") for _, m in LISTED})

    def test_wildcard_and_other(self):
        for other, with_wild in (("0", False), ("1", True), ("2", True)):
            with self.subTest(Other=other):
                devices, _ = self.devices({"Browse": "1", "Other": other},
                                          catalogue=CATALOGUE + WILDCARD)
                expected = set(LISTED) | ({WILD} if with_wild else set())
                # Unmarked: no "*" before the model taken through the wildcard.
                self.assertEqual(sorted(self.network_finds(devices)), sorted(expected))

    def test_registered_address_listed_once(self):
        netdev = ('DEVICE=Front-Desk , "ABC-1000" , 0xf0a5:0x1001 , IP-ADDRESS=192.0.2.11 \n'
                  'DEVICE=Back-Room , "ABC-2000" , 0xf0a5:0x1002 , IP-ADDRESS=192.0.2.99 \n')
        devices, _ = self.devices({"Browse": "1"}, netdev=netdev)
        finds = self.network_finds(devices)
        # File entries first, in file order; then the mDNS finds whose
        # addresses are not registered.
        self.assertEqual(finds[:2], [("Front-Desk", "ABC-1000"), ("Back-Room", "ABC-2000")])
        self.assertEqual(sorted(finds[2:]), [("Office Three", "ABC-3000"),
                                             ("Office Two", "ABC-2000")])

    def test_second_browser_beside_the_backend(self):
        browser = self.rig.open_browser([n for n, _, _ in SERVICES])
        self.addCleanup(self.rig.stop_process, browser)
        for _ in range(3):
            devices, _ = self.devices({"Browse": "1"})
            self.assertEqual(sorted(self.network_finds(devices)), sorted(LISTED))


if __name__ == "__main__":
    unittest.main()
