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

import harness

MODEL = "NX-4000"
MODEL_LINE = '0x1400,405,1,"%s",4,8,Office,ADF+Flatbed,Duplex+Network' % MODEL
DRIVER = os.path.join(harness.BUILD, "tests", "scan_driver")
EXPECT = os.environ.get("PELORA_QXSIM_EXPECT", "")

SRC_FLATBED = "FlatBed"
SRC_ADF = "Automatic Document Feeder(left aligned)"
SRC_DUPLEX = "Automatic Document Feeder(left aligned,Duplex)"
COLOUR = "24bit Color[Fast]"


class Rig:
    """A fresh root with the simulated scanner, a profile and a trace."""

    def __init__(self, profile=None, settings=None):
        harness.reset_root()
        harness.write_settings(settings or {})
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
        return subprocess.Popen(["scanimage", "-d", self.device()] + list(args),
                                env=self.env(extra_env), cwd=self.dir,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def driver(self, commands, timeout=300, extra_env=None):
        """Runs the scan driver; returns (lines, CompletedProcess)."""
        r = harness.run([DRIVER, self.device()] + list(commands),
                        env=self.env(extra_env), timeout=timeout)
        return r.stdout.decode().splitlines(), r

    # ---- the stand-in's trace ----

    def trace_lines(self):
        if not os.path.exists(self.trace):
            return []
        with open(self.trace, errors="replace") as f:
            return f.read().splitlines()

    def trace_records(self, op):
        """key=value dicts of every trace line of one operation."""
        out = []
        for line in self.trace_lines():
            words = line.split()
            if not words or words[0] != op:
                continue
            rec = {}
            for w in words[1:]:
                if "=" in w:
                    k, v = w.split("=", 1)
                    rec[k] = v
            out.append(rec)
        return out

    def start_params(self):
        return self.trace_records("StartScanning")


def read_pnm(path):
    """(magic, width, height, maxval, data) of a PNM file."""
    with open(path, "rb") as f:
        data = f.read()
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
    maxval = int(tokens[3]) if need == 4 else 1
    return magic, width, height, maxval, data[pos:]
