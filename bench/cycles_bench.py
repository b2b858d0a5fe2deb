#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""A front end that runs for days: sane_init/sane_get_devices/sane_exit
cycles through SANE's dll backend, which loads and unloads the backend
every cycle, with mDNS browsing on (Browse=1) and off.

    bench/cycles_bench.py BUILD_DIR [CYCLES] [VALGRIND_CYCLES]

Runs inside the private mDNS network of tests/rigs/mdns_rig.py (two network
namespaces with their own buses and avahi daemons; needs root), with one
supported scanner announced and an avahi-browse open on the client side,
so that each browse ends within a few milliseconds. Prints the RSS growth
over CYCLES cycles (default 500) after 10 cycles of warm-up, for Browse=1
and Browse=0, and valgrind's "definitely lost" bytes after VALGRIND_CYCLES
(default 10) and four times as many cycles with Browse=1 (0 skips
valgrind).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

build = os.path.abspath(sys.argv[1])
cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 500
vg_cycles = int(sys.argv[3]) if len(sys.argv) > 3 else 10
source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(source, "tests", "rigs"))
import mdns_rig  # noqa: E402

WARMUP = 10
root = os.path.join(build, "root")
models = os.path.join(root, "opt/pelora/scanner/pelora1/models")
netdev = os.path.join(root, "etc/opt/pelora/scanner/pelora1/zksanenetdevice.cfg")
settings = os.path.join(root, "usr/local/etc/sane.d/pelora1.ini")
program = os.path.join(build, "bench", "init_cycles")


def main():
    reason = mdns_rig.why_no_rig()
    if reason:
        print("cycles_bench skipped: " + reason)
        return
    for d in (models, os.path.dirname(netdev), os.path.dirname(settings)):
        os.makedirs(d, exist_ok=True)
    for name in os.listdir(os.path.join(source, "models")):
        if name.endswith(".ini"):
            shutil.copy(os.path.join(source, "models", name), models)
    open(netdev, "w").close()
    work = tempfile.mkdtemp(prefix="cycles-bench", dir=build)
    conf = os.path.join(work, "sane.d")
    os.makedirs(conf)
    with open(os.path.join(conf, "dll.conf"), "w") as f:
        f.write("pelora1\n")
    env = dict(os.environ, SANE_CONFIG_DIR=conf,
               LD_LIBRARY_PATH=os.path.join(build, "backend") + ":" + os.path.join(build, "scancore"))
    for k in ("QXSIM_TRACE", "zkscan5_debuglog", "zkscan5_memchk"):
        env.pop(k, None)
    mdns_rig.sweep_leftovers()
    rig = mdns_rig.Rig().start()
    try:
        rig.publish("Office scanner", ["mfg=Pelora", "mdl=Pelora NX-4000"], host="office0.local",
                    address=mdns_rig.SCANNERS_ADDR4)
        rig.open_browser(["Office scanner"])
        run(rig, env, work)
    finally:
        rig.stop()
        shutil.rmtree(work, ignore_errors=True)
        open(settings, "w").close()


def cycle_rss(rig, env, browse, n):
    """{cycle: RSS KiB} of one init_cycles run of WARMUP + n cycles."""
    with open(settings, "w") as f:
        f.write("Browse=%d\n" % browse)
    r = subprocess.run(rig.client_cmd([program, str(WARMUP + n), "10"]), env=rig.client_env(env),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=3600)
    if r.returncode != 0:
        sys.exit("init_cycles failed (%d): %s" % (r.returncode, r.stderr[-2000:]))
    points, devices = {}, 0
    for line in r.stdout.splitlines():
        m = re.match(r"cycle (\d+) rss_kib (\d+) devices (\d+)", line)
        if m:
            points[int(m.group(1))] = int(m.group(2))
            devices = int(m.group(3))
    return points, devices


def definitely_lost(rig, env, n):
    with open(settings, "w") as f:
        f.write("Browse=1\n")
    r = subprocess.run(rig.client_cmd(["valgrind", "--leak-check=full", "--show-leak-kinds=definite",
                                       program, str(n), str(n)]), env=rig.client_env(env),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=3600)
    m = re.search(r"definitely lost: ([\d,]+) bytes in ([\d,]+) blocks", r.stderr)
    if not m:
        return 0, 0
    return int(m.group(1).replace(",", "")), int(m.group(2).replace(",", ""))


def run(rig, env, work):
    print("sane_init + sane_get_devices + sane_exit through SANE's dll backend (the backend loaded and "
          "unloaded every cycle), %d cycles after %d of warm-up; one announced scanner" % (cycles, WARMUP))
    print("  %-10s %8s %14s %14s %12s" % ("", "devices", "RSS KiB after", "RSS KiB after", "growth KiB"))
    print("  %-10s %8s %14s %14s" % ("", "", "warm-up", "the cycles"))
    for browse in (1, 0):
        points, devices = cycle_rss(rig, env, browse, cycles)
        first, last = points[WARMUP], points[WARMUP + cycles]
        print("  Browse=%d   %8d %14d %14d %12d" % (browse, devices, first, last, last - first))
        print("  ratio RSS growth KiB per 100 cycles, Browse=%d: %.1f   (target: %d cycles under 100 KiB)"
              % (browse, (last - first) * 100.0 / cycles, cycles))
    if vg_cycles > 0 and shutil.which("valgrind"):
        few = definitely_lost(rig, env, vg_cycles)
        many = definitely_lost(rig, env, 4 * vg_cycles)
        print("  valgrind, Browse=1: definitely lost %d bytes in %d blocks after %d cycles, "
              "%d bytes in %d blocks after %d" % (few[0], few[1], vg_cycles, many[0], many[1], 4 * vg_cycles))


main()
