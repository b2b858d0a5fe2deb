# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The options of an open scanner as scanimage shows and sets them through
the SANE dll meta-backend, and the opening of a scanner whose library
refuses a step."""
import os
import re
import unittest

import harness
import options_sane as rig
import qxsim

DEV = "pelora1:" + rig.DEVICE


def listing(args, profile=None, settings=None, trace=None):
    """scanimage -d DEV ARGS -A; (returncode, {option: line}, stderr)."""
    harness.reset_root()
    harness.write_settings(settings or {})
    rig.register_network_scanners("office")
    env = {}
    if profile is not None:
        path = rig.profile_path("scanimage")
        harness.write_profile(path, profile)
        env["QXSIM_PROFILE"] = path
    if trace is not None:
        env["QXSIM_TRACE"] = trace
    r = harness.scanimage(["-d", DEV] + list(args) + ["-A"], env)
    options = {}
    for line in r.stdout.decode().splitlines():
        m = re.match(r"\s+(--?[A-Za-z-]+)", line)
        if m:
            options[m.group(1)] = line.strip()
    return r.returncode, options, r.stderr.decode()


def current(line):
    """The values in square brackets at the end of a listed option."""
    return re.findall(r"\[([^\[\]]*(?:\[[^\]]*\][^\[\]]*)*)\]", line)


class Listing(unittest.TestCase):
    def test_default_device(self):
        rc, opts, err = listing([])
        self.assertEqual(rc, 0, err)
        self.assertEqual(opts["--mode"],
                         "--mode 24bit Color[Fast]|Black & White|True Gray|Gray[Error Diffusion]"
                         " [24bit Color[Fast]]")
        self.assertEqual(opts["--resolution"], "--resolution 100|150|200|300|400|600dpi [100]")
        self.assertEqual(
            opts["--source"],
            "--source FlatBed|Automatic Document Feeder(left aligned)"
            "|Automatic Document Feeder(center aligned)"
            "|Automatic Document Feeder(left aligned,Duplex)"
            "|Automatic Document Feeder(center aligned,Duplex)"
            " [Automatic Document Feeder(left aligned)]")
        self.assertEqual(opts["--brightness"], "--brightness -50..50% (in steps of 1) [inactive]")
        self.assertEqual(opts["--contrast"], "--contrast -50..50% (in steps of 1) [inactive]")
        for name in ("--MultifeedDetection", "--AutoDocumentSize", "--AutoDeskew", "--SkipBlankPage"):
            self.assertEqual(opts[name], name + "[=(yes|no)] [no] [advanced]")
        self.assertEqual(opts["--SkipBlankPageSensitivity"],
                         "--SkipBlankPageSensitivity 0..100% (in steps of 1) [50] [advanced]")
        # maxima and defaults on the range's step: 215.9 mm is 215.88
        self.assertTrue(opts["-l"].startswith("-l 0..215.88mm (in steps of 0.0999908) [0]"), opts["-l"])
        self.assertTrue(opts["-t"].startswith("-t 0..355.567mm"), opts["-t"])
        self.assertIn("215.88", opts["-x"])

    def test_help_shows_the_same_options(self):
        harness.reset_root()
        rig.register_network_scanners("office")
        r = harness.scanimage(["--help", "-d", DEV])
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Options specific to device `%s':" % DEV, out)
        self.assertIn("Selects the scan source (such as a document-feeder).", out)
        self.assertIn("--AutoDeskew[=(yes|no)] [no] [advanced]", out)

    def test_front_end_settings(self):
        rc, opts, err = listing(["--mode", "True Gray", "--resolution", "300", "--source",
                                 "Automatic Document Feeder(left aligned)",
                                 "-l", "10", "-t", "20", "-x", "100", "-y", "150"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(current(opts["--mode"])[-1], "True Gray")
        self.assertEqual(current(opts["--resolution"])[-1], "300")
        self.assertEqual(current(opts["--source"])[-1], "Automatic Document Feeder(left aligned)")
        self.assertEqual(current(opts["-l"])[-1], "9.99908")
        self.assertEqual(current(opts["-t"])[-1], "19.9982")
        self.assertEqual(current(opts["-x"])[-1], "99.9908")
        self.assertEqual(current(opts["-y"])[-1], "149.986")

    def test_spellings_that_the_string_lists_accept(self):
        cases = [("true gray", "True Gray"), ("Gray", "Gray[Error Diffusion]"),
                 ("black", "Black & White"), ("24BIT COLOR[FAST]", "24bit Color[Fast]")]
        for given, stored in cases:
            with self.subTest(given=given):
                rc, opts, err = listing(["--mode", given])
                self.assertEqual(rc, 0, err)
                self.assertEqual(current(opts["--mode"])[-1], stored)
        rc, opts, err = listing(["--mode", "24bit"])  # begins two labels... of which one is offered
        self.assertEqual(rc, 0, err)
        self.assertEqual(current(opts["--mode"])[-1], "24bit Color[Fast]")

    def test_coinciding_edges_and_the_log_of_sets(self):
        rc, opts, err = listing(["--resolution", "300", "-l", "20", "-x", "0"], settings={"LOG": 1})
        self.assertEqual(rc, 0, err)
        self.assertEqual(current(opts["-l"])[-1], "0")
        self.assertEqual(current(opts["-x"])[-1], "10")  # br-x 10 mm, shown as the width
        self.assertRegex(err, r"DETECT ERROR @option\(\d+\)")
        self.assertIn("PUT:optResolution        val=300", err)
        self.assertIn("GET:optMode              val=24bit Color[Fast]", err)

    def test_refused_values(self):
        # The dll meta-backend's own constraint routine would round 250 to
        # the nearest entry; the backend binds its own, which refuses it.
        for args, option in ((["--resolution", "250"], "--resolution"),
                             (["--mode", "Color"], "--mode"),
                             (["--source", "Card"], "--source")):
            with self.subTest(args=args):
                rc, _, err = listing(args)
                self.assertNotEqual(rc, 0)
                self.assertIn("setting of option %s failed (Invalid argument)" % option, err)

    def test_card_slot_abbreviation(self):
        both = {"src_card": 1}
        rc, _, err = listing(["--source", "Card"], profile=both)
        self.assertNotEqual(rc, 0)
        self.assertIn("setting of option --source failed (Invalid argument)", err)
        rc, opts, err = listing(["--source", "card slot(d"], profile=both)
        self.assertEqual(rc, 0, err)
        self.assertEqual(current(opts["--source"])[-1], "Card Slot(Duplex)")
        rc, opts, err = listing(["--source", "Card"], profile={"src_card": 1, "src_duplex": 0})
        self.assertEqual(rc, 0, err)
        self.assertEqual(current(opts["--source"])[-1], "Card Slot")

    def test_couplings_show_in_the_listing(self):
        rc, opts, err = listing(["--AutoDeskew=yes"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(current(opts["--AutoDeskew"])[1], "yes")
        self.assertEqual(current(opts["--AutoDocumentSize"])[1], "yes")
        rc, opts, err = listing(["--AutoDeskew=yes", "--SkipBlankPage=yes", "--AutoDocumentSize=no"])
        self.assertEqual(rc, 0, err)
        for name in ("--AutoDeskew", "--SkipBlankPage", "--AutoDocumentSize"):
            self.assertEqual(current(opts[name])[1], "no", name)
        # Without size detection the switches are independent.
        rc, opts, err = listing(["--AutoDeskew=yes"], profile={"paper_sizes": "1 2 3"})
        self.assertEqual(rc, 0, err)
        self.assertEqual(current(opts["--AutoDeskew"])[1], "yes")
        self.assertIn("inactive", opts["--AutoDocumentSize"])

    def test_devices_of_other_capabilities(self):
        rc, opts, err = listing([], profile={
            "mode_bw": 0, "mode_gray_diffusion": 0, "mode_true_gray": 0, "mode_color24": 0,
            "resolutions": "150 300 250", "src_feeder": 0, "src_duplex": 0,
            "size_flatbed": "21590 35560", "blank_level_cap": 1})
        self.assertEqual(rc, 0, err)
        self.assertEqual(opts["--mode"], "--mode {no_stringlist} [Black & White]")
        self.assertEqual(opts["--resolution"], "--resolution 150|300dpi [150]")
        self.assertEqual(opts["--source"], "--source FlatBed [FlatBed]")
        self.assertTrue(opts["-x"].startswith("-x 0..215.88mm"), opts["-x"])
        self.assertTrue(opts["-y"].startswith("-y 0..355.567mm"), opts["-y"])
        self.assertIn("[no] [advanced]", opts["--SkipBlankPage"])
        self.assertIn("[inactive]", opts["--SkipBlankPageSensitivity"])


# Device shapes for the defaults check: the built-in device, a flatbed
# only, a feeder only with odd sizes, sizes in thousandths of an inch, an A3
# flatbed, resolutions without 100 dpi.
PROFILES = [
    {},
    {"src_feeder": 0, "src_duplex": 0},
    {"src_flatbed": 0, "size_feeder": "21599 35561", "size_duplex": "21599 35561"},
    {"size_unit": 0, "size_flatbed": "8500 11690", "size_feeder": "8500 14000", "size_duplex": "8500 14000"},
    {"size_flatbed": "29700 42000"},
    {"resolutions": "150 300 600"},
]


def legal_default(line):
    """Whether the default that scanimage -A shows for an option is a value
    of its own constraint (a range on its step, or a list entry)."""
    m = re.match(r"\S+ (-?[\d.]+)\.\.(-?[\d.]+)\S*(?: \(in steps of ([\d.]+)\))? \[(-?[\d.]+)\]", line)
    if m:
        low, high, step, value = (float(g) if g else None for g in m.groups())
        if not low <= value <= high:
            return False
        # scanimage prints six significant digits
        return step is None or abs((value - low) / step - round((value - low) / step)) < 0.01
    m = re.match(r"\S+ (.*) \[(.*)\]$", line)
    if not m or m.group(2) == "inactive" or "|" not in m.group(1) and "{" in m.group(1):
        return True
    choices = m.group(1)
    for unit in ("dpi", "mm", "%"):
        if choices.endswith(unit):
            choices = choices[:-len(unit)]
    return m.group(2) in choices.split("|") or m.group(1) == "[=(yes|no)]" or choices == m.group(2)


class Defaults(unittest.TestCase):
    def test_every_default_is_a_legal_value(self):
        for profile in PROFILES:
            with self.subTest(profile=profile):
                rc, opts, err = listing([], profile=profile)
                self.assertEqual(rc, 0, err)
                for name, line in opts.items():
                    if "[=(yes|no)]" in line:
                        continue
                    self.assertTrue(legal_default(line), line)

    def test_a_default_scan_rounds_nothing(self):
        harness.reset_root()
        harness.write_settings({})
        rig.register_network_scanners("office")
        r = harness.scanimage(["-d", DEV, "--format=pnm", "-o", os.path.join(harness.ROOT_TMP, "default.pnm")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(b"rounded value", r.stderr)


class OpenFailures(unittest.TestCase):
    """Each refused step of the opening: INVAL, the library's calls in their
    order up to the refused one, and no memory left allocated."""

    ORDER = ["SelectDevice", "CheckConnection", "GetSelectedDevInfo", "QueryDeviceCapabilities"]

    def open_with(self, profile):
        trace = os.path.join(harness.ROOT_TMP, "trace-open.txt")
        harness.reset_root()
        harness.write_settings({"MEMCHK": 2, "LOG": 1})
        rig.register_network_scanners("office")
        path = rig.profile_path("open")
        harness.write_profile(path, profile)
        r = harness.scanimage(["-d", DEV, "-A"], {"QXSIM_PROFILE": path, "QXSIM_TRACE": trace})
        ops = [op for op, _ in qxsim.trace_ops(trace) if op in self.ORDER]
        return r, ops, r.stderr.decode(errors="replace"), trace

    def assert_nothing_left(self, err):
        self.assertNotIn("emory leak", err)
        held = set(re.findall(r"MALLOC ptr=([0-9a-f]+)", err))
        freed = set(re.findall(r"FREE ([0-9a-f]+) @", err))
        self.assertTrue(held, "the checked allocator saw no allocation")
        self.assertEqual(held - freed, set())

    def test_each_refused_step(self):
        cases = [
            ({"result_select": 0x70210005}, 1, "qxsdkwrapper_SelectDevice ERROR 70210005 (net1;dev0 at 192.0.2.10)"),
            ({"connection": 0}, 2, "CheckConnection() [0] ERROR"),
            ({"connection": 2}, 2, "CheckConnection() [2] ERROR"),
            ({"result_devinfo": 5}, 3, "qxsdkwrapper_GetSelectedDevInfo ERROR 5"),
            ({"result_capabilities": 0x71000003}, 4, "qxsdkwrapper_QueryDeviceCapabilities ERROR 71000003"),
        ]
        for profile, calls, line in cases:
            with self.subTest(profile=profile):
                r, ops, err, trace = self.open_with(profile)
                self.assertNotEqual(r.returncode, 0)
                # a scanner switched off, unreachable or refusing: an I/O error
                self.assertIn("open of device %s failed: Error during device I/O" % DEV, err)
                self.assertEqual(ops, self.ORDER[:calls])
                self.assertIn(line, err)
                self.assertIn("DETECT ERROR", err)
                self.assert_nothing_left(err)
                self.assertEqual(qxsim.trace_errors(trace), [])

    def test_successful_open_in_the_same_order(self):
        r, ops, err, trace = self.open_with({"connection": 0x101})  # low 8 bits: 1
        self.assertEqual(r.returncode, 0, err)
        self.assertEqual(ops, self.ORDER)
        sel = qxsim.trace_ops(trace, "SelectDevice")[0][1]
        self.assertEqual((sel["connection_type"], sel["connection_kind"]), ("2", "3"))
        self.assertEqual((sel["name"], sel["address"]), ("net1;dev0", "192.0.2.10"))
        for text in ("compare  net1;dev0 net1;dev0", "current scanner   office",
                     "qxsdkwrapper_SelectDevice [net1;dev0] 192.0.2.10",
                     "pDevCapV1->deskew           = 2", "  blankLevel.levelmax = 9",
                     "MODE : default = 24bit Color[Fast]", "InitOptions (My_Scanner *this) end"):
            self.assertIn(text, err)
        self.assert_nothing_left(err)

    def test_name_too_long_to_store_is_listed_but_cannot_be_opened(self):
        harness.reset_root()
        harness.write_settings({"name_type": 2})
        long_name = "n" * 60  # "net00:" and 60 characters: 66
        rig.register_network_scanners("short", long_name)
        listed = harness.scanimage(["-f", "%d%n"]).stdout.decode().split()
        self.assertEqual(sorted(listed), ["pelora1:net00:short", "pelora1:net01:" + long_name])
        r = harness.scanimage(["-d", "pelora1:net01:" + long_name, "-A"])
        self.assertIn("failed: Invalid argument", r.stderr.decode())
        r = harness.scanimage(["-d", "pelora1:net00:short", "-A"])
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_unknown_name(self):
        harness.reset_root()
        harness.write_settings({"LOG": 1})
        rig.register_network_scanners("office")
        r = harness.scanimage(["-d", "pelora1:net1;dev9", "-A"])
        err = r.stderr.decode()
        self.assertIn("compare  net1;dev9 net1;dev0", err)
        self.assertNotIn("qxsdkwrapper_SelectDevice", err)
        self.assertIn("failed: Invalid argument", err)


if __name__ == "__main__":
    unittest.main()
