# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Cancel, several jobs and handles in one process, and the job's fixed mode:
scanimage interrupted with SIGINT, and the scan driver (a small front end over
the SANE entry points) for sequences of calls in one process."""
import concurrent.futures
import glob
import os
import random
import signal
import subprocess
import time
import unittest

import harness
import scanrig
from scanrig import COLOUR, SRC_ADF, SRC_FLATBED

SMALL = ["--mode", "True Gray", "--resolution", "100", "-x", "50", "-y", "50"]
HANG_GUARD = 120


def wait_for(predicate, what, limit=60):
    """Polls until predicate() holds; a bounded wait, never a timing check."""
    end = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


class CancelCase(scanrig.RigCase):
    def started(self, rig):
        return lambda: any(l.startswith("StartScanning") for l in rig.trace_lines())

    def interrupt(self, proc, read_output=False):
        """SIGINT as Ctrl-C sends it; returns (returncode, stdout, stderr)."""
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=HANG_GUARD)
        harness.finish(proc, err)
        err = err.decode(errors="replace")
        self.assertNotIn(scanrig.LEAK, err)
        return proc.returncode, out, err


class ScanimageInterrupted(CancelCase):
    def test_sigint_while_start_waits_for_a_slow_page(self):
        rig = self.rig({"page_ms": 4000})
        rig.device()
        proc = rig.popen_scanimage(["--source", SRC_FLATBED, "-o", rig.path("a.pnm")] + SMALL)
        wait_for(self.started(rig), "the job start")
        time.sleep(0.3)
        rc, _, err = self.interrupt(proc)
        self.assertRegex(err, "Operation was cancell?ed")
        self.assertNotIn("Error during device I/O", err)
        self.assertCleanTrace(rig)

    def test_sigint_during_a_feeder_batch(self):
        rig = self.rig({"sheets": 8, "page_ms": 1500})
        rig.device()
        prefix = rig.path("p")
        proc = rig.popen_scanimage(["--source", SRC_ADF, "--batch=" + prefix + "%d.pnm",
                                    "--format=pnm"] + SMALL)
        wait_for(lambda: os.path.exists(prefix + "2.pnm"), "page 2")
        rc, _, err = self.interrupt(proc)
        self.assertRegex(err, "Operation was cancell?ed")
        pages = [n for n in range(1, 9) if os.path.exists("%s%d.pnm" % (prefix, n))]
        self.assertLess(len(pages), 8)
        for n in pages[:2]:
            got = scanrig.read_pnm("%s%d.pnm" % (prefix, n))
            self.assertEqual(got, rig.expected(n))
        self.assertCleanTrace(rig)

    def test_sigint_while_the_front_end_writes_its_output(self):
        # stdout is a pipe that nobody reads: scanimage blocks writing, and
        # its signal handler cancels outside any entry point.
        rig = self.rig()
        rig.device()
        proc = rig.popen_scanimage(["--source", SRC_FLATBED, "--mode", COLOUR,
                                    "--resolution", "300", "--format=pnm"])
        wait_for(lambda: any(l.startswith("ReadImageData") for l in rig.trace_lines()),
                 "the page")
        time.sleep(0.5)
        rc, out, err = self.interrupt(proc)
        self.assertLess(len(out), 2480 * 3507 * 3)
        self.assertCleanTrace(rig)

    def test_sigint_on_a_stalled_library(self):
        for profile in ({"stall": 1}, {"sheets": 3, "stall": 2}, {"stall": 1, "stall_status": 4}):
            with self.subTest(profile=profile):
                rig = self.rig(profile)
                rig.device()
                proc = rig.popen_scanimage(["--source", SRC_ADF, "--batch=" + rig.path("p%d.pnm"),
                                            "--format=pnm"] + SMALL)
                wait_for(self.started(rig), "the job start")
                if profile.get("stall") == 2:
                    wait_for(lambda: any(l.startswith("ReadImageData") for l in rig.trace_lines()),
                             "page 1")
                time.sleep(0.5)
                rc, _, err = self.interrupt(proc)
                self.assertRegex(err, "Operation was cancell?ed")
                self.assertCleanTrace(rig)


def pages_read(rig):
    """Page numbers that the library handed out with an image, in order."""
    return [f["pagenum"] for _, f in scanrig.qxsim.trace_ops(rig.trace, "ReadImageData")
            if f.get("pagenum", "0") != "0"]


class CancelStopsTheScanner(CancelCase):
    """A cancel stops the device (AbortScanning): the rest of the stack is
    not fed through the scanner. A library that ignores the abort, and the
    settings key CancelDrain=1, leave the job to the drain, which hands
    every page back and ends the job at the library's end."""

    def test_one_page_scan_from_a_full_feeder(self):
        rig = self.rig({"sheets": 20})
        out = rig.path("one.pnm")
        r = rig.scanimage(["--source", SRC_ADF, "-o", out] + SMALL, timeout=HANG_GUARD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(scanrig.read_pnm(out), rig.expected(1))
        # Page 1, and at most the two pages the queue holds: page 2 comes
        # while page 1 is read, and page 3 once page 1's last read has
        # handed its image back, when scanimage is slow to cancel after it
        # (writing its file on a loaded machine). Never the stack.
        self.assertLessEqual(len(pages_read(rig)), 3, pages_read(rig))
        self.assertEqual(len(scanrig.qxsim.trace_ops(rig.trace, "AbortScanning")), 1)
        self.assertCleanTrace(rig)

    def test_cancel_at_page_3_of_40(self):
        cases = [  # profile, settings, abort called, every page read
            ({}, {}, True, False),
            ({"abort_ignored": 1}, {}, True, True),
            ({}, {"CancelDrain": 1}, False, True),
        ]
        for profile, settings, aborted, drained in cases:
            with self.subTest(profile=profile, settings=settings):
                rig = self.rig(dict({"sheets": 40, "page_ms": 100}, **profile), settings)
                rig.device()
                prefix = rig.path("p")
                proc = rig.popen_scanimage(["--source", SRC_ADF, "--batch=" + prefix + "%d.pnm",
                                            "--format=pnm"] + SMALL)
                wait_for(lambda: os.path.exists(prefix + "3.pnm"), "page 3")
                rc, _, err = self.interrupt(proc)
                self.assertRegex(err, "Operation was cancell?ed")
                read = pages_read(rig)
                self.assertEqual(len(scanrig.qxsim.trace_ops(rig.trace, "AbortScanning")), 1 if aborted else 0)
                if drained:
                    self.assertEqual(len(read), 40)  # drained to the library's end of job
                else:
                    # The pages delivered (three or more: scanimage may go on
                    # while the signal is on its way), the queue, a sheet in
                    # the scanner.
                    delivered = len(glob.glob(prefix + "*.pnm"))
                    self.assertLessEqual(len(read), delivered + 4, (delivered, read))
                self.assertCleanTrace(rig)

    def test_queued_pages_go_back_while_the_front_end_idles(self):
        # The front end cancels after page 1 (the reader holds pages 2 and
        # 3) and then does nothing: the reader hands both back and stops
        # the scanner without waiting for the front end's next call.
        rig = self.rig({"sheets": 10})
        name = rig.device().split(":", 1)[1]
        proc = harness.popen([scanrig.DRIVER, name, "open", "set:source=" + SRC_ADF, "start", "page:-",
                              "sleep:500", "cancel", "sleep:8000", "close"], env=rig.env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def freed():
            return {f["pagenum"] for _, f in scanrig.qxsim.trace_ops(rig.trace, "FreeImageData")}

        wait_for(lambda: {"1", "2", "3"} <= freed() and scanrig.qxsim.trace_ops(rig.trace, "AbortScanning"),
                 "the queued pages handed back", limit=6)
        self.assertIsNone(proc.poll(), "the driver is still idle")
        out, err = proc.communicate(timeout=HANG_GUARD)
        harness.finish(proc, err)
        self.assertCleanTrace(rig)


# A short job of small pages that the stand-in hands out as fast as the
# reader polls: a batch takes milliseconds, so that many cancels at random
# moments fit in seconds.
FAST_FEEDER = {"sheets": 3, "receiving_polls": 0, "next_page_polls": 0}
RACE_RUNS = 200


class CancelAtRandomMoments(CancelCase):
    def test_cancel_from_a_second_thread_and_from_a_signal_handler(self):
        for how in ("thread", "signal"):
            with self.subTest(how=how):
                rig = self.rig(FAST_FEEDER)
                lines, r = rig.driver(["open", "set:source=" + SRC_ADF, "set:mode=True Gray",
                                       "set:resolution=100", "set:br-x=20", "set:br-y=20",
                                       "race:%s:%d" % (how, RACE_RUNS), "close"],
                                      timeout=HANG_GUARD)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn(scanrig.LEAK.encode(), r.stderr)
                result = [l for l in lines if l.startswith("race")]
                print(result)
                self.assertEqual(len(result), 1, lines)
                fields = dict(w.split("=") for w in result[0].split()[2:])
                self.assertEqual(fields["other"], "0", result)
                self.assertEqual(int(fields["cancelled"]) + int(fields["complete"]), RACE_RUNS)
                # the moments cover both outcomes
                self.assertGreater(int(fields["cancelled"]), 0, result)
                self.assertCleanTrace(rig)


class ScanimageInterruptedAtRandomMoments(CancelCase):
    # Pages 200 ms apart (the reader sees a page when it is ready), so that
    # the window lies within the batch: a signal after scanimage's end of
    # the batch reaches its handler after sane_close, where no backend can
    # help it. The feeder empties at the job's start, so a job that
    # scanimage starts after a cancel between two pages ends at once with
    # NO_DOCS.
    PROFILE = {"sheets": 2, "page_ms": 200, "feeder_consume": 1}
    WINDOW = 0.35  # seconds after StartScanning: within the batch

    def one_run(self, rig, n, rng):
        trace = rig.path("t%d" % n)
        prefix = rig.path("r%d-" % n)
        proc = rig.popen_scanimage(["--source", SRC_ADF, "--batch=" + prefix + "%d.pnm",
                                    "--format=pnm"] + SMALL, extra_env={"QXSIM_TRACE": trace})
        wait_for(lambda: any(l.startswith("StartScanning")
                             for l in scanrig.qxsim.trace_lines(trace)), "the job start")
        time.sleep(rng.uniform(0, self.WINDOW))
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=HANG_GUARD)
        harness.finish(proc, err)
        err = err.decode(errors="replace")
        pages = [f for f in os.listdir(rig.dir) if f.startswith("r%d-" % n)]
        for f in pages:
            page = int(f[len("r%d-" % n):-4])
            got = scanrig.read_pnm(os.path.join(rig.dir, f))
            pnm = scanrig.qxsim.expected_page(trace, page, profile=rig.profile, job=1)
            if pnm is None or got != scanrig.parse_pnm(pnm):
                return "run %d: page %s is not the library's" % (n, f)
        if "Operation was cancel" in err:
            return "cancelled"
        if proc.returncode == 0 and "Batch terminated" in err:
            return "complete"
        return "run %d: status %d: %s" % (n, proc.returncode, err[-300:])

    def test_sigint_at_random_moments(self):
        rig = self.rig(self.PROFILE)
        rig.device()
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        print("seed", seed)
        rngs = [random.Random(seed + n) for n in range(RACE_RUNS)]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            outcomes = list(pool.map(lambda n: self.one_run(rig, n, rngs[n]), range(RACE_RUNS)))
        odd = [o for o in outcomes if o not in ("cancelled", "complete")]
        self.assertEqual(odd, [])
        self.assertGreater(outcomes.count("cancelled"), 0)
        print("cancelled", outcomes.count("cancelled"), "complete", outcomes.count("complete"))


class DriverSequences(CancelCase):
    def run_driver(self, rig, commands):
        lines, r = rig.driver(commands, timeout=HANG_GUARD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(scanrig.LEAK.encode(), r.stderr)
        return lines

    def test_several_jobs_and_cancels_in_one_process(self):
        rig = self.rig({"sheets": 3})
        lines = self.run_driver(rig, [
            "open", "set:source=" + SRC_ADF, "set:mode=True Gray", "set:resolution=100",
            "batch:" + rig.path("a"), "cancel",
            "start", "read:1000", "cancel", "read:100",
            "start", "page:-", "cancel",
            "set:mode=Black & White", "batch:" + rig.path("b"), "cancel", "close"])
        self.assertEqual(lines, [
            "init GOOD", "open GOOD", "set GOOD", "set GOOD", "set GOOD",
            "batch 3 NO_DOCS", "cancel",
            "start GOOD", lines[8], "cancel", "read CANCELLED 0",
            "start GOOD", lines[12], "cancel",
            "set GOOD", "batch 3 NO_DOCS", "cancel", "close", "exit"])
        self.assertTrue(lines[12].startswith("page EOF "), lines[12])
        for n in (1, 2, 3):
            self.assertEqual(scanrig.read_pnm(rig.path("a%d.pnm" % n)), rig.expected(n, job=1))
            self.assertEqual(scanrig.read_pnm(rig.path("b%d.pnm" % n)), rig.expected(n, job=4))
        self.assertCleanTrace(rig)

    def test_a_job_keeps_the_mode_it_was_started_with(self):
        rig = self.rig({"sheets": 2})
        lines = self.run_driver(rig, [
            "open", "set:source=" + SRC_ADF, "set:mode=" + COLOUR, "set:resolution=100",
            "start", "page:" + rig.path("f1.pnm"),
            "set:mode=True Gray", "start", "params", "page:" + rig.path("f2.pnm"), "cancel",
            "start", "params", "page:" + rig.path("g1.pnm"), "cancel", "close"])
        self.assertEqual(lines[7:9], ["set GOOD", "start GOOD"])
        fmt, depth, ppl, _, bpl = lines[9].split()[2:]
        self.assertEqual((fmt, depth, int(bpl)), ("1", "8", 3 * int(ppl)))  # RGB
        self.assertEqual(scanrig.read_pnm(rig.path("f2.pnm")), rig.expected(2, job=1))
        # the next job takes the new mode
        self.assertEqual(lines[13].split()[2:4], ["0", "8"])
        self.assertEqual(scanrig.read_pnm(rig.path("g1.pnm")), rig.expected(1, job=2))
        self.assertCleanTrace(rig)

    def test_parameters_during_a_scan_are_the_pages(self):
        rig = self.rig()
        lines = self.run_driver(rig, [
            "open", "set:source=" + SRC_FLATBED, "set:mode=True Gray", "set:resolution=300",
            "set:tl-x=0", "set:tl-y=0", "set:br-x=100", "set:br-y=150",
            "params", "start", "params", "page:-", "cancel", "params", "close"])
        # the option area is aligned to 16 pixels; the library's page is not
        self.assertEqual(lines[9], "params GOOD 0 8 1184 1776 1184")
        info, _ = scanrig.qxsim.job_info(rig.trace, profile=rig.profile)
        self.assertEqual(lines[11], "params GOOD 0 8 %s %s %s" % (info["width"], info["height"],
                                                                info["width"]))
        self.assertEqual(lines[12], "page EOF %d" % (int(info["width"]) * int(info["height"])))
        self.assertEqual(lines[14], lines[9])
        self.assertCleanTrace(rig)

    def test_second_handle_is_busy_while_the_first_scans(self):
        rig = self.rig({"sheets": 2})
        lines = self.run_driver(rig, [
            "open", "open@1", "set:source=" + SRC_ADF, "set@1:source=" + SRC_FLATBED,
            "start", "start@1", "page:-", "cancel",
            "start@1", "page@1:-", "cancel@1", "close@1", "close"])
        self.assertEqual(lines[5:8], ["start GOOD", "start DEVICE_BUSY", lines[7]])
        self.assertEqual(lines[9], "start GOOD")
        self.assertTrue(lines[10].startswith("page EOF"), lines[10])
        starts = rig.start_params()
        self.assertEqual([s["paperSource"] for s in starts], ["2", "1"])
        self.assertCleanTrace(rig)

    def test_each_handle_scans_from_its_own_device(self):
        rig = self.rig()
        scanrig.harness.write_file(scanrig.harness.NETDEV, "".join(
            'DEVICE=%s , "%s" , 0xf0a5:0x1400 , IP-ADDRESS=%s \n' % (name, scanrig.MODEL, addr)
            for name, addr in (("first", "127.0.0.1"), ("second", "127.0.0.2"))))
        r = scanrig.harness.run(["scanimage", "-f", "%d%n", "-L"], env=rig.env())
        names = [l.split(":", 1)[1] for l in r.stdout.decode().splitlines() if l.strip()]
        self.assertEqual(len(names), 2, r.stdout)
        rig.reset_trace()
        lines = self.run_driver(rig, [
            "open:" + names[0], "open@1:" + names[1], "set:source=" + SRC_FLATBED,
            "start", "page:-", "cancel", "start", "page:-", "cancel", "close", "close@1"])
        self.assertEqual(lines[4], "start GOOD")
        ops = [(op, f) for op, f in scanrig.qxsim.trace_ops(rig.trace)
               if op in ("SelectDevice", "StartScanning")]
        # opening selects the first, then the second; the first's job
        # selects the first again, once
        self.assertEqual([(op, f.get("address")) for op, f in ops],
                         [("SelectDevice", "127.0.0.1"), ("SelectDevice", "127.0.0.2"),
                          ("SelectDevice", "127.0.0.1"), ("StartScanning", None),
                          ("StartScanning", None)])
        self.assertCleanTrace(rig)

    def test_refused_job_start_leaves_no_job_behind(self):
        rig = self.rig({"result_start": "0x71000009"})
        lines = self.run_driver(rig, ["open", "start", "start", "read:10", "cancel", "close"])
        self.assertEqual(lines[2:6], ["start IO_ERROR", "start IO_ERROR", "read INVAL 0", "cancel"])
        self.assertEqual(len(rig.start_params()), 2)
        self.assertCleanTrace(rig)

    def test_page_numbers_up_to_the_limit(self):
        # A library whose page counter does not restart at 1: its last page
        # is number 2147483647. The batch is whole, and a job cancelled
        # after its first page ends at once.
        rig = self.rig({"sheets": 3, "first_pagenum": 2147483645})
        r = rig.scanimage(["--source", SRC_ADF, "--batch=" + rig.path("p%d.pnm"),
                           "--format=pnm"] + SMALL, timeout=HANG_GUARD)
        self.assertEqual(r.returncode, 0, r.stderr)
        for n in (1, 2, 3):
            self.assertEqual(scanrig.read_pnm(rig.path("p%d.pnm" % n)), rig.expected(n))
        self.assertFalse(os.path.exists(rig.path("p4.pnm")))
        self.assertCleanTrace(rig)
        rig.reset_trace()
        lines = self.run_driver(rig, ["open", "set:source=" + SRC_ADF, "set:resolution=100",
                                      "start", "page:-", "sleep:500", "cancel", "start", "close"])
        self.assertEqual(lines[4], "start GOOD")
        self.assertEqual(lines[8], "start GOOD")
        frees = [f["pagenum"] for _, f in scanrig.qxsim.trace_ops(rig.trace, "FreeImageData")]
        self.assertIn("2147483647", frees)
        self.assertCleanTrace(rig)

    def test_job_ended_without_end_of_job_hands_every_page_back(self):
        # the reader holds pages 2 and 3 (the queue's limit) when the job is
        # cancelled before the library's end of job: the pages still in the
        # list are handed back at the cancel
        rig = self.rig({"sheets": 5, "page_results": "4:0x10000091"})
        lines = self.run_driver(rig, ["open", "set:source=" + SRC_ADF, "start", "page:-",
                                      "sleep:500", "cancel", "close"])
        self.assertEqual(lines[3], "start GOOD")
        frees = [f["pagenum"] for _, f in scanrig.qxsim.trace_ops(rig.trace, "FreeImageData")]
        self.assertEqual(sorted(set(frees) & {"1", "2", "3"}), ["1", "2", "3"])
        self.assertCleanTrace(rig)


if __name__ == "__main__":
    unittest.main()
