# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Fault injection with the simulated scan-core library: a table of faults,
each with the result the front end must see. For every fault nothing hangs,
the checked allocator (MEMCHK=2) reports no leak at sane_exit, the stand-in's
trace shows no ERROR line and every delivered page handed back once, and the
next scan in the same process works: in the same session where the fault is
gone for the next job, otherwise after sane_exit and sane_init with a healthy
device ("reinit").
"""
import fcntl
import os
import shutil
import signal
import subprocess
import time
import unittest

import harness
import qxsim
import scanrig

FEEDER = "set:source=" + scanrig.SRC_ADF
FLATBED = "set:source=" + scanrig.SRC_FLATBED
SMALL = ["set:resolution=100", "set:br-x=60", "set:br-y=40"]

# (name, profile, driver commands, expected output lines between "init" and "exit")
# The commands after "reinit" run against a healthy device in the same process.
HEALTHY_AGAIN = ["reinit", "open"] + SMALL + [FEEDER, "batch:p"]
HEALTHY_LINES = ["reinit GOOD", "open GOOD"] + ["set GOOD"] * 4 + ["batch 3 NO_DOCS"]

OPEN_FAULTS = [
    ("select refused", {"result_select": "0x70000001"}),
    ("device information fails", {"result_devinfo": "0x70000002"}),
    ("connection check not 1", {"connection": "0"}),
    ("capability query fails", {"result_capabilities": "0x70000003"}),
]

# (name, profile, the first job's result, a follow-up job in the same session)
JOB_FAULTS = [
    ("start refused", {"result_start": "0x70000004"}, "batch 0 IO_ERROR", None),
    ("read fails at the first page", {"page_results": "1:0x10000001"}, "batch 0 IO_ERROR", None),
    ("read fails at a middle page", {"page_results": "2:0x10000001"}, "batch 1 IO_ERROR", "batch 2 GOOD"),
    # non-zero results without an error record's pattern are failed reads too
    ("read fails with a code of top byte only", {"page_results": "2:0x01000000"}, "batch 1 IO_ERROR",
     "batch 2 GOOD"),
    ("read fails with a code of low byte only", {"page_results": "2:0x00000091"}, "batch 1 IO_ERROR",
     "batch 2 GOOD"),
    ("first read fails with a code of top byte only", {"page_results": "1:0x01000000"}, "batch 0 IO_ERROR",
     None),
    # the library says XFERREADY while it stalls: the read fails without a
    # page number; the error belongs to page 2
    ("read fails without a page number", {"stall": "2", "stall_status": "3", "stall_polls": "5"},
     "batch 1 IO_ERROR", None),
    ("jam at the first page", {"page_results": "1:0x10000091"}, "batch 0 JAMMED", None),
    ("jam at a middle page", {"page_results": "2:0x10000091"}, "batch 1 JAMMED", "batch 2 GOOD"),
    ("jam at the last page", {"page_results": "3:0x10000091"}, "batch 2 JAMMED", "batch 2 GOOD"),
    ("no document at the first page", {"page_results": "1:0x10000090"}, "batch 0 NO_DOCS", None),
    ("no document at a middle page", {"page_results": "2:0x10000090"}, "batch 1 NO_DOCS", "batch 2 GOOD"),
    ("empty feeder", {"sheets": "0"}, "batch 0 NO_DOCS", "batch 2 GOOD"),
    ("cover open at the first page", {"page_results": "1:0x100000a0"}, "batch 0 COVER_OPEN", None),
    ("cover open at the last page", {"page_results": "3:0x100000a0"}, "batch 2 COVER_OPEN", "batch 2 GOOD"),
    ("first page overstates its height", {"bogus_pages": "1", "bogus_field": "height"}, "batch 0 IO_ERROR", None),
    ("middle page overstates its width", {"bogus_pages": "2", "bogus_field": "width"}, "batch 1 IO_ERROR", "batch 2 GOOD"),
    ("1-bit page overstates its line length", {"bogus_pages": "1", "bogus_field": "bytes_per_line"},
     "batch 0 IO_ERROR", None),
]


class Faults(unittest.TestCase):
    def setUp(self):
        self.rig = scanrig.Rig(settings={"MEMCHK": "2"})
        self.addCleanup(self.rig.close)
        self.healthy = self.rig.path("healthy")
        harness.write_profile(self.healthy, {})
        self.rig.device()

    def drive(self, profile, commands, extra_env=None, timeout=120, hooks=False):
        harness.write_profile(self.rig.profile, profile)
        self.rig.reset_trace()
        env = {"PELORA_REINIT_PROFILE": self.healthy}
        env.update(extra_env or {})
        lines, r = self.rig.driver(commands, timeout=timeout, extra_env=env, hooks=hooks)
        err = r.stderr.decode(errors="replace")
        self.assertNotIn("Memory leak", err)
        self.assertNotIn("memory leak@", err)
        self.assertEqual(self.rig.trace_faults(), [])
        return lines, err

    def test_open_faults(self):
        for name, profile in OPEN_FAULTS:
            with self.subTest(name):
                lines, _ = self.drive(profile, ["open"] + HEALTHY_AGAIN)
                self.assertEqual(lines, ["init GOOD", "open IO_ERROR"] + HEALTHY_LINES + ["exit"])

    def test_job_faults(self):
        for name, profile, result, follow in JOB_FAULTS:
            with self.subTest(name):
                if "bytes_per_line" in profile.get("bogus_field", ""):
                    mode = ["set:mode=Black & White"]
                else:
                    mode = []
                commands = ["open"] + SMALL + mode + [FEEDER, "batch:p"]
                expected = ["init GOOD", "open GOOD"] + ["set GOOD"] * (4 + len(mode)) + [result]
                if follow:
                    commands += ["cancel", FLATBED, "batch:f:2"]
                    expected += ["cancel", "set GOOD", follow]
                commands += ["cancel", "close"] + HEALTHY_AGAIN
                expected += ["cancel", "close"] + HEALTHY_LINES + ["exit"]
                lines, _ = self.drive(profile, commands)
                self.assertEqual(lines, expected)

    def test_stall_in_the_middle_of_a_batch(self):
        # The library stops answering after page 1 (no status change for
        # longer than the running bound, shortened here): the batch fails at
        # page 2, it is not reported as complete.
        for status in ("2", "0"):
            with self.subTest(stall_status=status):
                lines, _ = self.drive({"stall": "2", "stall_status": status},
                                      ["bounds:600:600:300", "open"] + SMALL + [FEEDER, "batch:p", "cancel",
                                                                                "close"] + HEALTHY_AGAIN,
                                      hooks=True)
                self.assertEqual(lines[:9], ["init GOOD", "bounds", "open GOOD"] + ["set GOOD"] * 4 +
                                 ["batch 1 IO_ERROR", "cancel"])
                self.assertEqual(lines[-2:], ["batch 3 NO_DOCS", "exit"])

    def test_condition_lines_name_the_page_sheet_and_side(self):
        # a duplex batch: pages 1 and 2 are sheet 1, pages 3 and 4 sheet 2
        harness.write_settings({"MEMCHK": "2", "LOG": "1"})
        cases = [
            ("3:0x10000091", "batch 2 JAMMED", "my_sane_read SANE_STATUS_JAMMED; page = 3, sheet 2, front side"),
            ("2:0x100000a0", "batch 1 COVER_OPEN",
             "my_sane_read SANE_STATUS_COVER_OPEN; page = 2, sheet 1, back side"),
            ("4:0x01000000", "batch 3 IO_ERROR",
             "my_sane_read ERR2  status = 1000000; read failed at page = 4, sheet 2, back side"),
        ]
        for result, outcome, line in cases:
            with self.subTest(result):
                lines, err = self.drive({"page_results": result},
                                        ["open"] + SMALL + ["set:source=" + scanrig.SRC_DUPLEX, "batch:p",
                                                            "cancel", "close"])
                self.assertIn(outcome, lines)
                self.assertIn(line, err)

    def test_faults_through_scanimage(self):
        # scanimage --batch: its exit status (the SANE status that ended the
        # batch) and the pages it wrote
        cases = [  # name, profile, exit status, pages written
            ("read fails without a page number", {"sheets": "3", "stall": "2", "stall_status": "3",
                                                  "stall_polls": "5"}, 9, [1]),
            ("read fails at a middle page", {"page_results": "2:0x10000001"}, 9, [1]),
            ("read fails with a code of top byte only", {"page_results": "2:0x01000000"}, 9, [1]),
            ("read fails with a code of low byte only", {"page_results": "2:0x00000091"}, 9, [1]),
            ("jam at a middle page", {"page_results": "2:0x10000091"}, 6, [1]),
            ("healthy", {}, 0, [1, 2, 3]),
        ]
        for name, profile, status, pages in cases:
            with self.subTest(name):
                harness.write_profile(self.rig.profile, profile)
                self.rig.reset_trace()
                out = self.rig.path("s%d.pnm")
                for f in os.listdir(self.rig.dir):
                    if f.startswith("s") and f.endswith(".pnm"):
                        os.remove(self.rig.path(f))
                r = self.rig.scanimage(["--source", scanrig.SRC_ADF, "--resolution", "100", "-x", "60",
                                        "-y", "40", "--batch=" + out, "--format=pnm"], timeout=120)
                written = sorted(int(f[1:-4]) for f in os.listdir(self.rig.dir)
                                 if f.startswith("s") and f.endswith(".pnm"))
                self.assertEqual((r.returncode, written), (status, pages), r.stderr)
                for n in written:
                    self.assertEqual(scanrig.read_pnm(out % n), self.rig.expected(n))
                self.assertEqual(self.rig.trace_faults(), [])

    def test_flatbed_library_that_never_reports_the_end_of_job(self):
        # The library stalls after the flatbed page instead of reporting
        # ALLEND: one page delivered is the whole flatbed job, so the next
        # start scans again at once (the job is stopped as by a cancel, also
        # when the library ignores the abort: the cancelled bound ends it).
        for profile in ({"stall": "2"}, {"stall": "2", "abort_ignored": "1"}):
            with self.subTest(profile=profile):
                lines, _ = self.drive(profile, ["open"] + SMALL + [FLATBED, "batch:f:2", "cancel", "close"])
                self.assertEqual(lines[-4:], ["batch 2 GOOD", "cancel", "close", "exit"])

    def test_busy_front_end_does_not_cut_a_slow_page(self):
        # Eight threads of the front end compute while the page takes 2 s:
        # the process uses far more processor time than the 10 s budget of
        # 100 dpi, the reader's own waiting almost none; the page arrives.
        lines, _ = self.drive({"sheets": "1", "page_ms": "2000"},
                              ["burn:8", "open"] + SMALL + [FEEDER, "batch:p"])
        self.assertEqual(lines[-2:], ["batch 1 NO_DOCS", "exit"])

    def test_stall_after_cancel(self):
        # The library stops answering once the job is cancelled: the cancel
        # still returns (bounded), and the next job works.
        t = time.monotonic()
        lines, _ = self.drive({"stall": "2", "page_ms": "0"},
                              ["open"] + SMALL + [FEEDER, "start", "read:1000", "cancel"] + HEALTHY_AGAIN)
        self.assertLess(time.monotonic() - t, 60)
        self.assertEqual(lines[:7], ["init GOOD", "open GOOD"] + ["set GOOD"] * 4 + ["start GOOD"])
        self.assertTrue(lines[7].startswith("read GOOD "), lines[7])
        self.assertEqual(lines[8:], ["cancel"] + HEALTHY_LINES + ["exit"])

    def test_library_missing_or_without_factory(self):
        # The package test installs a scan-core library on the machine for a
        # while; hold its machine-wide lock shared so that none appears
        # meanwhile, and skip when one is installed for good.
        lock = open("/run/lock/pelora-package-test.lock", "a")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_SH)
        if b"libQxScanCoreApi.so.3" in harness.run(["/sbin/ldconfig", "-p"]).stdout:
            self.skipTest("a scan-core library is installed on this machine")
        for name, libdir in (("missing", os.path.join(self.rig.dir, "nolib")),
                             ("without CreateInstance", qxsim.NOFACTORY_DIR)):
            with self.subTest(name):
                env = self.rig.env()
                env["LD_LIBRARY_PATH"] = harness.BACKEND_DIR + ":" + libdir
                r = harness.run([scanrig.DRIVER, "", "open"], env=env, timeout=60)
                self.assertEqual(r.stdout.decode().splitlines(), ["init INVAL"])
                # one line that says what and why
                said = [l for l in r.stderr.decode().splitlines() if "libQxScanCoreApi.so.3" in l]
                self.assertEqual(len(said), 1, r.stderr)
                self.assertTrue(said[0].startswith(
                    "pelora1: cannot load the scan-core library libQxScanCoreApi.so.3: "), said[0])

    def test_broken_discovery_files(self):
        # A model directory that is not a directory, a network device file
        # that is a directory, mDNS browsing without a daemon: no device and
        # no crash; once the files are sound again the scanner is back.
        shutil.rmtree(harness.MODEL_DIR)
        harness.write_file(harness.MODEL_DIR, "not a directory\n")
        lines, _ = self.drive({}, ["open"])
        self.assertEqual(lines, ["init GOOD", "open INVAL", "exit"])

        os.remove(harness.MODEL_DIR)
        harness.write_plain_model_file("scanrig.ini", [scanrig.MODEL_LINE])
        saved = open(harness.NETDEV).read()
        os.remove(harness.NETDEV)
        os.makedirs(harness.NETDEV)
        harness.write_settings({"MEMCHK": "2", "Browse": "1"})
        no_bus = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + self.rig.path("no-bus")}
        lines, _ = self.drive({}, ["open"], extra_env=no_bus)
        self.assertEqual(lines, ["init GOOD", "open INVAL", "exit"])

        os.rmdir(harness.NETDEV)
        harness.write_file(harness.NETDEV, saved)
        lines, _ = self.drive({}, ["open"] + SMALL + [FEEDER, "batch:p"], extra_env=no_bus)
        self.assertEqual(lines[-2:], ["batch 3 NO_DOCS", "exit"])

    def test_huge_lines_and_binary_bytes(self):
        # Every text file the backend reads holds a huge line and binary
        # bytes before its sound lines; the sound lines still count.
        junk = b"x" * 100000 + b"\n" + bytes(c for c in range(256) if c != 10) + b"\n"

        def put(path, data):
            with open(path, "wb") as f:
                f.write(data)

        put(harness.SETTINGS, junk + b"MEMCHK=2\nLOG=0\n")
        put(os.path.join(harness.MODEL_DIR, "scanrig.ini"),
            b"[Support Model]\n" + junk + scanrig.MODEL_LINE.encode() + b"\n")
        with open(harness.NETDEV, "rb") as f:
            entry = f.read()
        put(harness.NETDEV, junk + entry)
        lines, _ = self.drive({}, ["open"] + SMALL + [FEEDER, "batch:p"])
        self.assertEqual(lines[-2:], ["batch 3 NO_DOCS", "exit"])


if __name__ == "__main__":
    unittest.main()
