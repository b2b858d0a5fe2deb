# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Scanning with the real scanimage through the SANE dll meta-backend against
the stand-in scan-core library: images, feeder batches, device conditions,
the scan parameters the library receives."""
import os
import re
import subprocess
import unittest

import harness
import qxsim
import scanrig
from scanrig import COLOUR, SRC_ADF, SRC_DUPLEX, SRC_FLATBED


class ScanCase(scanrig.RigCase):
    def assertPage(self, rig, path, page, job=None, fmt="pnm"):
        """The file holds exactly the image the library made for the page."""
        if fmt == "pnm":
            got = scanrig.read_pnm(path)
        else:
            conv = {"png": "pngtopnm", "tiff": "tifftopnm"}[fmt]
            out = subprocess.run([conv, path], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=True).stdout
            got = scanrig.parse_pnm(out)
        want = rig.expected(page, job)
        self.assertIsNotNone(want, "page %d has no image" % page)
        if fmt != "pnm":
            got, want = scanrig.without_pad_bits(got), scanrig.without_pad_bits(want)
        self.assertEqual(got[:3], want[:3], "page %d" % page)
        self.assertTrue(got[3] == want[3], "page %d: pixels differ" % page)

    def batch(self, rig, source, args=(), timeout=300):
        prefix = rig.path("p")
        r = rig.scanimage(["--source", source, "--batch=" + prefix + "%d.pnm",
                           "--format=pnm"] + list(args), timeout=timeout)
        pages = sorted(int(f[1:-4]) for f in os.listdir(rig.dir)
                       if f.startswith("p") and f.endswith(".pnm"))
        self.assertNotIn(scanrig.LEAK.encode(), r.stderr)
        return r, pages


class FlatbedImages(ScanCase):
    def test_each_mode_and_format_gives_the_library_image(self):
        rig = self.rig()
        cases = [(COLOUR, "pnm"), ("True Gray", "pnm"), ("Black & White", "pnm"),
                 (COLOUR, "png"), ("True Gray", "tiff"), ("Black & White", "png"),
                 ("Black & White", "tiff")]
        for mode, fmt in cases:
            with self.subTest(mode=mode, fmt=fmt):
                rig.reset_trace()
                out = rig.path("a." + fmt)
                r = rig.scanimage(["--source", SRC_FLATBED, "--mode", mode,
                                   "--resolution", "300", "--format=" + fmt,
                                   "-o", out])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertPage(rig, out, 1, fmt=fmt)
                self.assertCleanTrace(rig)

    def test_padded_one_bit_lines_reach_the_front_end_unpadded(self):
        rig = self.rig({"line_padding": 5})
        out = rig.path("a.pnm")
        r = rig.scanimage(["--source", SRC_FLATBED, "--mode", "Black & White",
                           "--resolution", "150", "-x", "101", "--format=pnm", "-o", out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertPage(rig, out, 1)
        self.assertCleanTrace(rig)


class Feeder(ScanCase):
    def test_simplex_duplex_and_card_slot_batches(self):
        cases = [({"sheets": 3}, SRC_ADF, 3),
                 ({"sheets": 3}, SRC_DUPLEX, 6),
                 ({"sheets": 2}, "Automatic Document Feeder(center aligned)", 2),
                 ({"src_card": 1}, "Card Slot", 1),
                 ({"src_card": 1}, "Card Slot(Duplex)", 2)]
        for profile, source, count in cases:
            with self.subTest(source=source):
                rig = self.rig(profile)
                r, pages = self.batch(rig, source, ["--mode", "True Gray",
                                                    "--resolution", "150"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(pages, list(range(1, count + 1)))
                for n in pages:
                    self.assertPage(rig, rig.path("p%d.pnm" % n), n)
                self.assertCleanTrace(rig)

    def test_fifty_duplex_sheets_arrive_complete_and_in_order(self):
        rig = self.rig({"sheets": 50})
        r, pages = self.batch(rig, SRC_DUPLEX, ["--mode", "True Gray", "--resolution", "100",
                                                "-x", "60", "-y", "40"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(pages, list(range(1, 101)))
        for n in pages:
            self.assertPage(rig, rig.path("p%d.pnm" % n), n)
        self.assertCleanTrace(rig)


class DeviceConditions(ScanCase):
    SMALL = ["--mode", "True Gray", "--resolution", "100", "-x", "50", "-y", "50"]

    def test_conditions_reach_the_front_end(self):
        cases = [
            ({"sheets": 0}, [], "Document feeder out of documents"),
            ({"sheets": 5, "page_results": "3:0x10000091"}, [1, 2], "Document feeder jammed"),
            ({"sheets": 3, "page_results": "1:0x100000a0"}, [], "Scanner cover is open"),
            ({"sheets": 3, "page_results": "2:0x10000001"}, [1], "Error during device I/O"),
            ({"sheets": 3, "bogus_pages": "2"}, [1], "Error during device I/O"),
            ({"sheets": 3, "bogus_pages": "1", "bogus_field": "bytes_per_line"}, [],
             "Error during device I/O", "Black & White"),
            ({"sheets": 3, "bogus_pages": "3", "bogus_field": "width"}, [1, 2],
             "Error during device I/O"),
        ]
        for profile, delivered, message, *mode in cases:
            with self.subTest(profile=profile):
                rig = self.rig(profile)
                args = self.SMALL + (["--mode"] + mode if mode else [])
                r, pages = self.batch(rig, SRC_ADF, args)
                self.assertEqual(pages, delivered, r.stderr)
                self.assertIn(message, r.stderr.decode())
                # the device's failures are I/O errors, never a front end's invalid argument
                self.assertNotIn("Invalid argument", r.stderr.decode())
                for n in pages:
                    self.assertPage(rig, rig.path("p%d.pnm" % n), n)
                self.assertCleanTrace(rig)

    def test_skip_pages_are_passed_over(self):
        rig = self.rig({"sheets": 4, "skip_pages": "2 3"})
        r, pages = self.batch(rig, SRC_ADF, self.SMALL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(pages, [1, 2])
        self.assertPage(rig, rig.path("p1.pnm"), 1)
        self.assertPage(rig, rig.path("p2.pnm"), 4)
        self.assertCleanTrace(rig)

    def test_no_document_on_a_single_scan(self):
        rig = self.rig({"sheets": 0})
        r = rig.scanimage(["--source", SRC_ADF, "-o", rig.path("a.pnm")] + self.SMALL)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Document feeder out of documents", r.stderr.decode())
        self.assertCleanTrace(rig)


class DeliveredSizes(ScanCase):
    """Pages that the library delivers in another size than the job asked
    for reach the front end byte for byte, in their own frame, whatever the
    source and mode."""
    SIZES = [
        {"width_multiple": 8},
        {"width_nearest": 1},
        {"back_lines": -40},
        {"page_lines": "1:60 3:60"},
        {"mono_width_delta": -3},
    ]
    SOURCES = [(SRC_FLATBED, 1), (SRC_DUPLEX, 4), ("Card Slot(Duplex)", 2)]
    MODES = [COLOUR, "True Gray", "Black & White"]

    def test_every_size_source_and_mode(self):
        for size in self.SIZES:
            rig = self.rig(dict({"sheets": 2, "src_card": 1}, **size))
            for source, count in self.SOURCES:
                for mode in self.MODES:
                    with self.subTest(size=size, source=source, mode=mode):
                        rig.reset_trace()
                        for f in os.listdir(rig.dir):
                            if f.startswith("p") and f.endswith(".pnm"):
                                os.remove(rig.path(f))
                        # 50 mm at 100 dpi: 196.85 pixels, neither whole nor a multiple of 8
                        count_arg = ["--batch-count=1"] if source == SRC_FLATBED else []
                        r, pages = self.batch(rig, source, ["--mode", mode, "--resolution", "100",
                                                            "-x", "50", "-y", "30"] + count_arg)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(pages, list(range(1, count + 1)))
                        for n in pages:
                            self.assertPage(rig, rig.path("p%d.pnm" % n), n)
                        self.assertCleanTrace(rig)


class StatusesAtStart(ScanCase):
    """The conditions that end a batch come from sane_start, whatever the
    device's speed, so that scanimage ends the batch as it should."""
    SMALL = DeviceConditions.SMALL

    def test_no_docs_at_start_whatever_the_speed(self):
        cases = [({"sheets": 0}, [], 7),
                 ({"sheets": 5, "page_results": "4:0x10000090"}, [1, 2, 3], 0),
                 ({"sheets": 3, "skip_pages": "1 2 3"}, [], 7)]
        for page_ms in (0, 300):
            for profile, delivered, code in cases:
                with self.subTest(page_ms=page_ms, profile=profile):
                    rig = self.rig(dict(profile, page_ms=page_ms))
                    r, pages = self.batch(rig, SRC_ADF, self.SMALL)
                    err = r.stderr.decode()
                    self.assertEqual(r.returncode, code, err)
                    self.assertEqual(pages, delivered, err)
                    if delivered:
                        self.assertIn("Batch terminated, %d pages scanned" % len(delivered), err)
                    else:
                        self.assertIn("sane_start: Document feeder out of documents", err)
                    self.assertNotIn("sane_read", err)
                    self.assertCleanTrace(rig)

    def test_jam_keeps_the_pages_of_a_pdf_batch_and_the_restart_completes_it(self):
        # a jam on page 5 of a duplex batch (sheet 3, front): scan.pdf keeps
        # pages 1 to 4; restarted as the manual says, the rest arrives
        sheets = 4
        rig = self.rig({"sheets": sheets, "page_ms": 100, "page_results": "5:0x10000091"})
        pdf = rig.path("scan.pdf")
        r = rig.scanimage(["--source", SRC_DUPLEX, "--format=pdf", "--batch=" + pdf] + self.SMALL)
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 6, err)
        self.assertIn("sane_start: Document feeder jammed", err)
        scanned = int(re.search(r"Batch terminated, (\d+) pages scanned", err).group(1))
        self.assertEqual(scanned, 4, err)
        with open(pdf, "rb") as f:
            self.assertEqual(len(re.findall(rb"/Type\s*/Page\b", f.read())), scanned)
        self.assertCleanTrace(rig)
        # the manual's rule: the page that failed is the one after the last
        # page scanned; the device says which sheet and side that is
        failed = scanned + 1
        jams = [f for _, f in qxsim.trace_ops(rig.trace, "ReadImageData")
                if f.get("result") == "0x10000091"]
        self.assertEqual([(f["pagenum"], f["sheet"], f["side"]) for f in jams],
                         [(str(failed), "3", "front")])
        # the pages of the whole document, as an unjammed feeder gives them
        whole = rig.path("whole.profile")
        harness.write_profile(whole, {"sheets": sheets})
        job_trace = rig.path("jam.trace")
        os.rename(rig.trace, job_trace)
        # the sheets from the failed one on back in the feeder: the device
        # scans them as the same sheets (numbered on from the failed page)
        sheet = (failed + 1) // 2
        harness.write_profile(rig.profile, {"sheets": sheets - sheet + 1, "page_ms": 100,
                                            "first_pagenum": failed})
        r = rig.scanimage(["--source", SRC_DUPLEX, "--batch=" + rig.path("p%02d.tif"),
                           "--batch-start=%d" % failed, "--format=tiff"] + self.SMALL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertCleanTrace(rig)
        names = sorted(f for f in os.listdir(rig.dir) if f.endswith(".tif"))
        self.assertEqual(names, ["p%02d.tif" % n for n in range(failed, 2 * sheets + 1)])
        for n in range(failed, 2 * sheets + 1):
            out = subprocess.run(["tifftopnm", rig.path("p%02d.tif" % n)], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=True).stdout
            want = qxsim.expected_page(job_trace, n, profile=whole)
            self.assertIsNotNone(want, "page %d" % n)
            got, want = scanrig.parse_pnm(out), scanrig.parse_pnm(want)
            self.assertEqual(got[:3], want[:3], "page %d" % n)
            self.assertTrue(got[3] == want[3], "page %d: pixels differ" % n)
        # or the rest into a second PDF
        rest = rig.path("rest.pdf")
        r = rig.scanimage(["--source", SRC_DUPLEX, "--format=pdf", "--batch=" + rest] + self.SMALL)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(rest, "rb") as f:
            self.assertEqual(len(re.findall(rb"/Type\s*/Page\b", f.read())), 2 * sheets - scanned)

    def test_condition_stands_and_parameters_are_the_jobs_frame(self):
        # a jam on page 2: reported by its sane_start, again by every start
        # and read until sane_cancel; the frame is the job's, not 0x0
        rig = self.rig({"sheets": 3, "page_results": "2:0x10000091", "page_ms": 50})
        lines, r = rig.driver(["open", "set:source=" + SRC_ADF, "set:mode=True Gray",
                               "set:resolution=100", "set:br-x=50", "set:br-y=30",
                               "params", "start", "page:-", "start", "params", "page:-",
                               "start", "cancel", "start", "page:-", "cancel"])
        self.assertEqual(r.returncode, 0, r.stderr)
        at = lines.index("start GOOD")
        job_frame = lines[at - 1]
        self.assertTrue(job_frame.startswith("params GOOD"), lines)
        self.assertTrue(lines[at + 1].startswith("page EOF"), lines)
        self.assertEqual(lines[at + 2:at + 8], ["start JAMMED", job_frame, "page JAMMED 0",
                                                "start JAMMED", "cancel", "start GOOD"], lines)
        self.assertCleanTrace(rig)


def fields(**kv):
    return {k.replace("__", "."): str(v) for k, v in kv.items()}


class ScanParameters(ScanCase):
    """What StartScanning receives, by source and setting."""

    AREA = ["-l", "10", "-t", "20", "-x", "100", "-y", "150"]

    def start_fields(self, rig, args):
        rig.reset_trace()
        r = rig.scanimage(["--mode", "True Gray", "--resolution", "100",
                           "-o", rig.path("a.pnm")] + list(args))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(scanrig.LEAK.encode(), r.stderr)
        self.assertCleanTrace(rig)
        starts = rig.start_params()
        self.assertEqual(len(starts), 1)
        return starts[0]

    def assertFields(self, got, want, what):
        self.assertEqual({k: got.get(k) for k in want}, want, what)

    def test_sources_and_settings(self):
        area = dict(selectArea__offsetY=2000, selectArea__width=10000,
                    selectArea__height=15000, selectArea__unit=1, customPaperSize__unit=1)
        cases = [
            ({}, ["--source", SRC_FLATBED],
             fields(papertype=26, areaSelected=1, paperSource=1, duplextype=0,
                    customPaperSize__size__x=21590, customPaperSize__size__y=29700,
                    selectArea__offsetX=1000, resolutionX=100, resolutionY=100, colortype=3,
                    **area)),
            ({}, ["--source", SRC_ADF],
             fields(papertype=26, areaSelected=1, paperSource=2, duplextype=0,
                    customPaperSize__size__x=21590, customPaperSize__size__y=35560,
                    selectArea__offsetX=1000, **area)),
            # centred on the feeder's 21590 width: 1000 + (21590 - 10000) / 2
            ({}, ["--source", "Automatic Document Feeder(center aligned)"],
             fields(paperSource=2, duplextype=0, selectArea__offsetX=1000 + 5795, **area)),
            # duplex, left aligned: the custom size is the area's corner
            ({}, ["--source", SRC_DUPLEX],
             fields(paperSource=2, duplextype=1, customPaperSize__size__x=11000,
                    customPaperSize__size__y=17000, selectArea__offsetX=1000, **area)),
            ({}, ["--source", "Automatic Document Feeder(center aligned,Duplex)"],
             fields(paperSource=2, duplextype=1, customPaperSize__size__x=21590,
                    customPaperSize__size__y=35560, selectArea__offsetX=1000 + 5795, **area)),
            ({"src_card": 1}, ["--source", "Card Slot"],
             fields(paperSource=3, duplextype=0, areaSelected=0,
                    customPaperSize__size__x=11000, customPaperSize__size__y=17000,
                    selectArea__offsetX=1000, **area)),
            ({"src_card": 1}, ["--source", "Card Slot(Duplex)"],
             fields(paperSource=3, duplextype=1, areaSelected=0,
                    customPaperSize__size__x=11000, customPaperSize__size__y=17000)),
            ({}, ["--source", SRC_ADF, "--AutoDocumentSize=yes"],
             fields(papertype=0, areaSelected=0, paperSource=2,
                    customPaperSize__size__x=21590, customPaperSize__size__y=29700)),
            # offsetX 0 against a left margin of 3 mm: the width shrinks by 300
            ({"margins": "300 0 0 0"}, ["--source", SRC_FLATBED, "-l", "0"],
             fields(selectArea__offsetX=0, selectArea__width=10000 - 300)),
            # right and bottom margins: the area reaches the flatbed's edge
            ({"margins": "0 500 0 700"}, ["--source", SRC_FLATBED, "-l", "0", "-t", "0",
                                          "-x", "215.9", "-y", "297"],
             # br-x 215.9 is 216 mm: 21600, 10 past the edge, then 500 margin
             fields(selectArea__width=21600 - 10 - 500, selectArea__height=29700 - 700)),
            ({}, ["--source", SRC_FLATBED, "--AutoDeskew=yes", "--MultifeedDetection=yes",
                  "--SkipBlankPage=yes", "--SkipBlankPageSensitivity=75"],
             fields(deskew=1, multifeedDetect=1, **{"blankRemoval.remove": "1",
                                                    "blankRemoval.level": "7"})),
        ]
        for profile, args, want in cases:
            with self.subTest(args=args, profile=profile):
                rig = self.rig(profile)
                got = self.start_fields(rig, args + self.AREA if "-l" not in args
                                        else self.AREA + args)
                self.assertFields(got, want, args)

    def test_push_scan_decision(self):
        scanimage = os.path.realpath("/usr/bin/scanimage")
        duplex_push = {"category": 1, "pushscan_valid": 1, "pushscan_duplex": 1}
        cases = [
            # a document scanner without the switch: off
            ({}, {}, "1"),
            # another kind of device with a feeder: on, the device chooses
            ({"category": 1}, {}, "0"),
            ({"category": 1}, {"SKEYAPP": "/usr/bin/other-program", "SKEYDSENABLE": 1}, "1"),
            ({}, {"SKEYAPP": scanimage, "SKEYDSENABLE": 1}, "0"),
            ({}, {"SKEYDSENABLE": 1}, "0"),
            # flatbed only: never
            ({"category": 1, "src_feeder": 0, "src_duplex": 0}, {"SKEYDSENABLE": 1}, "1"),
        ]
        for profile, settings, source in cases:
            with self.subTest(profile=profile, settings=settings):
                rig = self.rig(profile, settings)
                got = self.start_fields(rig, ["--source", SRC_FLATBED] + self.AREA)
                self.assertEqual(got["paperSource"], source)
        # push parameters reporting duplex, centre-aligned feeder offered and
        # paper in the feeder: duplex, centred on the duplex width
        rig = self.rig(dict(duplex_push, size_duplex="21000 35560"))
        got = self.start_fields(rig, ["--source", SRC_FLATBED] + self.AREA)
        self.assertFields(got, fields(paperSource=0, duplextype=1, customPaperSize__size__x=21000,
                                      selectArea__offsetX=1000 + 5500), "push duplex")


if __name__ == "__main__":
    unittest.main()
