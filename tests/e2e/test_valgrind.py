# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""valgrind memcheck of scanimage with the backend loaded through the SANE
dll meta-backend: a duplex feeder batch, and `scanimage -L` with an emulated
USB scanner, a registered network scanner and an mDNS announcement.

The run fails on any invalid access or use of uninitialised memory that is
not suppressed (tests/valgrind/pelora.supp explains each entry), and on any
definitely lost block allocated by the backend or the scan-core library.
"""
import os
import shutil
import tempfile
import unittest
import xml.etree.ElementTree as ET

import harness
import qxsim

HERE = os.path.dirname(os.path.abspath(__file__))
SUPP = os.path.join(HERE, "..", "valgrind", "pelora.supp")
USB_DEVICE = os.path.join(HERE, "..", "valgrind", "usb-abc100.umockdev")
OURS = ("libsane-pelora1", "libQxScanCoreApi")
NET_DEVICE = "pelora1:net1;dev0"


def valgrind_args(xml_file):
    return ["valgrind", "--tool=memcheck", "--xml=yes", "--xml-file=" + xml_file,
            "--leak-check=full", "--show-leak-kinds=definite",
            "--errors-for-leak-kinds=definite", "--track-origins=yes",
            "--child-silent-after-fork=yes", "--suppressions=" + SUPP]


def frames(error):
    out = []
    for stack in error.findall("stack"):
        for f in stack.findall("frame"):
            out.append(" ".join((f.findtext("obj") or "", f.findtext("fn") or "",
                                 f.findtext("file") or "", f.findtext("line") or "")))
    return out


def problems(xml_file):
    """Unsuppressed memory errors, and definite leaks of our libraries."""
    found = []
    root = ET.parse(xml_file).getroot()
    for error in root.findall("error"):
        kind = error.findtext("kind") or ""
        where = frames(error)
        text = (error.findtext("what") or error.findtext("xwhat/text") or kind)
        if kind.startswith("Leak_"):
            if kind == "Leak_DefinitelyLost" and any(o in w for w in where for o in OURS):
                found.append(text + "\n  " + "\n  ".join(where))
        else:
            found.append(kind + ": " + text + "\n  " + "\n  ".join(where))
    return found


@unittest.skipUnless(shutil.which("valgrind"), "valgrind is not installed")
@unittest.skipIf(harness.SANITIZE, "valgrind does not run sanitizer builds")
class ValgrindTest(unittest.TestCase):
    def setUp(self):
        harness.reset_root()
        self.tmp = tempfile.mkdtemp(prefix="vg", dir=harness.BUILD)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        for name in os.listdir(os.path.join(harness.SOURCE, "models")):
            if name.endswith(".ini"):
                shutil.copy(os.path.join(harness.SOURCE, "models", name), harness.MODEL_DIR)
        harness.write_file(harness.NETDEV,
                           'DEVICE=office , "ABC100" , Unknown , IP-ADDRESS=127.0.0.1 \n')
        harness.write_settings({"MEMCHK": "2"})
        self.trace = os.path.join(self.tmp, "trace")

    def check(self, result, xml_file):
        err = result.stderr if isinstance(result.stderr, str) else result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 0, err[-3000:])
        found = problems(xml_file)
        self.assertEqual(found, [], "\n\n".join(found))
        self.assertNotIn("Memory leak", err)
        self.assertNotIn("memory leak@", err)
        self.assertEqual(qxsim.trace_errors(self.trace), [])

    def test_duplex_feeder_batch(self):
        xml_file = os.path.join(self.tmp, "batch.xml")
        args = valgrind_args(xml_file) + [
            "scanimage", "-d", NET_DEVICE,
            "--source", "Automatic Document Feeder(left aligned,Duplex)",
            "--resolution", "100", "-x", "60", "-y", "40",
            "--batch=" + os.path.join(self.tmp, "p%d.pnm")]
        r = harness.run(args, env=harness.sane_env(qxsim.env(trace=self.trace)), timeout=600)
        self.check(r, xml_file)
        pages = sorted(n for n in os.listdir(self.tmp) if n.endswith(".pnm"))
        self.assertEqual(len(pages), 6)

    def test_device_list_from_every_source(self):
        import mdns_rig
        rig = mdns_rig.start_or_skip()
        self.addCleanup(rig.stop)
        rig.publish("Pelora ABC100 lobby", ["mfg=Pelora", "mdl=Pelora ABC100 series"])
        harness.write_settings({"MEMCHK": "2", "Browse": "1"})
        xml_file = os.path.join(self.tmp, "list.xml")
        args = ["umockdev-run", "-d", USB_DEVICE, "--"] + valgrind_args(xml_file) + ["scanimage", "-L"]
        r = rig.run_client(args, env=harness.sane_env(qxsim.env(trace=self.trace)), timeout=600)
        out = r.stdout if isinstance(r.stdout, str) else r.stdout.decode()
        self.assertIn("pelora1:bus1;dev3", out)
        self.assertIn(NET_DEVICE, out)
        self.assertIn("pelora1:net1;dev1", out)
        self.check(r, xml_file)


if __name__ == "__main__":
    unittest.main()
