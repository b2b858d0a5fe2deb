# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The scanning tests' rig: one simulated network scanner below the root,
scanimage and the scan driver against it, the stand-in's trace and expected
images."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
import qxsim

MODEL = "NX-4000"
MODEL_LINE = '0x1400,405,1,"%s",4,8,Office,ADF+Flatbed,Duplex+Network' % MODEL
DRIVER = os.path.join(harness.BUILD, "tests", "scan_driver")
# The same with test hooks (bounds:...), linked with the static archive.
DRIVER_HOOKS = os.path.join(harness.BUILD, "tests", "scan_driver_hooks")

SRC_FLATBED = "FlatBed"
SRC_ADF = "Automatic Document Feeder(left aligned)"
SRC_DUPLEX = "Automatic Document Feeder(left aligned,Duplex)"
COLOUR = "24bit Color[Fast]"


class RigCase(unittest.TestCase):
    """A test case whose rigs are removed with it and whose traces are
    checked for the backend's faults."""

    def rig(self, profile=None, settings=None):
        r = Rig(profile, settings)
        self.addCleanup(r.close)
        return r

    def assertCleanTrace(self, rig):
        self.assertEqual(rig.trace_faults(), [])


class Rig:
    """A fresh root with the simulated scanner, a profile and a trace."""

    def __init__(self, profile=None, settings=None):
        harness.reset_root()
        # the checked allocator at level 2: sane_exit reports every leak
        harness.write_settings(dict({"MEMCHK": 2}, **(settings or {})))
        harness.write_plain_model_file("scanrig.ini", [MODEL_LINE])
        harness.write_file(
            harness.NETDEV,
            'DEVICE=simscan , "%s" , 0xf0a5:0x1400 , IP-ADDRESS=127.0.0.1 \n' % MODEL)
        self.dir = tempfile.mkdtemp(prefix="scanrig", dir=harness.BUILD)
        self.profile = os.path.join(self.dir, "profile")
        self.trace = os.path.join(self.dir, "trace")
        harness.write_profile(self.profile, profile or {})
        self._device = None

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def env(self, extra=None):
        values = {"QXSIM_PROFILE": self.profile, "QXSIM_TRACE": self.trace}
        values.update(extra or {})
        return harness.sane_env(values)

    def path(self, name):
        return os.path.join(self.dir, name)

    def device(self):
        """The SANE name of the simulated scanner, as scanimage lists it."""
        if self._device is None:
            r = harness.run(["scanimage", "-f", "%d%n", "-L"], env=self.env())
            names = [l for l in r.stdout.decode().splitlines() if l.strip()]
            assert names, "no device listed: %r" % r.stderr
            self._device = names[0]
            self.reset_trace()
        return self._device

    def reset_trace(self):
        if os.path.exists(self.trace):
            os.remove(self.trace)

    def scanimage(self, args, timeout=300, extra_env=None):
        return harness.run(["scanimage", "-d", self.device()] + list(args),
                           env=self.env(extra_env), timeout=timeout)

    def popen_scanimage(self, args, extra_env=None):
        """scanimage in the background; harness.finish(p, stderr) checks
        its end like harness.run's."""
        return harness.popen(["scanimage", "-d", self.device()] + list(args),
                             env=self.env(extra_env), cwd=self.dir,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def driver(self, commands, timeout=300, extra_env=None, hooks=False):
        """Runs the scan driver (with hooks: scan_driver_hooks); returns
        (lines, CompletedProcess)."""
        # the driver links the backend itself: no "pelora1:" of the dll
        name = self.device().split(":", 1)[1]
        r = harness.run([DRIVER_HOOKS if hooks else DRIVER, name] + list(commands),
                        env=self.env(extra_env), timeout=timeout)
        return r.stdout.decode().splitlines(), r

    # ---- the stand-in's trace ----

    def trace_lines(self):
        return qxsim.trace_lines(self.trace)

    def start_params(self):
        """Fields of every StartScanning line, as dicts of strings."""
        return [f for _, f in qxsim.trace_ops(self.trace, "StartScanning")]

    def expected(self, page, job=None):
        """(magic, width, height, data) that the front end must receive."""
        pnm = qxsim.expected_page(self.trace, page, profile=self.profile, job=job)
        if pnm is None:
            return None
        return parse_pnm(pnm)

    def trace_faults(self):
        """What the trace says the backend did wrong: ERROR lines, and pages
        of a job delivered with an image but not handed back exactly once
        (a page with an error result may be handed back once or not)."""
        faults = list(qxsim.trace_errors(self.trace))
        jobs = []
        for op, f in qxsim.trace_ops(self.trace):
            if op == "StartScanning":
                jobs.append(({}, {}))
            elif op == "ReadImageData" and jobs and f.get("pagenum", "0") != "0":
                jobs[-1][0][f["pagenum"]] = f.get("result") == "0x0"
            elif op == "FreeImageData" and jobs:
                frees = jobs[-1][1]
                frees[f.get("pagenum")] = frees.get(f.get("pagenum"), 0) + 1
        for n, (delivered, frees) in enumerate(jobs, 1):
            for page, image in delivered.items():
                count = frees.get(page, 0)
                if count != 1 and (image or count > 1):
                    faults.append("job %d page %s handed back %d times" % (n, page, count))
        return faults


LEAK = "Memory leak"


def read_pnm(path):
    """(magic, width, height, data) of a PNM file."""
    with open(path, "rb") as f:
        return parse_pnm(f.read())


def parse_pnm(data):
    """(magic, width, height, data) of PNM bytes."""
    tokens = []
    pos = 0
    need = 3 if data[:2] == b"P4" else 4
    while len(tokens) < need:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            while data[pos:pos + 1] not in (b"\n", b""):
                pos += 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        tokens.append(data[start:pos])
    pos += 1
    magic = tokens[0].decode()
    width, height = int(tokens[1]), int(tokens[2])
    return magic, width, height, data[pos:]


def without_pad_bits(pnm):
    """A P4 image with the bits past the width of each line cleared (other
    formats unchanged): converters do not keep those bits."""
    magic, width, height, data = pnm
    if magic != "P4" or width % 8 == 0:
        return pnm
    row = (width + 7) // 8
    mask = (0xFF << (8 - width % 8)) & 0xFF
    out = bytearray(data)
    for y in range(height):
        out[y * row + row - 1] &= mask
    return magic, width, height, bytes(out)
