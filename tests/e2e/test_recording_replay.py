# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""A session recorded through the recorder library (recorder/) and replayed
in the stand-in (profile key replay=): scanimage gets the same as without
the recorder, and the same again from the replay; the replay answers with
the recorded device's capabilities; a job that asks for something else
than the recorded one is reported field by field; a damaged recording
makes CreateInstance give NULL with a clear message."""

import os
import re
import subprocess
import sys
import unittest

import harness
import qxsim
import scanrig

RECORDER_DIR = os.environ["PELORA_RECORDER_DIR"]
SHOW = os.environ["PELORA_QXREC_SHOW"]
STRIP = os.environ["PELORA_QXREC_STRIP"]
SIMULATOR = os.path.join(harness.SCANCORE_DIR, "libQxScanCoreApi.so.3")
# A duplex batch of two sheets whose last page jams, set through scanimage.
BATCH_ARGS = ["--source", scanrig.SRC_DUPLEX, "--mode", "True Gray", "--resolution", "100",
              "-l", "3", "-t", "2", "-x", "40", "-y", "30", "--MultifeedDetection=yes"]
JAMMED = {"sheets": 2, "page_results": "4:0x10000091", "insertion_polls": 1}


class RecordingCase(scanrig.RigCase):
    """The scanning rig with a recording's path and profiles written in
    its folder (also the base of the other recording tests)."""

    def setUp(self):
        self.scanner = self.rig()
        self.device = self.scanner.device()
        self.work = self.scanner.dir
        self.recording = self.scanner.path("session.qxrec")

    def profile(self, name, values):
        path = os.path.join(self.work, name)
        harness.write_profile(path, values)
        return path


class Recording(RecordingCase):
    def replay_profile(self, timing=1):
        return self.profile("replay", {"replay": self.recording, "replay_timing": timing})

    def env(self, profile, record=None, trace=None):
        """The stand-in with a profile; with record, through the recorder
        writing that file."""
        env = {"QXSIM_PROFILE": profile or "", "QXSIM_TRACE": trace or harness.fresh_trace()}
        if record is not None:
            env["LD_LIBRARY_PATH"] = harness.BACKEND_DIR + ":" + RECORDER_DIR
            env["QXREC_LIBRARY"] = SIMULATOR
            env["QXREC_FILE"] = record
        return env

    @staticmethod
    def said(stderr):
        """scanimage's standard error, with where a device condition was
        reported folded: a jam the scanner reports after the backend
        announced its page comes at sane_read (with a "Scanned page N.
        (scanner status = 6)" line), before it at sane_start, depending on
        how far the device had got, and scanimage then counts the failed page
        among those scanned; the pages and the status are the same."""
        lines = [re.sub(r"^scanimage: sane_(start|read): ", "scanimage: ", l) for l in stderr.split("\n")]
        ends = [l for l in lines if re.match(r"Scanned page \d+\. \(scanner status = [1-9]\d*\)$", l)]
        if any(not l.endswith("status = 5)") for l in ends):
            # a read failed (not EOF): scanimage counts its page among the pages scanned
            lines = [re.sub(r"^Batch terminated, (\d+) pages? scanned$", Recording.one_page_less, l) for l in lines]
        return "\n".join(l for l in lines if l not in ends)

    @staticmethod
    def one_page_less(m):
        n = int(m.group(1)) - 1
        return "Batch terminated, %d page%s scanned" % (n, "s"[:n != 1])

    def batch(self, name, env, args=BATCH_ARGS):
        """scanimage --batch; returns (exit status, standard error as said(),
        [page bytes])."""
        out = os.path.join(self.work, name)
        os.mkdir(out)
        r = self.scanner.scanimage(["--batch=" + os.path.join(out, "p%d.pnm")] + args, extra_env=env)
        pages = []
        while os.path.exists(os.path.join(out, "p%d.pnm" % (len(pages) + 1))):
            with open(os.path.join(out, "p%d.pnm" % (len(pages) + 1)), "rb") as f:
                pages.append(f.read())
        return r.returncode, self.said(r.stderr.decode()), pages

    def statuses(self, trace):
        return [f["result"] for op, f in qxsim.trace_ops(trace, "GetScanStatus")]

    @staticmethod
    def decisive(statuses):
        """The statuses that are not waiting (STANDBY, WAITINGNEXTPAGE,
        RECEIVING, WAITINGDOCUMENTINSERTION)."""
        return [s for s in statuses if s not in ("0x0", "0x1", "0x2", "0x4")]

    def test_recorded_batch_replays_byte_for_byte(self):
        jammed = self.profile("jammed", JAMMED)
        plain = self.batch("plain", self.env(jammed))
        self.assertIn("Document feeder jammed", plain[1])
        self.assertEqual(len(plain[2]), 3)

        rec_trace = os.path.join(self.work, "recorded.trace")
        recorded = self.batch("recorded", self.env(jammed, self.recording, rec_trace))
        self.assertEqual(recorded, plain, "the recorder changed what scanimage got")

        replay_trace = os.path.join(self.work, "replay.trace")
        replayed = self.batch("replayed", self.env(self.replay_profile(),
                                                   trace=replay_trace))
        self.assertEqual(replayed, plain, "the replay differs from the recorded session")
        # The replay answers each poll with the status the recorded device
        # had at its moment: how many waiting statuses a backend sees
        # depends on when it polls; the pages ready and the end do not.
        self.assertEqual(self.decisive(self.statuses(replay_trace)), self.decisive(self.statuses(rec_trace)))
        self.assertEqual([l for l in qxsim.trace_lines(replay_trace) if l.startswith("MISMATCH")], [])
        self.scanner.trace = replay_trace
        self.assertCleanTrace(self.scanner)

        # The reader shows every operation with its records.
        show = subprocess.run([SHOW, self.recording], capture_output=True, text=True, check=True).stdout
        self.assertIn("pages with their pixels", show)
        for op in ("CreateInstance", "SelectDevice", "QueryDeviceCapabilities", "StartScanning", "GetScanStatus", "ReadImageData", "FreeImageData", "UnInitialize"):
            self.assertIn(" %s " % op, show)
        self.assertIn("result=0x10000091", show)
        self.assertIn("multifeedDetect=1", show)

    def test_push_scan_record_is_replayed(self):
        # A device of another kind scans in push-scan mode; its push-scan
        # record asks for duplex: a replay that answered otherwise would
        # start another job (a mismatch) and deliver other pages.
        push = self.profile("push", {"category": 1, "pushscan_valid": 1, "pushscan_duplex": 1, "sheets": 2})
        args = ["--source", scanrig.SRC_FLATBED, "--resolution", "100", "-x", "30", "-y", "20"]
        plain = self.batch("plain", self.env(push), args)
        self.assertEqual(len(plain[2]), 4)
        self.assertEqual(self.batch("recorded", self.env(push, self.recording), args), plain)
        trace = os.path.join(self.work, "replay.trace")
        self.assertEqual(self.batch("replayed", self.env(self.replay_profile(timing=0), trace=trace), args), plain)
        starts = qxsim.trace_ops(trace, "StartScanning")
        self.assertEqual([(f["paperSource"], f["duplextype"]) for _, f in starts], [("0", "1")])
        self.assertEqual(qxsim.trace_ops(trace, "MISMATCH"), [])

    def driver(self, name, env):
        """Two sessions in one process (sane_exit, sane_init): the driver's
        status lines and the pages of both batches."""
        out = os.path.join(self.work, name)
        os.mkdir(out)
        small = ["set:resolution=100", "set:br-x=30", "set:br-y=20", "set:mode=True Gray"]
        lines, _ = self.scanner.driver(
            ["open"] + small + ["set:source=" + scanrig.SRC_DUPLEX, "batch:%s/a" % out, "close", "reinit",
                                "open"] + small + ["set:source=" + scanrig.SRC_ADF, "batch:%s/b" % out, "close"],
            extra_env=env)
        pages = {}
        for f in sorted(os.listdir(out)):
            with open(os.path.join(out, f), "rb") as fh:
                pages[f] = fh.read()
        return lines, pages

    def test_every_session_of_a_process_is_recorded_and_replayed(self):
        jammed = self.profile("jammed", JAMMED)
        plain = self.driver("plain", self.env(jammed))
        self.assertIn("batch 3 JAMMED", plain[0])
        self.assertEqual(sorted(plain[1]), ["a1.pnm", "a2.pnm", "a3.pnm", "b1.pnm", "b2.pnm"])
        self.assertEqual(self.driver("recorded", self.env(jammed, self.recording)), plain)
        show = subprocess.run([SHOW, self.recording], capture_output=True, text=True, check=True).stdout
        self.assertEqual(show.count(" CreateInstance "), 2)
        self.assertEqual(self.driver("replayed", self.env(self.replay_profile(timing=0))), plain)

    def test_sizes_only_keeps_no_pixels(self):
        jammed = self.profile("jammed", JAMMED)
        env = self.env(jammed, self.recording)
        env["QXREC_PIXELS"] = "sizes"
        status, _, pages = self.batch("recorded", env)
        show = subprocess.run([SHOW, self.recording], capture_output=True, text=True, check=True).stdout
        self.assertIn("page sizes and checksums only", show)
        self.assertNotIn("zlib", show)
        self.assertEqual(show.count("pixels=omitted"), 3)
        # Replayed pages have the recorded sizes (blank content), and the
        # replay says so.
        replayed = self.batch("replayed", self.env(self.replay_profile(timing=0)))
        self.assertIn("holds the pages' sizes only: every page replayed is blank", replayed[1])
        self.assertEqual(replayed[0], status)
        self.assertEqual([len(p) for p in replayed[2]], [len(p) for p in pages])
        self.assertNotEqual(replayed[2], pages)

    def test_pages_extracted_stripped_and_compared(self):
        # qxrec-show -p gives the pages scanimage got; qxrec-strip's copies
        # replay with blank pages of the same sizes, -a without the address
        # (and without comparing it); --diff finds the first call that
        # differs between two recordings.
        jammed = self.profile("jammed", JAMMED)
        # Settings that name the user: a comment, a program's path.
        harness.write_file(harness.SETTINGS, "MEMCHK=2\n# alice's desk scanner\n"
                           "SKEYAPP=/home/alice/bin/scan-to-mail\nSKEYDSENABLE=0\n")
        status, _, pages = self.batch("recorded", self.env(jammed, self.recording))
        for n, page in enumerate(pages, 1):
            extracted = subprocess.run([SHOW, "-p", str(n), self.recording], capture_output=True, check=True).stdout
            self.assertEqual(scanrig.parse_pnm(extracted), scanrig.parse_pnm(page))
        stripped = self.scanner.path("stripped.qxrec")
        anonymous = self.scanner.path("anonymous.qxrec")
        subprocess.run([STRIP, self.recording, stripped], check=True)
        subprocess.run([STRIP, "-a", self.recording, anonymous], check=True)
        shown = subprocess.run([SHOW, anonymous], capture_output=True, text=True, check=True).stdout
        self.assertIn("device names and addresses removed", shown)
        self.assertNotIn("127.0.0.1", shown)
        self.assertNotIn("zlib", shown)
        # The stripped copy identifies nobody: no process numbers, paths,
        # settings texts or comments, no page checksums; what says which
        # software recorded stays.
        info = [l.strip() for l in shown.splitlines() if l.startswith("    ")]
        for text in ("alice", "scan-to-mail", "desk scanner", harness.BUILD, "pid="):
            self.assertNotIn(text, shown)
        self.assertEqual([l for l in info if "/" in l], [])
        for line in ("program=scanimage", "library=libQxScanCoreApi.so.3", "backend=libsane-pelora1.so.1",
                     "settings: MEMCHK=2", "settings: SKEYAPP=(removed)", "settings: SKEYDSENABLE=0",
                     "pixels=sizes"):
            self.assertIn(line, info)
        self.assertTrue(any(l.startswith("library_build_id=") for l in info), info)
        self.assertEqual(set(re.findall(r" crc32=(0x[0-9a-f]+)", shown)), {"0x0"})
        kept = subprocess.run([SHOW, stripped], capture_output=True, text=True, check=True).stdout
        self.assertIn("SKEYAPP=/home/alice/bin/scan-to-mail", kept)
        self.assertIn("    pixels=sizes\n", kept)
        for copy in (stripped, anonymous):
            with self.subTest(copy):
                harness.write_profile(self.scanner.path("p"), {"replay": copy, "replay_timing": 0})
                trace = harness.fresh_trace()
                replayed = self.batch("from-" + os.path.basename(copy), self.env(self.scanner.path("p"), trace=trace))
                self.assertEqual(replayed[0], status)
                self.assertEqual([len(p) for p in replayed[2]], [len(p) for p in pages])
                self.assertEqual(qxsim.trace_ops(trace, "MISMATCH"), [])

        same = subprocess.run([SHOW, "--diff", self.recording, stripped], capture_output=True, text=True)
        self.assertEqual(same.returncode, 1)
        first = next(l for l in same.stdout.splitlines() if l.startswith("-#"))
        self.assertIn(" ReadImageData ", first)
        self.assertIn("pixels=zlib:", first)
        other = self.scanner.path("other.qxrec")
        self.batch("other", self.env(jammed, other), [a if a != "100" else "150" for a in BATCH_ARGS])
        diff = subprocess.run([SHOW, "--diff", self.recording, other], capture_output=True, text=True)
        self.assertEqual(diff.returncode, 1)
        lines = diff.stdout.splitlines()
        self.assertEqual(lines[:2], ["--- " + self.recording, "+++ " + other])
        minus = next(l for l in lines if l.startswith("-#"))
        plus = next(l for l in lines if l.startswith("+#"))
        self.assertIn("Begun StartScanning resolutionX=100", minus)
        self.assertIn("Begun StartScanning resolutionX=150", plus)
        self.assertEqual(subprocess.run([SHOW, "--diff", self.recording, self.recording]).returncode, 0)

    def test_recorded_calls_not_made_are_reported(self):
        # The corpus's session in which the front end cancelled after two
        # pages, replayed by a batch that reads on: the replay ends with
        # the recorded cancel not made, and says so.
        sys.path.insert(0, os.path.join(harness.SOURCE, "tests", "recordings"))
        import corpus
        expect = corpus.load_expectation("cancel")
        out = self.scanner.path("out")
        os.mkdir(out)
        commands = [c.replace("{out}", out).replace(":2", "") for c in expect["driver"] if c != "cancel"]
        sys.path.insert(0, os.path.join(harness.SOURCE, "tests", "recordings"))
        import qxrecfile
        _, recs = qxrecfile.read(corpus.recording("cancel"))
        abort = 1 + next(i for i, rec in enumerate(recs) if rec.kind == 17)
        trace = harness.fresh_trace()
        harness.write_profile(self.scanner.path("p"), {"replay": corpus.recording("cancel"), "replay_timing": 0})
        lines, r = self.scanner.driver(commands, extra_env={"QXSIM_PROFILE": self.scanner.path("p"),
                                                            "QXSIM_TRACE": trace})
        stderr = r.stderr.decode()
        self.assertIn("recorded call not made: AbortScanning (record %d, job 1): the recorded session cancelled here"
                      % abort, stderr)
        self.assertIn("MISMATCH AbortScanning job=1 record=%d reason=not-made" % abort, qxsim.trace_lines(trace))

    def test_diff_compares_each_thread_in_its_own_order(self):
        # The same batch recorded twice: the page reader's records and the
        # front end's interleave as the moment had it, each thread's are
        # the same.
        plain = self.profile("plain", {"sheets": 3})
        args = ["--source", scanrig.SRC_ADF, "--mode", "True Gray", "--resolution", "100", "-x", "40", "-y", "30"]
        again = self.scanner.path("again.qxrec")
        self.batch("first", self.env(plain, self.recording), args)
        self.batch("second", self.env(plain, again), args)
        r = subprocess.run([SHOW, "--diff", self.recording, again], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        other = self.scanner.path("other.qxrec")
        self.batch("third", self.env(self.profile("four", {"sheets": 4}), other), args)
        r = subprocess.run([SHOW, "--diff", self.recording, other], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("@@ thread 1: first difference: ", r.stdout)
        self.assertEqual(subprocess.run([SHOW, "--diff", self.recording, self.scanner.path("none")],
                                        capture_output=True).returncode, 2)

    def test_recorder_that_cannot_write_changes_nothing(self):
        jammed = self.profile("jammed", JAMMED)
        plain = self.batch("plain", self.env(jammed))
        status, stderr, pages = self.batch(
            "recorded", self.env(jammed, os.path.join(self.work, "missing", "session.qxrec")))
        self.assertIn("qxrec: cannot write recording", stderr)
        self.assertEqual((status, pages), (plain[0], plain[2]))
        self.assertEqual([l for l in stderr.splitlines() if not l.startswith("qxrec:")],
                         plain[1].splitlines())

    def options(self, env):
        return self.scanner.scanimage(["-A"], extra_env=env).stdout.decode()

    def test_replay_gives_the_recorded_capabilities(self):
        card = self.profile("card", {"src_flatbed": 0, "src_feeder": 0, "src_duplex": 0, "src_card": 1,
                                     "mode_color24": 0, "resolutions": "150 300"})
        direct = self.options(self.env(card))
        self.assertEqual(self.options(self.env(card, self.recording)), direct)
        replayed = self.options(self.env(self.replay_profile(timing=0)))
        self.assertEqual(replayed, direct)
        self.assertNotEqual(replayed, self.options(self.env(None)))
        self.assertNotIn("Color", replayed)
        self.assertIn("--source Card Slot [", replayed)
        self.assertIn("150|300dpi", replayed)

    def test_scanparam_mismatch_is_reported_field_by_field(self):
        self.batch("recorded", self.env(self.profile("jammed", JAMMED), self.recording))
        trace = os.path.join(self.work, "replay.trace")
        other = [a if a != "100" else "150" for a in BATCH_ARGS]
        other[other.index("--MultifeedDetection=yes")] = "--MultifeedDetection=no"
        _, stderr, _ = self.batch("replayed", self.env(self.replay_profile(timing=0),
                                                       trace=trace), other)
        self.assertIn("qxsim: replay job 1: ScanParam resolutionX recorded 100, now 150", stderr)
        self.assertIn("qxsim: replay job 1: ScanParam multifeedDetect recorded 1, now 0", stderr)
        fields = {f["field"] for op, f in qxsim.trace_ops(trace, "MISMATCH")}
        self.assertEqual(fields, {"resolutionX", "resolutionY", "multifeedDetect"})

    def test_a_recording_of_format_version_1_replays(self):
        # The fuzz target's seed of format 1: a duplex job in black and
        # white whose second page jams, recorded at another address.
        old = os.path.join(harness.SOURCE, "fuzz", "corpus", "fuzz_qxrec", "session")
        show = subprocess.run([SHOW, old], capture_output=True, text=True, check=True).stdout
        self.assertIn("recording format 1", show)
        harness.write_profile(self.scanner.path("v1"), {"replay": old, "replay_timing": 0})
        trace = os.path.join(self.work, "replay.trace")
        status, stderr, pages = self.batch(
            "replayed", {"QXSIM_PROFILE": self.scanner.path("v1"), "QXSIM_TRACE": trace},
            ["--source", scanrig.SRC_DUPLEX, "--mode", "Black & White", "--resolution", "100", "-x", "8", "-y", "3"])
        self.assertEqual((status, len(pages)), (6, 1), stderr)
        # The backend of that time freed the jammed page; this one does not,
        # which the replay reports at its end.
        self.assertEqual([f.get("field", f.get("reason")) for _, f in qxsim.trace_ops(trace, "MISMATCH")],
                         ["address", "not-made"], stderr)
        self.assertIn("recorded call not made: FreeImageData (record 15, job 1)", stderr)

    def test_damaged_recording_gives_null(self):
        self.batch("recorded", self.env(self.profile("jammed", JAMMED), self.recording))
        with open(self.recording, "rb") as f:
            good = f.read()
        with open(os.path.join(harness.SOURCE, "fuzz", "corpus", "fuzz_qxrec", "session"), "rb") as f:
            v1 = f.read()
        cases = [
            # format 1 has no end record: a file cut short is refused
            ("truncated", v1[:len(v1) // 2], "truncated recording at byte"),
            ("header only", good[:20], "truncated recording: a header and no record"),
            ("not a recording", b"P5\n1 1\n255\n\0" * 2, "not a recording"),
            ("newer version", good[:8] + b"\x04\0\0\0" + good[12:], "format version 4"),
            # a damaged size is damage, not a file cut short
            ("huge record", good[:24] + b"\xff\xff\xff\x7f" + good[28:],
             "corrupt recording at byte 20: record 1: its head fails its CRC-32"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                path = os.path.join(self.work, "damaged")
                with open(path, "wb") as f:
                    f.write(data)
                harness.write_profile(os.path.join(self.work, "p"), {"replay": path})
                r = subprocess.run(
                    [sys.executable, "-c",
                     "import ctypes,sys; lib=ctypes.CDLL(sys.argv[1]); lib.CreateInstance.restype=ctypes.c_void_p;"
                     "print(lib.CreateInstance())", SIMULATOR],
                    capture_output=True, text=True,
                    env=harness.sane_env({"QXSIM_PROFILE": os.path.join(self.work, "p")}))
                self.assertEqual(r.stdout.strip(), "None")
                self.assertIn("qxsim: %s: " % path, r.stderr)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
