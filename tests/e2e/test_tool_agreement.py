# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""What orvanescan3config registers is what the backend scans: the tool
refuses what the backend could not use, lists and pings exactly the entries
the backend reads (with the same addresses), the backend's log says why
every registered scanner left out is left out, and registering another
scanner renames none of those registered before it, in any naming scheme.
The tool runs in a network namespace of its own (unshare -n) with a fake
ping; the backend is asked through scanimage -L."""
import os
import re
import subprocess
import unittest

import harness
from tooltest import WARNING, ToolCase, entry, without_warnings

CATALOGUE = ['0x1234,1,1,"ABC 100",1,1', '0x1235,1,1,"DEF 5",1,1']


class Agreement(ToolCase):
    def setUp(self):
        super().setUp()
        harness.write_plain_model_file("abc.ini", CATALOGUE)
        os.symlink(os.path.relpath(harness.NETDEV, harness.TOOL_DIR), harness.TOOL_NETDEV)
        harness.write_file(harness.NETDEV, "")

    def run_tool(self, *args):
        p = subprocess.run(["unshare", "-n", harness.TOOL] + list(args), env=self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def backend(self, settings=None):
        """(SANE name, friendly name, model) of each scanner scanimage -L
        lists, and the backend's log."""
        harness.write_settings(settings or {})
        p = harness.scanimage(["-f", "%d|%m|%t%n"], extra_env={"zkscan5_debuglog": "1"})
        self.assertEqual(p.returncode, 0, p.stderr)
        listed = [tuple(l.split("|")) for l in p.stdout.decode().splitlines() if l]
        return listed, p.stderr.decode()

    def pinged(self):
        """The addresses the tool's -p pinged, in order."""
        status, out, _ = self.run_tool("-p")
        self.assertEqual(status, 0)
        return re.findall(r"^ping (\S+) -w 10$", out, re.M)

    def test_refused_registrations(self):
        before = entry("keep", '"ABC 100"', "Unknown", "127.0.0.10")
        harness.write_file(harness.NETDEV, before)
        rows = [
            # models outside the backend's model characters, or none
            (["name=b2", "model=ABC&1", "ip=127.0.0.12"], "Invalid model name\n"),
            (["name=b2", "model=A=B", "ip=127.0.0.12"], "Invalid model name\n"),
            (["name=b2", "model=B\u00fcro", "ip=127.0.0.12"], "Invalid model name\n"),
            (["name=b2", "model=A[1]", "ip=127.0.0.12"], "Invalid model name\n"),
            (["name=b2", "model=", "ip=127.0.0.12"], "Invalid model name\n"),
            (["name=b2", "model=A\x01B", "ip=127.0.0.12"], "Invalid model name\n"),
            (["name=lab", "model=DEVICE=office x", "ip=127.0.0.12"], "Invalid model name\n"),
            # no name, and a model with a blank: the backend would take its first word
            (["model=ABC 100", "ip=127.0.0.15"],
             "Invalid name: a model with blanks (ABC 100) needs a name= of its own\n"),
            # a name that would make "net00:NAME" too long to open
            (["name=" + "n" * 58, "model=ABC 100", "ip=127.0.0.12"],
             "Invalid name (%s): at most 57 characters\n" % ("n" * 58)),
            (["name=" + "n" * 63, "model=ABC 100", "ip=127.0.0.12"],
             "Invalid name (%s): at most 57 characters\n" % ("n" * 63)),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                self.assertEqual(self.run_tool("-a", *args), (1, message, ""))
                with open(harness.NETDEV) as f:
                    self.assertEqual(f.read(), before)

    def test_what_the_tool_lists_and_pings_the_backend_offers(self):
        # hand-edited lines the backend cannot use: the tool shows and pings none of them
        harness.write_file(harness.NETDEV, "".join([
            'DEVICE=b2 , "ABC&1" , Unknown , IP-ADDRESS=127.0.0.20 \n',
            'DEVICE=b3 , ABC 100 , Unknown , IP-ADDRESS=127.0.0.21 \n',
            'DEVICE=b4 , "ABC 100" , Unknown , NODENAME=' + "h" * 32 + ' \n',
            'DEVICE="ABC 100" , "ABC 100" , Unknown , IP-ADDRESS=127.0.0.22 \n',
        ]))
        self.assertEqual(self.run_tool("-a", "name=v6", "model=ABC 100", "nodename=2001:db8::7")[0], 0)
        self.assertEqual(self.run_tool("-a", "name=office", "model=ABC 100", "ip=127.0.0.15")[0], 0)
        listed, log = self.backend()
        self.assertEqual(listed, [("pelora1:net1;dev1", "office", "ABC 100"), ("pelora1:net1;dev0", "v6", "ABC 100")])
        # the tool pings the same scanners at the same addresses (last first), and
        # the backend's log names each entry it left out and why
        self.assertEqual(self.pinged(), ["2001:db8::7", "127.0.0.15"])
        unreadable = "skipped: model not in double quotes or not of the model characters"
        # (a name in quotes with a blank: "ABC to both programs, the rest unreadable)
        for line in ("netdevice entry b2 " + unreadable, "netdevice entry b3 " + unreadable,
                     "netdevice entry ABC " + unreadable,
                     "netdevice entry b4 skipped: address %s longer than 31 characters" % ("h" * 32)):
            self.assertIn(line, log)

    def test_left_out_scanners_are_logged(self):
        # the tool's catalogue is the backend's, as installed
        self.write_catalogue(CATALOGUE)
        for i in range(16):
            self.assertEqual(self.run_tool("-a", "name=s%d" % i, "model=ABC 100", "ip=127.0.1.%d" % i), (0, "", ""))
        # the tool says, exit status 0, what the backend will leave out, and why
        self.assertEqual(self.run_tool("-a", "name=stranger", "model=XYZ", "ip=127.0.0.30"), (0, "", "".join([
            WARNING + 'model "XYZ" is not in the model catalogue: the backend offers no scanner of a model that '
            "its catalogue lacks\n"])))
        self.assertEqual(self.run_tool("-a", "name=first", "model=ABC 100", "ip=127.0.0.31")[2],
                         WARNING + "17 scanners of the catalogue's models are registered, the backend offers at "
                         "most 16 (fewer with USB scanners connected): the oldest are left out: s0\n")
        self.assertEqual(self.run_tool("-a", "name=second", "model=DEF 5", "ip=127.0.0.31")[2], "".join([
            WARNING + "address 127.0.0.31 is already registered as first: the backend offers one scanner of an "
            "address, the newest entry second, and leaves out first\n",
            WARNING + "17 scanners of the catalogue's models are registered, the backend offers at most 16 (fewer with "
            "USB scanners connected): the oldest are left out: s0\n"]))
        listed, log = self.backend()
        self.assertEqual([l[1] for l in listed], ["second"] + ["s%d" % i for i in range(15, 0, -1)])
        for line in ("netdevice entry first at 127.0.0.31 skipped: address already listed under another name",
                     'netdevice entry stranger (model "XYZ") skipped: model not in the model catalogue',
                     "netdevice entry s0 at 127.0.1.0 skipped: list of 16 scanners full"):
            self.assertIn(line, log)

    def test_names_stay_put_when_scanners_are_registered(self):
        for scheme in ("0", "1", "2"):
            with self.subTest(name_type=scheme):
                harness.write_file(harness.NETDEV, "")
                names = {}  # friendly name: SANE name, as first listed
                for i in range(5):
                    name = "scanner%d" % i
                    status, out, err = self.run_tool("-a", "name=" + name, "model=ABC 100", "ip=127.0.0.%d" % (40 + i))
                    self.assertEqual((status, out, without_warnings(err)), (0, "", ""))
                    listed, _ = self.backend({"name_type": scheme})
                    sane_names = [sane for sane, _, _ in listed]
                    if scheme == "1":
                        # the texts hold no friendly name: newest first, each keeps its number
                        self.assertEqual(sane_names, ["pelora1:net1:%d" % n for n in range(i, -1, -1)])
                        continue
                    by_name = {(friendly if scheme == "0" else sane.split(":", 2)[2]): sane
                               for sane, friendly, _ in listed}
                    self.assertEqual(len(by_name), i + 1)
                    for earlier, sane in names.items():
                        self.assertEqual(by_name[earlier], sane, (i, listed))
                    names[name] = by_name[name]
                if scheme == "0":
                    self.assertEqual(names, {"scanner%d" % i: "pelora1:net1;dev%d" % i for i in range(5)})
                if scheme == "2":
                    self.assertEqual(names, {"scanner%d" % i: "pelora1:net%02d:scanner%d" % (i, i) for i in range(5)})
                # removing the newest renames none; removing an older one renames those after it
                self.assertEqual(self.run_tool("-r", "scanner4")[0], 0)
                listed, _ = self.backend({"name_type": scheme})
                self.assertEqual(sorted(sane for sane, _, _ in listed)[-1],
                                 {"0": "pelora1:net1;dev3", "1": "pelora1:net1:3", "2": "pelora1:net03:scanner3"}[scheme])
                self.assertEqual(self.run_tool("-r", "scanner0")[0], 0)
                listed, _ = self.backend({"name_type": scheme})
                self.assertEqual(sorted(sane for sane, _, _ in listed)[-1],
                                 {"0": "pelora1:net1;dev2", "1": "pelora1:net1:2", "2": "pelora1:net02:scanner3"}[scheme])


if __name__ == "__main__":
    unittest.main()
