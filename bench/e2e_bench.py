#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""End-to-end benchmarks through scanimage: the simulated scanner against
SANE's own `test` backend, in the same run.

    bench/e2e_bench.py BUILD_DIR [SHEETS] [PACE_MS]

1. Batch: a SHEETS-sheet duplex feeder batch (default 20 sheets, 40 frames)
   at 300 dpi in colour, written to tmpfs, against the same number of frames
   of the same size from the test backend: CPU time per page and peak RSS.
2. Slow front end: 40 and 200 pages written into FIFOs that are drained at
   10 MB/s, by both backends: peak RSS, which must stay flat over the batch,
   and the page images held at once (from the stand-in's trace).
3. Page pace: feeder batches from a device that delivers a page every 100,
   250 and 1000 ms: wall time per page against the device's.

Peak RSS is the front end's own, as /usr/bin/time -v reports it (not the
ru_maxrss of a child forked by this interpreter, which starts with the
interpreter's pages). PACE_MS (default 100) is the simulated device's time
per page in cases 1 and 2. BUILD_DIR is a build tree configured with
PELORA_ROOT=BUILD_DIR/root (scripts/bench.sh makes one).
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

build = os.path.abspath(sys.argv[1])
sheets = int(sys.argv[2]) if len(sys.argv) > 2 else 20
pace_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 100
source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
root = os.path.join(build, "root")
work = tempfile.mkdtemp(prefix="e2e-bench", dir=build)
fast_dir = "/dev/shm" if os.path.isdir("/dev/shm") else work

# The page images the reader may hold at once (the page being read and the
# queued ones): the backend's default.
QUEUE_PAGES = 2
DRAIN_BYTES_PER_S = 10 * 1000 * 1000
SLOW_PAGES = (40, 200)
PACES_MS = (100, 250, 1000)
PACE_PAGES = 20

# The backend's fixed files below the root.
models = os.path.join(root, "opt/pelora/scanner/pelora1/models")
netdev = os.path.join(root, "etc/opt/pelora/scanner/pelora1/zksanenetdevice.cfg")
settings = os.path.join(root, "usr/local/etc/sane.d/pelora1.ini")
for d in (models, os.path.dirname(netdev), os.path.dirname(settings)):
    os.makedirs(d, exist_ok=True)
for name in os.listdir(os.path.join(source, "models")):
    if name.endswith(".ini"):
        shutil.copy(os.path.join(source, "models", name), models)
with open(netdev, "w") as f:
    f.write('DEVICE=bench , "ABC100" , Unknown , IP-ADDRESS=127.0.0.1 \n')
with open(settings, "w") as f:
    f.write("")

conf = os.path.join(work, "sane.d")
os.makedirs(conf)
with open(os.path.join(conf, "dll.conf"), "w") as f:
    f.write("pelora1\ntest\n")
env = dict(os.environ)
env.update(SANE_CONFIG_DIR=conf,
           LD_LIBRARY_PATH=os.path.join(build, "backend") + ":" + os.path.join(build, "scancore"))

DPI = "300"
PELORA = "pelora1:net1;dev0"
DUPLEX = "Automatic Document Feeder(left aligned,Duplex)"
SIMPLEX = "Automatic Document Feeder(left aligned)"


def pelora_args(source_name, mm):
    return ["-d", PELORA, "--source", source_name, "--mode", "24bit Color[Fast]",
            "--resolution", DPI, "-x", str(mm[0]), "-y", str(mm[1])]


def test_args(frames, mm):
    return ["-d", "test", "--mode", "Color", "--resolution", DPI, "-x", str(mm[0]), "-y", str(mm[1]),
            "--source", "Flatbed", "--batch-count=%d" % frames]


def profile_file(name, **keys):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        for k, v in keys.items():
            f.write("%s=%s\n" % (k, v))
    return path


class Trace:
    """What the stand-in's trace says about the page images: the most held at
    once (handed out with an image and not yet freed), and the processor
    seconds the simulated device spent drawing them."""

    def __init__(self, path):
        self.held_max = 0
        self.device_cpu = 0.0
        held = set()
        if not os.path.exists(path):
            return
        for line in open(path):
            words = dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)
            if line.startswith("ReadImageData ") and "ptr" in words:
                if int(words["ptr"], 16) != 0:
                    held.add(words["pagenum"])
                    self.held_max = max(self.held_max, len(held))
                self.device_cpu = int(words.get("device_cpu_us", "0")) / 1e6
            elif line.startswith("FreeImageData ") and "pagenum" in words:
                held.discard(words["pagenum"])


class Run:
    """One scanimage run under /usr/bin/time -v: wall and CPU seconds, peak
    RSS in KiB, pages written, the size of one, the trace."""

    def __init__(self, args, out_dir, profile=None, drain=None, pages=0):
        self.out = tempfile.mkdtemp(dir=out_dir, prefix="pages")
        self.trace_path = os.path.join(self.out, "trace")
        self.timing = os.path.join(self.out, "time")
        run_env = dict(env, QXSIM_TRACE=self.trace_path)
        if profile:
            run_env["QXSIM_PROFILE"] = profile
        self.drained = []
        self.drainer = None
        if drain:
            # scanimage writes page n to pn.pnm.part and then renames it
            for n in range(1, pages + 1):
                os.mkfifo(os.path.join(self.out, "p%d.pnm.part" % n))
            self.drainer = threading.Thread(target=self._drain, args=(pages, drain), daemon=True)
            self.drainer.start()
        cmd = ["/usr/bin/time", "-v", "-o", self.timing, "scanimage"] + args + [
            "--batch=" + os.path.join(self.out, "p%d.pnm")]
        self.started = time.monotonic()
        self.proc = subprocess.Popen(cmd, env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def _drain(self, pages, rate):
        for n in range(1, pages + 1):
            total = 0
            with open(os.path.join(self.out, "p%d.pnm.part" % n), "rb", buffering=0) as f:
                began = time.monotonic()
                while True:
                    chunk = f.read(1 << 16)
                    if not chunk:
                        break
                    total += len(chunk)
                    ahead = began + total / rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
            self.drained.append(total)

    def finish(self):
        _, status, usage = os.wait4(self.proc.pid, 0)
        self.wall = time.monotonic() - self.started
        self.returncode = os.waitstatus_to_exitcode(status)
        self.err = self.proc.stderr.read().decode(errors="replace")
        self.cpu = usage.ru_utime + usage.ru_stime  # /usr/bin/time and scanimage
        text = open(self.timing).read()
        self.rss_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
        if self.drainer:
            self.drainer.join(timeout=5)
            self.pages = len(self.drained)
            self.page_bytes = self.drained[0] if self.drained else 0
        else:
            files = sorted(p for p in os.listdir(self.out) if p.endswith(".pnm"))
            self.pages = len(files)
            self.page_bytes = os.path.getsize(os.path.join(self.out, files[0])) if files else 0
        self.trace = Trace(self.trace_path)
        shutil.rmtree(self.out)
        return self


def check(run, expected, what):
    if run.pages != expected:
        print("%s: %d pages instead of %d (status %d)\n%s" % (what, run.pages, expected, run.returncode,
                                                            run.err[-2000:]))
        sys.exit(1)


def mib(kib):
    return kib / 1024.0


def batch_case():
    mm = (200, 200)  # the test backend's largest area
    frames = 2 * sheets
    p = Run(pelora_args(DUPLEX, mm), fast_dir, profile_file("batch", sheets=sheets, pace_ms=pace_ms)).finish()
    t = Run(test_args(frames, mm), fast_dir).finish()
    one = Run(pelora_args(SIMPLEX, mm), fast_dir, profile_file("one", sheets=1, pace_ms=pace_ms)).finish()
    check(p, frames, "pelora1")
    check(t, frames, "test backend")
    page_mib = p.page_bytes / 2**20
    cpu_p = (p.cpu - p.trace.device_cpu) / p.pages
    cpu_t = t.cpu / t.pages
    floor = mib(one.rss_kib) + (QUEUE_PAGES - 1) * page_mib
    print("1. scanimage, %d-sheet duplex batch (%d frames of %.1f MiB), 200 x 200 mm %s dpi colour, "
          "device %d ms/page, files on tmpfs" % (sheets, frames, page_mib, DPI, pace_ms))
    print("  %-28s %10s %13s %12s %12s" % ("", "CPU s/page", "(with device)", "peak RSS MiB", "pages held"))
    print("  %-28s %10.4f %13.4f %12.1f %12d" % ("pelora1 (simulated scanner)", cpu_p, p.cpu / p.pages,
                                              mib(p.rss_kib), p.trace.held_max))
    print("  %-28s %10.4f %13.4f %12.1f %12s" % ("test backend", cpu_t, cpu_t, mib(t.rss_kib), "-"))
    print("  pelora1 one-page scan: peak RSS %.1f MiB; floor of a batch (one-page scan + %d more page image):"
          " %.1f MiB" % (mib(one.rss_kib), QUEUE_PAGES - 1, floor))
    print("  ratio CPU per page pelora1/test:   %.2f   (target <= 1; %.2f with the simulated device's drawing)"
          % (cpu_p / cpu_t, (p.cpu / p.pages) / cpu_t))
    print("  ratio peak RSS pelora1/test:       %.2f   (a page-holding design against a streaming one)"
          % (p.rss_kib / t.rss_kib))
    print("  ratio peak RSS pelora1/floor:      %.2f   (target ~1)" % (mib(p.rss_kib) / floor))


def slow_case():
    mm = (100, 100)
    runs = []
    for pages in SLOW_PAGES:
        prof = profile_file("slow%d" % pages, sheets=pages, pace_ms=pace_ms)
        runs.append((pages, Run(pelora_args(SIMPLEX, mm), work, prof, DRAIN_BYTES_PER_S, pages),
                     Run(test_args(pages, mm), work, None, DRAIN_BYTES_PER_S, pages)))
    results = [(pages, p.finish(), t.finish()) for pages, p, t in runs]
    page_mib = results[0][1].page_bytes / 2**20
    print("2. slow front end: scanimage writing into FIFOs drained at %d MB/s, feeder batches of "
          "100 x 100 mm %s dpi colour (%.1f MiB a page), device %d ms/page"
          % (DRAIN_BYTES_PER_S // 10**6, DPI, page_mib, pace_ms))
    print("  %-6s %18s %14s %18s %12s" % ("pages", "pelora1 RSS MiB", "pages held", "test RSS MiB", "wall s"))
    for pages, p, t in results:
        check(p, pages, "pelora1, %d pages" % pages)
        check(t, pages, "test backend, %d pages" % pages)
        print("  %-6d %18.1f %14d %18.1f %6.0f /%4.0f" % (pages, mib(p.rss_kib), p.trace.held_max,
                                                         mib(t.rss_kib), p.wall, t.wall))
    (n1, p1, t1), (n2, p2, t2) = results
    print("  held at most %d page images (the limit %d: the page being read and the queued one)"
          % (max(p1.trace.held_max, p2.trace.held_max), QUEUE_PAGES))
    print("  ratio peak RSS pelora1 %d/%d pages:  %.2f   (target ~1: flat over the batch; test backend %.2f)"
          % (n2, n1, p2.rss_kib / p1.rss_kib, t2.rss_kib / t1.rss_kib))
    print("  ratio peak RSS pelora1/test, %d pages: %.2f   (above the test backend: %.1f page images)"
          % (n2, p2.rss_kib / t2.rss_kib, (mib(p2.rss_kib) - mib(t2.rss_kib)) / page_mib))


def pace_case():
    mm = (50, 50)
    print("3. page pace: %d-page simplex feeder batches, 50 x 50 mm %s dpi colour, files on tmpfs"
          % (PACE_PAGES, DPI))
    print("  %-12s %16s %16s %8s" % ("device/page", "wall/page", "target", "ratio"))
    for ms in PACES_MS:
        prof = profile_file("pace%d" % ms, sheets=PACE_PAGES, pace_ms=ms)
        r = Run(pelora_args(SIMPLEX, mm), fast_dir, prof).finish()
        check(r, PACE_PAGES, "pelora1 at %d ms/page" % ms)
        per_page = r.wall / PACE_PAGES
        target = ms / 1000.0 * 1.05 + 0.020
        print("  %9d ms %13.1f ms %13.1f ms %8.2f   ratio wall/target at %d ms (target <= 1)"
              % (ms, per_page * 1000, target * 1000, per_page / target, ms))


try:
    cases = os.environ.get("E2E_BENCH_CASES", "batch,slow,pace").split(",")
    if "batch" in cases:
        batch_case()
    if "slow" in cases:
        slow_case()
    if "pace" in cases:
        pace_case()
finally:
    shutil.rmtree(work, ignore_errors=True)
