#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Benchmarks of the session recorder and the replay (docs/recording.md),
through scanimage, each figure a ratio measured in the same run.

    bench/recording_bench.py BUILD_DIR [PAGES] [REPEATS]

1. Recording cost: a feeder batch of PAGES (default 20) colour pages at
   300 dpi from the unpaced stand-in, written to tmpfs, plain and through
   the recorder: the ratio of their wall times (median of REPEATS, default
   3). The recorder's target: at most 1.3.
2. Replay timing: a batch from a device that takes 200 ms per page is
   recorded; the intervals between the pages scanimage wrote (the moments
   --batch-print names them) in its replay
   with replay_timing=1 are compared with those of the recorded batch
   (target: every interval within 5 %); the replay with replay_timing=0
   against the original batch's wall time (target: at most 1).
"""
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
pages = int(sys.argv[2]) if len(sys.argv) > 2 else 20
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
root = os.path.join(build, "root")
fast = "/dev/shm" if os.path.isdir("/dev/shm") else build
work = tempfile.mkdtemp(prefix="recording-bench", dir=fast)
stand_in = os.path.join(build, "scancore", "libQxScanCoreApi.so.3")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


# The backend's files below the root, and a SANE configuration of its own.
for name in os.listdir(os.path.join(source, "models")):
    if name.endswith(".ini"):
        os.makedirs(os.path.join(root, "opt/pelora/scanner/pelora1/models"), exist_ok=True)
        shutil.copy(os.path.join(source, "models", name), os.path.join(root, "opt/pelora/scanner/pelora1/models"))
write(os.path.join(root, "etc/opt/pelora/scanner/pelora1/zksanenetdevice.cfg"),
      'DEVICE=bench , "ABC100" , Unknown , IP-ADDRESS=127.0.0.1 \n')
write(os.path.join(root, "usr/local/etc/sane.d/pelora1.ini"), "")
write(os.path.join(work, "sane.d", "dll.conf"), "pelora1\n")
base_env = dict(os.environ, SANE_CONFIG_DIR=os.path.join(work, "sane.d"), QXSIM_TRACE="")
PLAIN = os.path.join(build, "backend") + ":" + os.path.join(build, "scancore")
RECORDING = os.path.join(build, "backend") + ":" + os.path.join(build, "recorder")
ARGS = ["-d", "pelora1:net1;dev0", "--source", "Automatic Document Feeder(left aligned)",
        "--mode", "24bit Color[Fast]", "--resolution", "300", "-x", "200", "-y", "280"]


def profile(name, **keys):
    path = os.path.join(work, name)
    write(path, "".join("%s=%s\n" % kv for kv in keys.items()))
    return path


def batch(prof, record=None, expect=None, written=None):
    """One scanimage batch: its wall time in seconds (and in written the
    moments, in ns, scanimage said it had written each page)."""
    out = tempfile.mkdtemp(dir=work, prefix="pages")
    env = dict(base_env, QXSIM_PROFILE=prof, LD_LIBRARY_PATH=RECORDING if record else PLAIN)
    if record:
        env.update(QXREC_LIBRARY=stand_in, QXREC_FILE=record)
        if os.path.exists(record):
            os.remove(record)
    start = time.monotonic()
    p = subprocess.Popen(["scanimage"] + ARGS + ["--batch-print", "--batch=" + os.path.join(out, "p%d.pnm")],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for _ in p.stdout:
        if written is not None:
            written.append(time.monotonic_ns())
    err = p.stderr.read()
    p.wait()
    wall = time.monotonic() - start
    got = len([f for f in os.listdir(out) if f.endswith(".pnm")])
    shutil.rmtree(out)
    if p.returncode != 0 or (expect is not None and got != expect):
        sys.exit("scanimage: status %d, %d pages\n%s" % (p.returncode, got, err.decode()[-2000:]))
    return wall


def read_starts(path):
    """The start times (ns) of the page reads (ReadImageData records) of a
    recording of format 3."""
    with open(path, "rb") as f:
        data = f.read()
    starts, at = [], 20
    while at + 16 <= len(data):
        kind, size = struct.unpack_from("<II", data, at)
        if kind == 16:
            starts.append(struct.unpack_from("<Q", data, at + 16)[0])
        at += 16 + size
    return starts


def worst(a, b):
    """The worst ratio of two series' intervals, and the intervals in ms."""
    ia = [y - x for x, y in zip(a, a[1:])]
    ib = [y - x for x, y in zip(b, b[1:])]
    ratio = max(max(x, y) / min(x, y) for x, y in zip(ia, ib)) if ia and len(ia) == len(ib) else float("inf")
    return ratio, [round(x / 1e6) for x in ia], [round(x / 1e6) for x in ib]


def cost_case():
    prof = profile("unpaced", sheets=pages)
    rec = os.path.join(work, "cost.qxrec")
    plain, recorded = [], []
    for _ in range(repeats):
        plain.append(batch(prof, expect=pages))
        recorded.append(batch(prof, rec, expect=pages))
    p, r = statistics.median(plain), statistics.median(recorded)
    print("recording cost: %d colour pages, plain %.2f s, recorded %.2f s (%.1f MB file)"
          % (pages, p, r, os.path.getsize(rec) / 1e6))
    print("  recording cost ratio %.2f (target at most 1.3)" % (r / p))


def timing_case():
    paced = profile("paced", sheets=10, page_ms=200)
    original = os.path.join(work, "original.qxrec")
    again = os.path.join(work, "again.qxrec")
    a, b = [], []
    wall_plain = batch(paced, expect=10)
    batch(paced, original, expect=10, written=a)
    wall_again = batch(profile("replay1", replay=original, replay_timing=1), again, expect=10, written=b)
    wall_fast = batch(profile("replay0", replay=original, replay_timing=0), expect=10)
    reads, ra, rb = worst(read_starts(original), read_starts(again))
    pages, pa, pb = worst(a, b)
    print("replay timing: 10 pages at 200 ms: intervals of the page reads, recorded %s ms, replayed %s ms" % (ra, rb))
    print("  replay_timing=1 worst interval ratio %.3f (target at most 1.05), batch %.2f s" % (reads, wall_again))
    print("  (pages as scanimage wrote them: recorded %s ms, replayed %s ms, worst %.3f)" % (pa, pb, pages))
    print("  replay_timing=0 to original batch time ratio %.2f (target at most 1): %.2f s against %.2f s"
          % (wall_fast / wall_plain, wall_fast, wall_plain))


try:
    cost_case()
    timing_case()
finally:
    shutil.rmtree(work, ignore_errors=True)
