# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""A scanner registered with orvanescan3config is offered by the backend:
the tool's network device file is a symbolic link to the backend's file, as
the installation makes it, and scanimage -L lists what the tool wrote."""
import os
import re
import shutil
import subprocess
import unittest

import harness
from tooltest import in_mount_namespace


def tool(*args):
    p = harness.run([harness.TOOL] + list(args))
    assert p.returncode == 0, p
    return p.stdout.decode()


def listed():
    p = harness.scanimage(["-L"])
    return re.findall(r"^device `([^']*)' is a (.*)$", p.stdout.decode(), re.M)


class RegisteredScannerIsOffered(unittest.TestCase):
    def setUp(self):
        harness.reset_root()
        harness.write_plain_model_file("abc.ini", ['0x1234,1,1,"ABC 100",1,1', '0x2345,1,1,"DEF 5",1,1'])
        harness.write_plain_model_file("abc.ini", ['0xf0a5:0x1234,1,1,"ABC 100",1,1'], harness.TOOL_MODEL_DIR)
        os.symlink(os.path.relpath(harness.NETDEV, harness.TOOL_DIR), harness.TOOL_NETDEV)

    def test_add_list_remove(self):
        self.assertEqual(tool("-a", "name=office", "model=ABC 100", "ip=127.0.0.1"), "")
        self.assertEqual(tool("-a", "name=lab", "model=DEF 5", "nodename=localhost"), "")
        self.assertEqual(tool("-a", "name=other", "model=XYZ", "ip=127.0.0.2"), "")
        self.assertEqual(tool("-LI"), "")
        self.assertTrue(os.path.islink(harness.TOOL_NETDEV))
        with open(harness.NETDEV) as f:
            self.assertEqual(f.read(), "log=/tmp/zk_sane.log , 1 , w\n"
                             'DEVICE=other , "XYZ" , Unknown , IP-ADDRESS=127.0.0.2 \n'
                             'DEVICE=lab , "DEF 5" , Unknown , NODENAME=localhost \n'
                             'DEVICE=office , "ABC 100" , 0xf0a5:0x1234 , IP-ADDRESS=127.0.0.1 \n')
        # the model the catalogue does not know is not offered; the newest comes first
        self.assertEqual([d[1] for d in listed()], ["Pelora lab DEF 5", "Pelora office ABC 100"])
        tool("-r", "office")
        self.assertEqual([d[1] for d in listed()], ["Pelora lab DEF 5"])
        tool("-s:two")
        tool("-r", "lab")
        self.assertEqual(listed(), [])
        tool("-l:two")
        self.assertTrue(os.path.islink(harness.TOOL_NETDEV))
        self.assertEqual([d[1] for d in listed()], ["Pelora lab DEF 5"])


def acl_and_attributes(path):
    acl = subprocess.run(["getfacl", "--omit-header", "--numeric", path], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, check=True).stdout.decode()
    return acl, os.getxattr(path, "user.pelora")


class TheFileStaysOneFile(unittest.TestCase):
    """Whatever makes the backend's file also the tool's, the tool's changes
    reach the backend, and the file keeps its links, mounts and ACL."""

    def setUp(self):
        harness.reset_root()
        harness.write_plain_model_file("abc.ini", ['0x1234,1,1,"ABC 100",1,1'])
        harness.write_file(harness.NETDEV, "# registered by hand\n")

    def add_list_remove(self, check):
        """-a, then -r; after each the backend's list and `check()`."""
        self.assertEqual(tool("-a", "name=office", "model=ABC 100", "ip=127.0.0.1"), "")
        self.assertEqual([d[1] for d in listed()], ["Pelora office ABC 100"])
        check()
        self.assertEqual(tool("-r", "office"), "")
        self.assertEqual(listed(), [])
        check()

    def test_hard_link(self):
        os.link(harness.NETDEV, harness.TOOL_NETDEV)
        ino = os.stat(harness.NETDEV).st_ino

        def check():
            self.assertEqual([os.stat(p).st_ino for p in (harness.NETDEV, harness.TOOL_NETDEV)], [ino, ino])
            self.assertEqual(os.stat(harness.NETDEV).st_nlink, 2)
        self.add_list_remove(check)

    @unittest.skipUnless(shutil.which("setfacl"), "needs setfacl (Debian package acl)")
    def test_acl_and_extended_attributes(self):
        for layout in ("link", "hard link"):
            with self.subTest(layout=layout):
                for p in (harness.TOOL_NETDEV,):
                    if os.path.lexists(p):
                        os.unlink(p)
                if layout == "link":
                    os.symlink(os.path.relpath(harness.NETDEV, harness.TOOL_DIR), harness.TOOL_NETDEV)
                else:
                    os.link(harness.NETDEV, harness.TOOL_NETDEV)
                subprocess.run(["setfacl", "-m", "u:1234:rw,g:2345:r", harness.NETDEV], check=True)
                os.setxattr(harness.NETDEV, "user.pelora", b"kept")
                want = acl_and_attributes(harness.NETDEV)
                self.assertIn("user:1234:rw-", want[0])
                self.add_list_remove(lambda: self.assertEqual(acl_and_attributes(harness.NETDEV), want))

    @unittest.skipUnless(os.geteuid() == 0, "needs root for a mount namespace")
    def test_bind_mount(self):
        got = in_mount_namespace(self, BIND_MOUNT, netdev=harness.NETDEV, tool_netdev=harness.TOOL_NETDEV)
        self.assertEqual(got, {
            "-a": [0, "", True, ["Pelora office ABC 100"]],
            "-r": [0, "", True, []],
        })
        # the mount went with the namespace: the tool's path is its own file again
        with open(harness.TOOL_NETDEV) as f:
            self.assertEqual(f.read(), "")


# Runs in a mount namespace of its own: the backend's file is bind-mounted
# over the tool's path, and every change must go through the mount.
BIND_MOUNT = """
import os, re, subprocess
import harness, tooltest
open(ARGS["tool_netdev"], "w").close()
subprocess.run(["mount", "--bind", ARGS["netdev"], ARGS["tool_netdev"]], check=True)

def mounted():
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == ARGS["tool_netdev"] for line in f)

results = {}
for args in (["-a", "name=office", "model=ABC 100", "ip=127.0.0.1"], ["-r", "office"]):
    p = harness.run([harness.TOOL] + args)
    scan = harness.scanimage(["-L"]).stdout.decode()
    results[args[0]] = [p.returncode, tooltest.without_warnings(p.stderr.decode()), mounted(),
                                   re.findall(r"^device `[^']*' is a (.*)$", scan, re.M)]
print(json.dumps(results))
"""


class EntriesWithoutAddress(unittest.TestCase):
    def test_not_listed(self):
        harness.reset_root()
        harness.write_plain_model_file("abc.ini", ['0x1234,1,1,"ABC 100",1,1'])
        harness.write_file(harness.NETDEV, "".join([
            'DEVICE=blank , "ABC 100" , Unknown , NODENAME= \n',
            'DEVICE=quotes , "ABC 100" , Unknown , IP-ADDRESS="" \n',
            'DEVICE=office , "ABC 100" , Unknown , IP-ADDRESS=127.0.0.1 \n',
        ]))
        p = harness.scanimage(["-L"], extra_env={"zkscan5_debuglog": "1"})
        self.assertEqual(re.findall(r"^device `[^']*' is a (.*)$", p.stdout.decode(), re.M),
                         ["Pelora office ABC 100"])
        log = p.stderr.decode()
        for name in ("blank", "quotes"):
            self.assertRegex(log, r"enumdev\(\d+\):netdevice entry %s has no address: skipped" % name)


if __name__ == "__main__":
    unittest.main()
