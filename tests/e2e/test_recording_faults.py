# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Recordings of the sessions that fail: a misbehaving maker's library (the
buggy shim of tests/rigs around the stand-in) scanned from directly,
through the recorder and from the replay; recordings cut short, with
absurd times, or in place of a FIFO; and the calls of the scan-core table
the backend never makes, through the recorder."""

import os
import subprocess
import sys
import textwrap
import time
import unittest

import harness
import qxsim
import scanrig
import test_recording_replay

sys.path.insert(0, os.path.join(harness.SOURCE, "tests", "recordings"))
import qxrecfile  # noqa: E402

RECORDER_DIR = os.environ["PELORA_RECORDER_DIR"]
BUGGY_DIR = os.environ["PELORA_BUGGY_DIR"]
SHOW = os.environ["PELORA_QXREC_SHOW"]
SIMULATOR = os.path.join(harness.SCANCORE_DIR, "libQxScanCoreApi.so.3")
RECORDER = os.path.join(RECORDER_DIR, "libQxScanCoreApi.so.3")
BUGGY = os.path.join(BUGGY_DIR, "libQxScanCoreApi.so.3")
FEEDER = ["--source", scanrig.SRC_ADF, "--mode", "True Gray", "--resolution", "100",
          "-x", "40", "-y", "30"]


class Faults(test_recording_replay.RecordingCase):
    def env(self, how, profile=None, bugs="", trace=None):
        """how: "direct" (the buggy library itself), "recorded" (through the
        recorder) or "replay" (the stand-in replaying self.recording)."""
        env = {"QXSIM_TRACE": trace or harness.fresh_trace(), "QXBUG": bugs, "QXBUG_LIBRARY": SIMULATOR,
               "QXSIM_PROFILE": profile or ""}
        if how == "direct":
            env["LD_LIBRARY_PATH"] = harness.BACKEND_DIR + ":" + BUGGY_DIR
        elif how == "recorded":
            env["LD_LIBRARY_PATH"] = harness.BACKEND_DIR + ":" + RECORDER_DIR
            env["QXREC_LIBRARY"] = BUGGY
            env["QXREC_FILE"] = self.recording
        else:
            env["QXSIM_PROFILE"] = self.profile("replay", {"replay": self.recording, "replay_timing": 0})
        return env

    def batch(self, name, env, args=FEEDER, timeout=120):
        """scanimage --batch: (exit status, [page bytes], standard error)."""
        out = os.path.join(self.work, name)
        os.makedirs(out, exist_ok=True)
        r = self.scanner.scanimage(["--batch=" + os.path.join(out, "p%d.pnm")] + args, extra_env=env,
                                   timeout=timeout)
        pages = []
        while os.path.exists(os.path.join(out, "p%d.pnm" % (len(pages) + 1))):
            with open(os.path.join(out, "p%d.pnm" % (len(pages) + 1)), "rb") as f:
                pages.append(f.read())
        return r.returncode, pages, r.stderr.decode()

    def three_ways(self, profile, bugs):
        """The same batch from the buggy library, through the recorder and
        from the replay: (status, pages) of each, and the replay's stderr."""
        direct = self.batch("direct", self.env("direct", profile, bugs))
        recorded = self.batch("recorded", self.env("recorded", profile, bugs))
        replayed = self.batch("replayed", self.env("replay"))
        return direct, recorded, replayed

    def show(self, *args):
        return subprocess.run([SHOW] + list(args), capture_output=True, text=True)

    def test_a_failed_read_with_a_stale_pointer(self):
        jam = self.profile("jam", {"sheets": 3, "page_results": "2:0x10000091"})
        direct, recorded, replayed = self.three_ways(jam, "stale-jam")
        self.assertEqual(direct[0], 6)
        self.assertIn("Document feeder jammed", direct[2])
        self.assertEqual(len(direct[1]), 1)
        self.assertEqual(recorded[:2], direct[:2])
        self.assertEqual(replayed[:2], direct[:2])
        listing = self.show(self.recording).stdout
        jammed = [l for l in listing.splitlines() if " ReadImageData " in l and "result=0x10000091" in l]
        self.assertEqual(len(jammed), 1)
        self.assertNotIn("pixels=", jammed[0])
        self.assertIn("complete (end record)", listing)

    def test_an_overstated_data_size(self):
        plain = self.profile("plain", {"sheets": 3})
        direct, recorded, replayed = self.three_ways(plain, "overstate")
        self.assertEqual((direct[0], len(direct[1])), (0, 3))
        self.assertEqual(recorded[:2], direct[:2])
        self.assertEqual(replayed[:2], direct[:2])

    def test_the_fatal_call_is_in_the_file(self):
        # A process killed inside a call (here while the library takes its
        # time in StartScanning): the call is begun in the file, never
        # completed, and the file has no end record.
        slow = self.env("recorded", self.profile("plain", {"sheets": 3}), "slow")
        p = subprocess.Popen(["scanimage", "-d", self.device, "--batch=" + os.path.join(self.work, "k%d.pnm")]
                             + FEEDER, env=self.scanner.env(slow), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not _begun(self.recording, 15):
            time.sleep(0.05)
        p.kill()
        p.wait()
        listing = self.show(self.recording)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn("never returned: StartScanning", listing.stdout)
        self.assertIn("cut short (no end record)", listing.stdout)

    def test_a_recording_cut_anywhere_never_hangs_the_replay(self):
        # The kill loop: the recording of a jammed batch cut after each of
        # its records in turn, and in the middle of each; every replay ends,
        # with the pages the cut left at most, a cut inside a job says the
        # calls past it are not in the recording, and an incomplete last
        # record is left out.
        jam = self.profile("jam", {"sheets": 3, "page_results": "3:0x10000091"})
        full = self.batch("recorded", self.env("recorded", jam))
        data, recs = qxrecfile.read(self.recording)
        cuts = [r.end for r in recs[:-1]] + [r.offset + (r.end - r.offset) // 2 for r in recs[1:]]
        create = next(r for r in recs if r.kind == qxrecfile.CREATE_INSTANCE)
        not_recorded = 0
        for n, cut in enumerate(cuts):
            with self.subTest(cut=cut):
                with open(self.recording, "wb") as f:
                    f.write(data[:cut])
                trace = harness.fresh_trace()
                start = time.monotonic()
                status, pages, stderr = self.batch("cut%d" % n, self.env("replay", trace=trace), timeout=60)
                self.assertLess(time.monotonic() - start, 30)
                self.assertEqual(pages, full[1][:len(pages)])
                if cut < create.end:
                    # no session yet: refused
                    self.assertIn("truncated recording", stderr)
                    continue
                self.assertIn("the recording was cut short", stderr)
                if cut not in (r.end for r in recs):
                    self.assertIn("the incomplete record at byte", stderr)
                if any(f.get("reason") == "not-recorded" for _, f in qxsim.trace_ops(trace)):
                    not_recorded += 1
        self.assertGreater(not_recorded, len(cuts) // 2)

    def test_an_absurd_recorded_time_is_refused(self):
        self.batch("recorded", self.env("recorded", self.profile("plain", {"sheets": 1})))
        data, recs = qxrecfile.read(self.recording)
        poll = next(r for r in recs if r.kind == qxrecfile.GET_SCAN_STATUS)
        with open(self.recording, "wb") as f:
            f.write(qxrecfile.with_duration(data, poll, 1 << 60))
        start = time.monotonic()
        r = self.scanner.scanimage(["-n"], extra_env=self.env("replay"), timeout=60)
        self.assertLess(time.monotonic() - start, 30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("duration of %d ns" % (1 << 60), r.stderr.decode())

    def test_a_fifo_in_place_of_the_file(self):
        os.mkfifo(self.recording)
        start = time.monotonic()
        r = self.scanner.scanimage(["-n"], extra_env=self.env("recorded"), timeout=60)
        self.assertEqual(r.returncode, 0)
        # Opened without waiting for a reader, and refused.
        self.assertIn("qxrec: cannot write recording %s: " % self.recording, r.stderr.decode())
        r = self.scanner.scanimage(["-n"], extra_env=self.env("replay"), timeout=60)
        self.assertIn("%s: cannot read recording: not a regular file" % self.recording, r.stderr.decode())
        self.assertLess(time.monotonic() - start, 30)

    def test_a_resolution_written_by_the_library_leaves_the_page_its_frame(self):
        # The library raises the resolution in the record during
        # StartScanning and still delivers the page asked for. Whether
        # sane_start meets the page on its way (a slow page: the library
        # reports RECEIVING first) or already there, the page keeps its own
        # frame, the plain library's page byte for byte; a frame foretold
        # from the record would be twelve times as wide and as high.
        for page_ms in (0, 300):
            with self.subTest(page_ms=page_ms):
                profile = self.profile("page%d" % page_ms, {"sheets": 1, "page_ms": page_ms})
                plain = self.batch("plain%d" % page_ms, self.env("direct", profile))
                written = self.batch("written%d" % page_ms, self.env("direct", profile, "scanparam"))
                self.assertEqual(written[0], 0, written[2])
                self.assertEqual(len(written[1]), 1, written[2])
                self.assertEqual(written[1], plain[1])

    def test_scanparam_written_by_the_library_is_replayed(self):
        # The library raises the resolution in the record during
        # StartScanning; the backend reads it afterwards (above 600 dpi its
        # bound on a stalled library is four times as long).
        stall = self.profile("stall", {"sheets": 2, "stall": 1})
        cmds = ["bounds:400:0:0", "open", "set:resolution=100", "set:br-x=30", "set:br-y=20",
                "set:source=" + scanrig.SRC_ADF, "batch:%s/b" % self.work]
        runs = {}
        for how in ("recorded", "replay"):
            env = self.env(how, stall, "scanparam")
            if how == "replay":
                env["QXSIM_PROFILE"] = self.profile("replay", {"replay": self.recording, "replay_timing": 1})
            start = time.monotonic()
            lines, _ = self.scanner.driver(cmds, extra_env=env, hooks=True)
            runs[how] = (lines, time.monotonic() - start, env["QXSIM_TRACE"])
        self.assertEqual(runs["replay"][0], runs["recorded"][0])
        self.assertGreater(runs["replay"][1], 1.5)
        # Every recorded call matches. The backend's bound on the stall runs
        # on its own clock, so a replay whose wait began a little later than
        # the recorded one may poll once past the recorded polls; that poll
        # and the read it leads to fail as not recorded, and the job ends as
        # it did (the lines above are equal).
        mismatches = [l for l in qxsim.trace_lines(runs["replay"][2]) if l.startswith("MISMATCH")]
        past = [l for l in mismatches if l.endswith(" reason=not-recorded")]
        self.assertEqual([l for l in mismatches if l not in past], [])
        self.assertLessEqual({l.split()[1] for l in past}, {"GetScanStatus", "ReadImageData"}, past)
        self.assertIn("resolutionX=1200", self.show(self.recording).stdout)

    def test_another_device_on_replay_is_a_mismatch(self):
        self.batch("recorded", self.env("recorded", self.profile("plain", {"sheets": 1})))
        with open(harness.NETDEV) as f:
            netdev = f.read()
        harness.write_file(harness.NETDEV, netdev.replace("127.0.0.1", "127.0.0.9"))
        trace = harness.fresh_trace()
        _, _, stderr = self.batch("replayed", self.env("replay", trace=trace))
        self.assertIn('qxsim: replay job 0: SelectDevice address recorded "127.0.0.1", now "127.0.0.9"', stderr)
        fields = [(f["field"], f["recorded"], f["replayed"]) for _, f in qxsim.trace_ops(trace, "MISMATCH")
                  if "field" in f]
        self.assertIn(("address", "127.0.0.1", "127.0.0.9"), fields)

    def test_slow_operations_are_paced_on_replay(self):
        plain = self.profile("plain", {"sheets": 1})
        args = ["--resolution", "100", "-x", "20", "-y", "20"]
        start = time.monotonic()
        self.scanner.scanimage(args + ["-o", self.scanner.path("a.pnm")],
                               extra_env=self.env("recorded", plain, "slow"))
        recorded = time.monotonic() - start
        env = self.env("replay")
        env["QXSIM_PROFILE"] = self.profile("replay", {"replay": self.recording, "replay_timing": 1})
        start = time.monotonic()
        r = self.scanner.scanimage(args + ["-o", self.scanner.path("b.pnm")], extra_env=env)
        self.assertEqual(r.returncode, 0)
        self.assertGreater(recorded, 2.9)
        self.assertGreater(time.monotonic() - start, 2.9)

    def test_pages_are_inflated_only_when_read(self):
        # A page whose pixels are damaged under an intact checksum (as a
        # file of format 2, which has none, can be) lists its device: the
        # pages are not inflated at CreateInstance; reading the page says
        # what is wrong, qxrec-show refuses the file. The same byte damaged
        # as a disk or a mail would damage it fails the record's checksum:
        # the replay refuses the file and names the record.
        self.batch("recorded", self.env("recorded", self.profile("plain", {"sheets": 1})))
        data, recs = qxrecfile.read(self.recording)
        read = [r for r in recs if r.kind == qxrecfile.READ_IMAGE_DATA and r.result == 0][-1]
        middle = read.end - 20
        damaged = data[:middle] + bytes([data[middle] ^ 0x55]) + data[middle + 1:]
        with open(self.recording, "wb") as f:
            f.write(qxrecfile.resealed(damaged, read))
        r = self.scanner.scanimage(["-n"], extra_env=self.env("replay"))
        self.assertEqual(r.returncode, 0)
        status, pages, stderr = self.batch("replayed", self.env("replay"))
        self.assertNotEqual(status, 0)
        self.assertEqual(pages, [])
        self.assertIn("(ReadImageData): ", stderr)
        shown = self.show(self.recording)
        self.assertEqual(shown.returncode, 1)
        self.assertIn("corrupt recording at byte %d" % read.offset, shown.stderr)

        with open(self.recording, "wb") as f:
            f.write(damaged)
        number = recs.index(read) + 1
        r = self.scanner.scanimage(["-n"], extra_env=self.env("replay"))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("corrupt recording at byte %d: record %d (ReadImageData): the record fails its CRC-32"
                      % (read.offset, number), r.stderr.decode())


def _begun(path, position):
    """Whether the recording so far has a call begun of that position."""
    try:
        _, recs = qxrecfile.read(path)
    except (OSError, Exception):  # not there yet, or a record being written
        return False
    return any(r.kind == qxrecfile.BEGUN and r.args[0] == position for r in recs)


class UnusedPositions(unittest.TestCase):
    """Calls of table positions the backend never makes, through the
    recorder to the buggy library: a double, a seventh argument, a 16-byte
    result and a record returned through a hidden pointer arrive and come
    back unchanged; errno comes back as the library left it; a forked
    child writes a file of its own."""

    SCRIPT = textwrap.dedent("""
        import ctypes, os, sys
        lib = ctypes.CDLL(sys.argv[1], use_errno=True)
        lib.CreateInstance.restype = ctypes.c_void_p
        obj = lib.CreateInstance()
        table = ctypes.cast(ctypes.c_void_p.from_address(obj).value, ctypes.POINTER(ctypes.c_void_p))
        def fn(pos, res, *args):
            return ctypes.CFUNCTYPE(res, ctypes.c_void_p, *args, use_errno=True)(table[pos])
        class Pair(ctypes.Structure):
            _fields_ = [("v", ctypes.c_int64), ("w", ctypes.c_int64)]
        class Five(ctypes.Structure):
            _fields_ = [("w", ctypes.c_int64 * 5)]
        i64 = ctypes.c_int64
        print("scale", fn(0, ctypes.c_double, ctypes.c_double, ctypes.c_int32)(obj, 1.25, 3))
        print("seven", fn(1, i64, i64, i64, i64, i64, i64, i64)(obj, 1, 2, 3, 4, 5, 6))
        p = fn(4, Pair, i64)(obj, 7)
        print("pair", p.v, p.w)
        f = fn(5, Five, i64)(obj, 10)
        print("five", list(f.w))
        fn(2, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint8)(obj, None, 0)
        status = fn(20, ctypes.c_uint32)
        ctypes.set_errno(0)
        status(obj)
        print("errno", ctypes.get_errno())
        child = os.fork()
        if child == 0:
            status(obj)
            status(obj)
            sys.exit(0)
        os.waitpid(child, 0)
        status(obj)
        fn(3, ctypes.c_uint32)(obj)
        print("child", child)
        """)

    def test_unused_positions_errno_and_fork(self):
        work = os.path.join(harness.BUILD, "tests", "work", "unused-positions")
        os.makedirs(work, exist_ok=True)
        for f in os.listdir(work):
            os.remove(os.path.join(work, f))
        env = dict(os.environ, QXREC_LIBRARY=BUGGY, QXBUG_LIBRARY=SIMULATOR, QXBUG="errno",
                   QXREC_FILE=os.path.join(work, "r-%p.qxrec"), QXSIM_TRACE=os.path.join(work, "trace"))
        preload = harness.sanitizer_preload()
        if preload:
            env["LD_PRELOAD"] = preload
            env.setdefault("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0")
        r = subprocess.run([sys.executable, "-c", self.SCRIPT, RECORDER], env=env, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = dict(l.split(" ", 1) for l in r.stdout.splitlines())
        self.assertEqual(out["scale"], "3.75")
        self.assertEqual(out["seven"], str(1 + 4 + 9 + 16 + 25 + 36))
        self.assertEqual(out["pair"], "7 -8")
        self.assertEqual(out["five"], "[10, 11, 12, 13, 14]")
        self.assertEqual(out["errno"], "77")
        files = sorted(os.listdir(work))
        child = out["child"]
        self.assertIn("r-%s.qxrec" % child, files)
        parent = [f for f in files if f.endswith(".qxrec") and f != "r-%s.qxrec" % child]
        self.assertEqual(len(parent), 1)
        shown = {}
        for f in [parent[0], "r-%s.qxrec" % child]:
            s = subprocess.run([SHOW, os.path.join(work, f)], capture_output=True, text=True)
            self.assertEqual(s.returncode, 0, s.stderr)
            shown[f] = s.stdout
        parent_text, child_text = shown[parent[0]], shown["r-%s.qxrec" % child]
        self.assertEqual(parent_text.count(" GetScanStatus"), 4)  # two calls, begun and completed
        self.assertEqual(child_text.count(" GetScanStatus"), 4)
        self.assertIn("ppid=%s" % parent[0][2:-6], child_text)
        self.assertIn("pid=%s" % child, child_text)
        self.assertIn(" thread=0 ", child_text)
        self.assertNotIn(" thread=1 ", child_text)
        for pos in (0, 1, 4, 5):
            self.assertIn("Begun Unlisted position=%d" % pos, parent_text)


if __name__ == "__main__":
    unittest.main()
