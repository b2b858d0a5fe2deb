# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Damaged recordings are named, never replayed as something else: every
single-byte change of a corpus recording is refused by the reader and by
the replay, which name the record that holds it; in a file of format 2
(no checksums) a damaged size is damage, not a file cut short; a page
that claims two gigabytes is checked in pieces, within a small memory."""

import os
import resource
import struct
import subprocess
import sys
import textwrap
import unittest
import zlib
from concurrent.futures import ThreadPoolExecutor

import harness

sys.path.insert(0, os.path.join(harness.SOURCE, "tests", "recordings"))
import corpus  # noqa: E402
import qxrecfile  # noqa: E402

SHOW = os.environ["PELORA_QXREC_SHOW"]
STRIP = os.environ["PELORA_QXREC_STRIP"]
SIMULATOR = os.path.join(harness.SCANCORE_DIR, "libQxScanCoreApi.so.3")


def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


class Damage(unittest.TestCase):
    def setUp(self):
        self.work = os.path.join(harness.BUILD, "tests", "work", "recording-damage")
        os.makedirs(self.work, exist_ok=True)

    def expected_offset(self, recs, at):
        """The byte the reader must name for a change at byte at: the
        header, or the record that holds it."""
        if at < 20:
            return 0
        return next(r.offset for r in recs if r.offset <= at < r.end)

    def test_every_single_byte_flip_is_named(self):
        # The smallest recording of the corpus in the current format.
        name = min((n for n in corpus.names()
                    if qxrecfile.version(open(corpus.recording(n), "rb").read(12)) == 3),
                   key=lambda n: os.path.getsize(corpus.recording(n)))
        with open(corpus.recording(name), "rb") as f:
            good = f.read()
        recs = qxrecfile.records(good)

        def show(at):
            path = os.path.join(self.work, "flip%d" % at)
            with open(path, "wb") as f:
                f.write(flipped(good, at))
            r = subprocess.run([SHOW, path], capture_output=True, text=True)
            os.remove(path)
            return at, r.returncode, r.stderr

        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(show, range(len(good))))
        wrong = []
        for at, status, stderr in results:
            if at < 8:
                ok = "not a recording (no QXSCNREC header)" in stderr
            elif at < 12:
                ok = "recording of format version" in stderr or "at byte 0:" in stderr
            else:
                ok = "corrupt recording at byte %d:" % self.expected_offset(recs, at) in stderr
            if status != 1 or not ok:
                wrong.append((at, status, stderr))
        self.assertEqual(wrong[:5], [], "%d of %d flips not named as damage" % (len(wrong), len(good)))

        # The replay: every flipped copy refused at CreateInstance, with
        # the reader's message.
        path = os.path.join(self.work, "replayed")
        profile = os.path.join(self.work, "profile")
        harness.write_profile(profile, {"replay": path, "replay_timing": 0})
        script = textwrap.dedent("""
            import ctypes, sys
            lib = ctypes.CDLL(sys.argv[1])
            lib.CreateInstance.restype = ctypes.c_void_p
            good = open(sys.argv[2], "rb").read()
            made = []
            for at in range(len(good)):
                with open(sys.argv[3], "wb") as f:
                    f.write(good[:at] + bytes([good[at] ^ 0xFF]) + good[at + 1:])
                if lib.CreateInstance():
                    made.append(at)
            print(made)
            """)
        r = subprocess.run([sys.executable, "-c", script, SIMULATOR, corpus.recording(name), path],
                           capture_output=True, text=True, timeout=600,
                           env=harness.sane_env({"QXSIM_PROFILE": profile, "QXSIM_TRACE": ""}))
        self.assertEqual(r.stdout.strip(), "[]", r.stderr[-2000:])
        self.assertEqual(r.stderr.count("qxsim: %s: " % path), len(good))

    def test_a_damaged_size_in_format_2_is_not_a_cut(self):
        v2 = next(n for n in corpus.names() if qxrecfile.version(open(corpus.recording(n), "rb").read(12)) == 2)
        with open(corpus.recording(v2), "rb") as f:
            good = f.read()
        recs = qxrecfile.records(good)
        poll = next(i for i, r in enumerate(recs) if r.kind == qxrecfile.GET_SCAN_STATUS)
        at = recs[poll].offset + 7  # the size's high byte
        cases = [
            ("damaged size", flipped(good, at), 1,
             "corrupt recording at byte %d: record %d: " % (recs[poll].offset, poll + 1)),
            ("cut inside the last record", good[:recs[-1].offset + 5], 0,
             "an incomplete record at byte %d (5 bytes) left out" % recs[-1].offset),
        ]
        for what, data, status, message in cases:
            with self.subTest(what):
                path = os.path.join(self.work, "v2")
                with open(path, "wb") as f:
                    f.write(data)
                r = subprocess.run([SHOW, path], capture_output=True, text=True)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stdout + r.stderr)

    @unittest.skipIf(harness.SANITIZE, "an address-space limit does not suit the sanitizers")
    def test_a_page_claiming_two_gigabytes_is_checked_in_little_memory(self):
        # A file whose page claims 32768 x 65535 bytes of gray, with a
        # stream that inflates to them and a wrong CRC-32: the tools inflate
        # it in pieces under a 512 MB address-space limit (a page held whole
        # would not fit) and name the damage.
        width, height = 32768, 65535
        block = struct.pack("<QiQiiiiB11x", 0x1000, width * height, 0, 8, width, height, width, 0)
        deflate, stream, zeros, left = zlib.compressobj(1), [], bytes(64 << 20), width * height
        while left > 0:
            stream.append(deflate.compress(zeros[:min(left, len(zeros))]))
            left -= len(zeros)
        stream.append(deflate.flush())
        pixels = struct.pack("<QI", width * height, 1) + b"".join(stream)
        data = (qxrecfile.header() + qxrecfile.encode(qxrecfile.CREATE_INSTANCE, result=1)
                + qxrecfile.encode(qxrecfile.READ_IMAGE_DATA, args=[1], blobs=[(7, block), (8, pixels)]))
        path = os.path.join(self.work, "huge")
        with open(path, "wb") as f:
            f.write(data)

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))

        for tool in ([SHOW, path], [SHOW, "-p", "1", path], [STRIP, path, path + ".stripped"]):
            with self.subTest(tool[1]):
                r = subprocess.run(tool, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                   preexec_fn=limited, timeout=300)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("pixel data that fails its CRC-32", r.stderr)
        os.remove(path)


if __name__ == "__main__":
    unittest.main()
