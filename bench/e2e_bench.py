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
   250 and 1000 ms: wall time per page against the device's, and how long
   a ready page waits for the backend's ReadImageData (median, worst).
4. Page time: feeder batches from a device that needs 50, 100 and 250 ms
   for each page it is asked for: wall time per page against the device's.
5. saned: 20 flatbed pages through saned and the net backend on a private
   loopback, against the test backend through the same saned, and a
   device that needs 100 ms a page through saned.

Every case with the simulated scanner also prints the status calls
(GetScanStatus) per page, from the stand-in's trace.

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
import statistics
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
        self.status_calls = 0
        self.reads = 0
        self.waited_ms = []  # per page read: how long it had been ready
        held = set()
        if not os.path.exists(path):
            return
        for line in open(path):
            words = dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)
            if line.startswith("GetScanStatus "):
                self.status_calls += 1
            if line.startswith("ReadImageData ") and "ptr" in words:
                self.reads += 1
                self.waited_ms.append(int(words.get("waited_us", "0")) / 1000.0)
                if int(words["ptr"], 16) != 0:
                    held.add(words["pagenum"])
                    self.held_max = max(self.held_max, len(held))
                self.device_cpu = int(words.get("device_cpu_us", "0")) / 1e6
            elif line.startswith("FreeImageData ") and "pagenum" in words:
                held.discard(words["pagenum"])

    def polls_per_page(self):
        return self.status_calls / self.reads if self.reads else 0.0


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
    print("  status calls per page: %.1f" % p.trace.polls_per_page())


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


def median(values):
    return statistics.median(values) if values else 0.0


def pace_case():
    mm = (50, 50)
    print("3. page pace: %d-page simplex feeder batches, 50 x 50 mm %s dpi colour, files on tmpfs; a page is "
          "ready pace_ms x n after StartScanning" % (PACE_PAGES, DPI))
    print("  %-12s %12s %12s %7s %12s %14s" % ("device/page", "wall/page", "target", "ratio", "status/page",
                                              "ready->read ms"))
    for ms in PACES_MS:
        prof = profile_file("pace%d" % ms, sheets=PACE_PAGES, pace_ms=ms)
        r = Run(pelora_args(SIMPLEX, mm), fast_dir, prof).finish()
        check(r, PACE_PAGES, "pelora1 at %d ms/page" % ms)
        per_page = r.wall / PACE_PAGES
        target = ms / 1000.0 * 1.05 + 0.020
        waited = r.trace.waited_ms
        print("  %9d ms %9.1f ms %9.1f ms %7.2f %12.1f %6.1f / %5.1f   ratio wall/target at %d ms (target <= 1)"
              % (ms, per_page * 1000, target * 1000, per_page / target, r.trace.polls_per_page(),
                 median(waited), max(waited) if waited else 0.0, ms))
        if ms == 100:
            print("  ready->read latency at pace_ms=100: median %.1f ms, worst %.1f ms (median/worst over %d pages)"
                  % (median(waited), max(waited) if waited else 0.0, len(waited)))


PAGE_MS = (50, 100, 250)


def page_time_case():
    mm = (50, 50)
    print("4. page time: %d-page simplex feeder batches, 50 x 50 mm %s dpi colour, files on tmpfs; the device "
          "needs page_ms for each page from the first status call that asks for it" % (PACE_PAGES, DPI))
    print("  %-12s %12s %7s %12s" % ("device/page", "wall/page", "ratio", "status/page"))
    for ms in PAGE_MS:
        prof = profile_file("page%d" % ms, sheets=PACE_PAGES, page_ms=ms)
        r = Run(pelora_args(SIMPLEX, mm), fast_dir, prof).finish()
        check(r, PACE_PAGES, "pelora1 at page_ms=%d" % ms)
        per_page = r.wall / PACE_PAGES
        print("  %9d ms %9.1f ms %7.2f %12.1f   ratio wall/device time at page_ms=%d (target <= 1.10)"
              % (ms, per_page * 1000, per_page * 1000 / ms, r.trace.polls_per_page(), ms))


SANED_PAGES = 20
SANED_REPS = 3
SANE_PORT = 6566


def can_unshare():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter") \
            or not shutil.which("saned"):
        return False
    return subprocess.run(["unshare", "--net", "true"]).returncode == 0


class Saned:
    """saned on the loopback of a network namespace of its own (so that the
    SANE port is free whatever else runs on the machine), serving pelora1
    and the test backend, and a client environment with only the net
    backend. The stand-in's profile and trace are files the runs rewrite
    (saned's child reads them at each connection's sane_init)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="saned", dir=work)
        server, client = os.path.join(self.dir, "server"), os.path.join(self.dir, "client")
        os.makedirs(server)
        os.makedirs(client)
        with open(os.path.join(server, "saned.conf"), "w") as f:
            f.write("data_portrange = 10000 - 10100\n127.0.0.1\n")
        with open(os.path.join(server, "dll.conf"), "w") as f:
            f.write("pelora1\ntest\n")
        with open(os.path.join(client, "dll.conf"), "w") as f:
            f.write("net\n")
        with open(os.path.join(client, "net.conf"), "w") as f:
            f.write("connect_timeout = 20\n127.0.0.1\n")
        self.profile = os.path.join(self.dir, "profile")
        self.trace_path = os.path.join(self.dir, "trace")
        open(self.profile, "w").close()
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
        self.saned = None
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 30
        while os.readlink("/proc/%d/ns/net" % self.holder.pid) == own:
            if time.monotonic() > deadline or self.holder.poll() is not None:
                self.stop()
                raise RuntimeError("unshare --net made no namespace")
            time.sleep(0.02)
        self.ns = ["nsenter", "-t", str(self.holder.pid), "-n"]
        subprocess.run(self.ns + ["ip", "link", "set", "lo", "up"], check=True)
        server_env = dict(env, SANE_CONFIG_DIR=server, QXSIM_PROFILE=self.profile, QXSIM_TRACE=self.trace_path)
        self.saned = subprocess.Popen(self.ns + ["saned", "-l", "-b", "127.0.0.1", "-p", str(SANE_PORT)],
                                      env=server_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        probe = "import socket,sys\ns=socket.socket()\nsys.exit(s.connect_ex(('127.0.0.1',%d)))" % SANE_PORT
        deadline = time.monotonic() + 30
        while subprocess.run(self.ns + [sys.executable, "-c", probe]).returncode != 0:
            if time.monotonic() > deadline or self.saned.poll() is not None:
                self.stop()
                raise RuntimeError("saned does not listen")
            time.sleep(0.05)
        self.client_env = {k: v for k, v in os.environ.items() if not k.startswith(("QXSIM_", "LD_", "SANE_"))}
        self.client_env["SANE_CONFIG_DIR"] = client

    def run(self, device, args, pages, profile=None):
        """(wall seconds, pages written, trace) of one scanimage batch."""
        with open(self.profile, "w") as f:
            for k, v in (profile or {}).items():
                f.write("%s=%s\n" % (k, v))
        open(self.trace_path, "w").close()
        out = tempfile.mkdtemp(dir=fast_dir, prefix="saned-pages")
        started = time.monotonic()
        r = subprocess.run(self.ns + ["scanimage", "-d", device] + args + ["--batch-count=%d" % pages,
                                                                           "--batch=" + out + "/p%d.pnm"],
                           env=self.client_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall = time.monotonic() - started
        written = len([p for p in os.listdir(out) if p.endswith(".pnm")])
        shutil.rmtree(out)
        if written != pages:
            print("saned %s: %d pages instead of %d (status %d)\n%s" % (device, written, pages, r.returncode,
                                                                        r.stderr.decode(errors="replace")[-2000:]))
            sys.exit(1)
        return wall, Trace(self.trace_path)

    def stop(self):
        for p in (self.saned, self.holder):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def saned_case():
    if not can_unshare():
        print("5. saned: skipped (needs root, unshare, nsenter and saned)")
        return
    mm = (200, 200)
    net = "net:127.0.0.1:"
    saned = Saned()
    try:
        flat = ["--source", "FlatBed", "--mode", "24bit Color[Fast]", "--resolution", DPI, "-x", str(mm[0]),
                "-y", str(mm[1])]
        rows = []
        for _ in range(SANED_REPS):  # interleaved: pelora1, test, pelora1, test, ...
            w, tr = saned.run(net + PELORA, flat, SANED_PAGES)
            wt, _ = saned.run(net + "test", test_args(SANED_PAGES, mm)[2:], SANED_PAGES)
            rows.append((w, tr, wt))
        print("5. saned + net on a private loopback: %d flatbed pages (one job each), %d x %d mm %s dpi colour, "
              "against the test backend through the same saned, interleaved" % (SANED_PAGES, mm[0], mm[1], DPI))
        print("  %-8s %12s %12s %14s %12s %12s" % ("run", "pelora1 p/s", "test p/s", "ratio", "device ms/p",
                                                 "status/page"))
        for i, (w, tr, wt) in enumerate(rows):
            p_rate, t_rate = SANED_PAGES / w, SANED_PAGES / wt
            print("  %-8d %12.1f %12.1f %14.2f %12.1f %12.1f" % (i + 1, p_rate, t_rate, p_rate / t_rate,
                                                               tr.device_cpu * 1000 / SANED_PAGES,
                                                               tr.polls_per_page()))
        best = min(rows, key=lambda row: row[0])
        best_t = min(wt for _, _, wt in rows)
        print("  ratio pages/s pelora1/test through saned (best of %d each): %.2f   (target >= 0.9)"
              % (len(rows), best_t / best[0]))
        print("  ratio pages/s pelora1/test through saned, the simulated device's drawing left out: %.2f"
              % (best_t / (best[0] - best[1].device_cpu)))
        feeder = ["--source", SIMPLEX, "--mode", "24bit Color[Fast]", "--resolution", DPI, "-x", "50", "-y", "50"]
        w, tr = saned.run(net + PELORA, feeder, PACE_PAGES, {"sheets": PACE_PAGES, "page_ms": 100})
        print("  ratio wall/device time through saned, page_ms=100, %d-page feeder batch: %.2f   "
              "(target <= 1.15; %.1f status calls per page)" % (PACE_PAGES, w * 1000 / (100 * PACE_PAGES),
                                                                 tr.polls_per_page()))
    finally:
        saned.stop()


try:
    cases = os.environ.get("E2E_BENCH_CASES", "batch,slow,pace,page,saned").split(",")
    if "batch" in cases:
        batch_case()
    if "slow" in cases:
        slow_case()
    if "pace" in cases:
        pace_case()
    if "page" in cases:
        page_time_case()
    if "saned" in cases:
        saned_case()
finally:
    shutil.rmtree(work, ignore_errors=True)
