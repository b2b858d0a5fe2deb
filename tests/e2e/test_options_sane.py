# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Options, scan area and frame parameters through the backend's SANE entry
points (loaded with ctypes), on stand-in devices of several profiles."""
import ctypes
import os
import unittest

import harness
import qxsim
import options_sane as rig
from options_sane import GOOD, INVAL, UNSUPPORTED, fix

rig.reexec_under_sane_env()

BACKEND = rig.Backend()

OPT_COUNT, OPT_GROUP_MODE, OPT_MODE, OPT_RESOLUTION, OPT_SOURCE = 0, 1, 2, 3, 4
OPT_BRIGHTNESS, OPT_CONTRAST, OPT_MULTIFEED, OPT_SIZE, OPT_DESKEW = 5, 6, 7, 8, 9
OPT_BLANK, OPT_BLANK_LEVEL, OPT_GROUP_GEOMETRY = 10, 11, 12
OPT_TLX, OPT_TLY, OPT_BRX, OPT_BRY = 13, 14, 15, 16


def on_grid(w):
    """A scan-area value on the options' step of 6553, rounded down."""
    return w // 6553 * 6553


class Device(unittest.TestCase):
    """One sane_init per test, on the profile the test names."""

    profile = {}
    scanners = ("office",)

    def setUp(self):
        harness.reset_root()
        rig.register_network_scanners(*self.scanners)
        rig.use_profile(self.id().rsplit(".", 1)[-1], self.profile)
        self.assertEqual(BACKEND.init(), GOOD)
        self.handles = []

    def tearDown(self):
        for h in self.handles:
            BACKEND.close(h)
        BACKEND.exit()
        os.environ.pop("QXSIM_PROFILE", None)

    def open(self, name=rig.DEVICE, profile=None):
        if profile is not None:
            # A new profile takes effect at the next sane_init.
            BACKEND.exit()
            rig.use_profile(self.id().rsplit(".", 1)[-1], profile)
            self.assertEqual(BACKEND.init(), GOOD)
        status, h = BACKEND.open(name)
        self.assertEqual(status, GOOD)
        self.handles.append(h)
        return h

    def close(self, h):
        self.handles.remove(h)
        BACKEND.close(h)

    def set_ok(self, h, n, value):
        status, info, stored = BACKEND.set(h, n, value)
        self.assertEqual(status, GOOD, (n, value))
        return info, stored

    def get(self, h, n):
        status, value = BACKEND.get(h, n)
        self.assertEqual(status, GOOD, n)
        return value

    def frame(self, h, mode, dpi, tlx, tly, brx, bry):
        self.set_ok(h, OPT_MODE, mode)
        self.set_ok(h, OPT_RESOLUTION, dpi)
        for n, mm in ((OPT_TLX, tlx), (OPT_TLY, tly), (OPT_BRX, brx), (OPT_BRY, bry)):
            self.set_ok(h, n, fix(mm))
        status, p = BACKEND.parameters(h)
        self.assertEqual(status, GOOD)
        return p


class EntryPoints(Device):
    def test_descriptors_and_actions_of_an_open_handle(self):
        h = self.open()
        self.assertIsNone(BACKEND.descriptor(h, 17))
        self.assertIsNone(BACKEND.descriptor(h, -1))
        self.assertEqual(BACKEND.descriptor(h, 0).title, b"Number of options")
        self.assertEqual(self.get(h, OPT_COUNT), 17)
        w = ctypes.c_int(0)
        for n in (17, -1):
            status, info = BACKEND.control(h, n, 0, ctypes.byref(w))
            self.assertEqual((status, info), (INVAL, 0))
        status, info = BACKEND.control(h, OPT_RESOLUTION, 2, ctypes.byref(w))
        self.assertEqual((status, info), (UNSUPPORTED, 0))
        w.value = 300
        status, info = BACKEND.control(h, OPT_RESOLUTION, 3, ctypes.byref(w))
        self.assertEqual((status, info), (GOOD, 0))
        self.assertEqual(self.get(h, OPT_RESOLUTION), 100)
        self.assertEqual(BACKEND.control(h, OPT_RESOLUTION, 1, None)[0], INVAL)

    def test_groups_and_read_only_options(self):
        h = self.open()
        for n in (OPT_GROUP_MODE, OPT_GROUP_GEOMETRY):
            self.assertEqual(BACKEND.get(h, n)[0], INVAL)
            self.assertEqual(BACKEND.descriptor(h, n).cap, 0)  # a group is neither set nor read
        for n in (OPT_COUNT, OPT_GROUP_GEOMETRY):
            self.assertEqual(BACKEND.set(h, n, 5)[0], INVAL)
        self.assertEqual(self.get(h, OPT_COUNT), 17)

    def test_sets_and_their_info(self):
        h = self.open()
        self.assertEqual(self.set_ok(h, OPT_RESOLUTION, 300)[0], rig.INFO_RELOAD_PARAMS)
        self.assertEqual(BACKEND.set(h, OPT_RESOLUTION, 250)[0], INVAL)
        self.assertEqual(self.get(h, OPT_RESOLUTION), 300)
        info, stored = self.set_ok(h, OPT_TLX, fix(-5.0))
        self.assertEqual(info, rig.INFO_INEXACT | rig.INFO_RELOAD_PARAMS)
        self.assertEqual((stored, self.get(h, OPT_TLX)), (0, 0))
        info, stored = self.set_ok(h, OPT_MODE, "true gray")
        self.assertEqual(info, rig.INFO_RELOAD_OPTIONS | rig.INFO_RELOAD_PARAMS)
        self.assertEqual((stored, self.get(h, OPT_MODE)), ("True Gray", "True Gray"))
        self.assertEqual(self.set_ok(h, OPT_BRIGHTNESS, fix(10.0))[0], 0)  # inactive, still stored
        self.assertEqual(self.get(h, OPT_BRIGHTNESS), fix(10.0))
        self.assertTrue(BACKEND.descriptor(h, OPT_BRIGHTNESS).cap & rig.CAP_INACTIVE)
        self.assertEqual(BACKEND.set(h, OPT_SOURCE, "x" * 64)[0], INVAL)
        self.assertEqual(self.get(h, OPT_SOURCE), "Automatic Document Feeder(left aligned)")

    def test_coinciding_edges_become_zero_and_ten(self):
        h = self.open()
        self.set_ok(h, OPT_TLX, fix(20.0))
        self.set_ok(h, OPT_BRX, fix(20.0))
        self.assertEqual((self.get(h, OPT_TLX), self.get(h, OPT_BRX)), (0, 655360))

    def test_empty_name_opens_the_first_device(self):
        h = self.open("")
        self.assertEqual(self.get(h, OPT_COUNT), 17)
        self.assertEqual(BACKEND.open("net1;dev7")[0], INVAL)


class FrameParameters(Device):
    def test_worked_values(self):
        h = self.open()
        cases = [  # mode, dpi, br-x, br-y -> format, depth, pixels, lines, bytes
            ("24bit Color[Fast]", 300, 210, 297, rig.FRAME_RGB, 8, 2480, 3504, 7440),
            ("Black & White", 300, 210, 297, rig.FRAME_GRAY, 1, 2480, 3507, 310),
            ("True Gray", 300, 210, 297, rig.FRAME_GRAY, 8, 2480, 3504, 2480),
            ("24bit Color[Fast]", 300, 216, 297, rig.FRAME_RGB, 8, 2544, 3504, 7632),
            ("24bit Color[Fast]", 100, 210, 297, rig.FRAME_RGB, 8, 832, 1168, 2496),
            ("24bit Color[Fast]", 100, 1, 297, rig.FRAME_RGB, 8, 16, 1168, 48),
        ]
        for mode, dpi, brx, bry, fmt, depth, pixels, lines, bpl in cases:
            with self.subTest(mode=mode, dpi=dpi, brx=brx):
                p = self.frame(h, mode, dpi, 0, 0, brx, bry)
                self.assertEqual((p.format, p.depth, p.pixels_per_line, p.lines, p.bytes_per_line),
                                 (fmt, depth, pixels, lines, bpl))
                self.assertEqual(p.last_frame, 1)


class WithTrace(Device):
    """A test that reads the stand-in's trace: a file of its own."""

    def setUp(self):
        self.trace = os.path.join(harness.BUILD, "options-job-trace.txt")
        if os.path.exists(self.trace):
            os.remove(self.trace)
        self.saved_trace = os.environ.get("QXSIM_TRACE")
        os.environ["QXSIM_TRACE"] = self.trace
        super().setUp()

    def tearDown(self):
        super().tearDown()
        os.environ.pop("QXSIM_TRACE", None)
        if self.saved_trace is not None:  # the harness's trace for the other tests
            os.environ["QXSIM_TRACE"] = self.saved_trace
        self.assertEqual(qxsim.trace_errors(self.trace), [])


class DuringAJob(WithTrace):
    """While a page is delivered, the frame is that page's, in the mode the
    job started with."""

    def page_size(self):
        read = qxsim.trace_ops(self.trace, "ReadImageData")[-1][1]
        return int(read["width"]), int(read["height"])

    def test_page_and_job_mode(self):
        for mode, fmt, depth in (("True Gray", rig.FRAME_GRAY, 8), ("Black & White", rig.FRAME_GRAY, 1)):
            with self.subTest(mode=mode):
                h = self.open()
                self.set_ok(h, OPT_SOURCE, "FlatBed")
                before = self.frame(h, mode, 100, 0, 0, 101, 50)
                self.assertEqual(BACKEND.start(h), GOOD)
                self.set_ok(h, OPT_MODE, "24bit Color[Fast]")  # not the job's mode
                self.set_ok(h, OPT_BRX, fix(30.0))
                status, p = BACKEND.parameters(h)
                self.assertEqual(status, GOOD)
                width, height = self.page_size()
                self.assertEqual((p.pixels_per_line, p.lines), (width, height))
                self.assertEqual((p.format, p.depth), (fmt, depth))
                self.assertEqual(p.bytes_per_line, width if depth == 8 else (width + 7) // 8)
                self.assertNotEqual(p.pixels_per_line, before.pixels_per_line)
                BACKEND.cancel(h)
                # After the job the option values describe the frame again.
                status, p = BACKEND.parameters(h)
                self.assertEqual((p.format, p.depth, p.pixels_per_line), (rig.FRAME_RGB, 8, 112))
                self.close(h)

    def test_settings_reach_the_scan_parameters(self):
        h = self.open()
        self.set_ok(h, OPT_SOURCE, "Automatic Document Feeder(center aligned,Duplex)")
        for n, value in ((OPT_BRIGHTNESS, fix(10.0)), (OPT_CONTRAST, fix(-50.0)), (OPT_MULTIFEED, 1),
                         (OPT_DESKEW, 1), (OPT_BLANK, 1), (OPT_BLANK_LEVEL, fix(75.0))):
            self.set_ok(h, n, value)
        self.frame(h, "True Gray", 150, 0, 0, 100, 100)
        self.assertEqual(BACKEND.start(h), GOOD)
        BACKEND.cancel(h)
        start = qxsim.trace_ops(self.trace, "StartScanning")[-1][1]
        expected = {"brightness": "10", "contrast": "-50", "multifeedDetect": "1", "deskew": "1",
                    "blankRemoval.remove": "1", "blankRemoval.level": "7", "duplextype": "1",
                    "paperSource": "2", "resolutionX": "150", "colortype": "3"}
        self.assertEqual({k: start[k] for k in expected}, expected)


class TwoHandles(Device):
    scanners = ("office", "lab")

    def test_each_handle_keeps_its_constraints(self):
        a = self.open("net1;dev0")
        b = self.open("net1;dev1")
        self.set_ok(a, OPT_MODE, "Black & White")
        self.set_ok(b, OPT_SOURCE, "FlatBed")
        lists = [(BACKEND.strings(h, OPT_MODE), BACKEND.strings(h, OPT_SOURCE),
                  BACKEND.words(h, OPT_RESOLUTION)) for h in (a, b)]
        self.assertEqual(lists[0], lists[1])
        self.close(a)
        self.assertEqual((BACKEND.strings(b, OPT_MODE), BACKEND.strings(b, OPT_SOURCE),
                          BACKEND.words(b, OPT_RESOLUTION)), lists[1])
        self.assertEqual(BACKEND.descriptor(b, OPT_BRX).constraint.range.contents.max, on_grid(14149222))
        self.assertEqual(self.get(b, OPT_SOURCE), "FlatBed")
        self.assertEqual(self.get(b, OPT_MODE), "24bit Color[Fast]")
        p = self.frame(b, "True Gray", 300, 0, 0, 210, 297)
        self.assertEqual((p.pixels_per_line, p.lines), (2480, 3504))


class OpenDuringAJob(WithTrace):
    """The library has one selected device, and a running job scans from it:
    no other device is selected under the job."""

    scanners = ("office", "lab")
    profile = {"sheets": 2}

    def selections(self):
        return [(op, f.get("address")) for op, f in qxsim.trace_ops(self.trace)
                if op in ("SelectDevice", "StartScanning")]

    def test_another_device_is_busy_until_the_job_ends(self):
        a = self.open("net1;dev0")
        self.set_ok(a, OPT_SOURCE, "Automatic Document Feeder(left aligned)")
        self.assertEqual(BACKEND.start(a), GOOD)
        self.assertEqual(BACKEND.open("net1;dev1"), (rig.DEVICE_BUSY, None))
        again = self.open("net1;dev0")  # the job's own device: opened, not selected again
        self.assertEqual(self.get(again, OPT_COUNT), 17)
        self.assertEqual(self.selections(), [("SelectDevice", "192.0.2.10"), ("StartScanning", None)])
        BACKEND.cancel(a)
        b = self.open("net1;dev1")
        self.set_ok(b, OPT_SOURCE, "FlatBed")
        self.assertEqual(BACKEND.start(b), GOOD)
        # while b's job runs, a may not start one, and a third open is busy
        self.assertEqual(BACKEND.start(a), rig.DEVICE_BUSY)
        self.assertEqual(BACKEND.open("net1;dev0")[0], rig.DEVICE_BUSY)
        BACKEND.cancel(b)
        BACKEND.cancel(a)
        self.assertEqual(BACKEND.start(a), GOOD)  # a's job selects a's device again
        BACKEND.cancel(a)
        self.assertEqual(self.selections(), [
            ("SelectDevice", "192.0.2.10"), ("StartScanning", None),
            ("SelectDevice", "192.0.2.11"), ("StartScanning", None),
            ("SelectDevice", "192.0.2.10"), ("StartScanning", None)])


class Profiles(Device):
    def test_resolutions_in_the_table_only(self):
        h = self.open(profile={"resolutions": "150 300 250"})
        self.assertEqual(BACKEND.words(h, OPT_RESOLUTION), [150, 300])
        self.assertEqual(self.get(h, OPT_RESOLUTION), 150)  # 100 is not offered: the nearest above

    def test_feeder_and_duplex_by_alignment(self):
        adf = "Automatic Document Feeder(%s aligned%s)"
        cases = [
            ({"feeder_alignment": 0}, ["FlatBed", adf % ("left", ""), adf % ("left", ",Duplex")]),
            ({"feeder_alignment": 1}, ["FlatBed", adf % ("left", ""), adf % ("center", ""),
                                       adf % ("left", ",Duplex"), adf % ("center", ",Duplex")]),
            ({"feeder_alignment": 2, "src_duplex": 0}, ["FlatBed", adf % ("center", "")]),
            ({"feeder_alignment": 2}, ["FlatBed", adf % ("left", ""), adf % ("center", ""),
                                       adf % ("left", ",Duplex"), adf % ("center", ",Duplex")]),
        ]
        for profile, sources in cases:
            with self.subTest(profile=profile):
                h = self.open(profile=profile)
                self.assertEqual(BACKEND.strings(h, OPT_SOURCE), sources)
                start = adf % ("left", "") if adf % ("left", "") in sources else "FlatBed"
                self.assertEqual(self.get(h, OPT_SOURCE), start)
                self.close(h)

    def test_no_colour_flag(self):
        h = self.open(profile={"mode_bw": 0, "mode_gray_diffusion": 0, "mode_true_gray": 0,
                               "mode_color24": 0})
        self.assertEqual(BACKEND.strings(h, OPT_MODE), [])
        self.assertEqual(self.get(h, OPT_MODE), "Black & White")
        status, p = BACKEND.parameters(h)
        self.assertEqual((status, p.depth), (GOOD, 1))

    def test_flatbed_without_feeder(self):
        h = self.open(profile={"src_feeder": 0, "src_duplex": 0, "size_flatbed": "21590 35560",
                               "size_feeder": "0 0", "size_duplex": "0 0"})
        self.assertEqual(BACKEND.strings(h, OPT_SOURCE), ["FlatBed"])
        self.assertEqual(BACKEND.descriptor(h, OPT_BRX).constraint.range.contents.max, on_grid(14149222))
        self.assertEqual(self.get(h, OPT_BRX), on_grid(14149222))
        self.assertEqual(self.get(h, OPT_BRY), on_grid(23304601))

    def test_sizes_in_thousandths_of_an_inch(self):
        h = self.open(profile={"size_unit": 0, "size_flatbed": "8500 11000", "size_feeder": "8500 14000",
                               "size_duplex": "8500 14000"})
        rng = BACKEND.descriptor(h, OPT_BRY).constraint.range.contents
        self.assertEqual(rng.max, on_grid(int(355.6 * 65536)))
        self.assertEqual(BACKEND.descriptor(h, OPT_BRX).constraint.range.contents.max, on_grid(int(215.9 * 65536)))

    def test_unusable_blank_levels(self):
        h = self.open(profile={"blank_level_cap": 0, "blank_level_min": -1, "blank_level_def": -1,
                               "blank_level_max": -1})
        self.assertFalse(BACKEND.descriptor(h, OPT_BLANK).cap & rig.CAP_INACTIVE)
        self.assertTrue(BACKEND.descriptor(h, OPT_BLANK_LEVEL).cap & rig.CAP_INACTIVE)

    def test_paper_sizes_without_automatic_size(self):
        h = self.open(profile={"paper_sizes": "1 2 3 4"})
        self.assertTrue(BACKEND.descriptor(h, OPT_SIZE).cap & rig.CAP_INACTIVE)
        info, _ = self.set_ok(h, OPT_DESKEW, 1)
        self.assertEqual(info, 0)
        self.assertEqual(self.get(h, OPT_SIZE), 0)

    def test_linked_size_detection(self):
        h = self.open()
        info, _ = self.set_ok(h, OPT_DESKEW, 1)
        self.assertEqual(info, rig.INFO_RELOAD_OPTIONS | rig.INFO_RELOAD_PARAMS)
        self.assertEqual(self.get(h, OPT_SIZE), 1)
        self.set_ok(h, OPT_BLANK, 1)
        info, _ = self.set_ok(h, OPT_SIZE, 0)
        self.assertEqual(info & rig.INFO_RELOAD_OPTIONS, rig.INFO_RELOAD_OPTIONS)
        self.assertEqual((self.get(h, OPT_DESKEW), self.get(h, OPT_BLANK)), (0, 0))


if __name__ == "__main__":
    unittest.main()
