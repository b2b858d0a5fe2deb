# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The rig of the front-end tests: the project's model catalogue below the
root, the simulated scanner registered in the network device file, a
profile and a trace of the stand-in library, and the images a front end
must receive (qxsim-expect); and a desktop of its own (Xvfb) on which the
graphical front ends run, driven with xdotool."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

import harness
import qxsim

# A model of the project's catalogue with feeder and duplex; the stand-in
# answers for any address, so no traffic leaves the test.
MODEL = "NX-4000"
FRIENDLY = "sim"
DEVICE = "net1;dev0"
SANE_NAME = "pelora1:" + DEVICE

FLATBED = "FlatBed"
FEEDER = "Automatic Document Feeder(left aligned)"
DUPLEX = "Automatic Document Feeder(left aligned,Duplex)"
CARD = "Card Slot"
CARD_DUPLEX = "Card Slot(Duplex)"


class Rig:
    """A fresh root with the simulated scanner. `profile` holds the stand-in
    library's settings (docs/scancore.md)."""

    def __init__(self, tmpdir, profile=None):
        harness.reset_root()
        models = os.path.join(harness.SOURCE, "models")
        for n in os.listdir(models):
            if n.endswith(".ini"):
                shutil.copy(os.path.join(models, n), harness.MODEL_DIR)
        harness.write_file(harness.NETDEV, 'DEVICE=%s , "%s" , 0xf0a5:0x1400 , IP-ADDRESS=127.0.0.1 \n'
                           % (FRIENDLY, MODEL))
        self.profile = os.path.join(tmpdir, "profile")
        self.trace = os.path.join(tmpdir, "trace")
        harness.write_profile(self.profile, profile or {})
        if os.path.exists(self.trace):
            os.remove(self.trace)

    def env(self, extra=None):
        e = harness.sane_env(qxsim.env(self.profile, self.trace))
        if extra:
            e.update(extra)
        return e

    def expected(self, page, job=None):
        """PNM bytes of a page of the last (or job-th) job, None if none."""
        return qxsim.expected_page(self.trace, page, self.profile, job)

    def jobs(self):
        return [f for op, f in qxsim.trace_ops(self.trace, "StartScanning") if f.get("result") == "0x0"]

    def errors(self):
        return qxsim.trace_errors(self.trace)


def pnm_pixels(data):
    """(magic, width, height, maxval or None, pixel bytes) of one PNM image."""
    fields, pos = [], 0
    need = 3 if data[:2] == b"P4" else 4
    while len(fields) < need:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    magic, w, h = fields[0].decode(), int(fields[1]), int(fields[2])
    maxval = int(fields[3]) if need == 4 else None
    return magic, w, h, maxval, data[pos:]


# What a desktop needs: the X server, the driver and the screenshot chain.
DESKTOP_TOOLS = ["Xvfb", "xdotool", "xwd", "xwdtopnm", "pnmtopng"]
# Screenshots of the graphical front ends stay here after the run.
ARTEFACTS = os.path.join(harness.BUILD, "frontends-artefacts")


def missing_tools(tools):
    """The programs of `tools` that are not on PATH (for a skip reason)."""
    return [t for t in tools if not shutil.which(t)]


def desktop_for(test, prefix):
    """A folder below the build tree and a Desktop for one test, removed and
    stopped by the test's clean-up: (folder, desktop)."""
    tmp = tempfile.mkdtemp(prefix=prefix, dir=harness.BUILD)
    test.addCleanup(shutil.rmtree, tmp, True)
    os.makedirs(ARTEFACTS, exist_ok=True)
    desk = Desktop()
    test.addCleanup(desk.stop)
    return tmp, desk


def stop_process(p):
    """Ends a process group started with start_new_session: SIGTERM, then
    SIGKILL when it has not ended within 10 s."""
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=30)


class Desktop:
    """An Xvfb display of its own and the programs started on it. stop()
    ends every one of them, newest first (the X server last); every wait
    is bounded."""

    def __init__(self):
        self.procs = []
        r, w = os.pipe()
        self.start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                   pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number.isdigit():
            self.stop()
            raise AssertionError("Xvfb gave no display")
        self.display = ":" + number

    def start(self, args, **kw):
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            stop_process(p)

    def x(self, args, timeout=60):
        return subprocess.run(["xdotool"] + args, env=dict(os.environ, DISPLAY=self.display),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)

    def find_window(self, pattern):
        """The first visible window whose name matches `pattern`, or None."""
        p = self.x(["search", "--onlyvisible", "--name", pattern])
        return p.stdout.split()[0] if p.returncode == 0 and p.stdout.split() else None

    def wait_for_window(self, pattern, timeout=60):
        """The window once it is shown and drawn, or None after `timeout` s."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            wid = self.find_window(pattern)
            if wid:
                time.sleep(1)  # the window is mapped before it is drawn
                return wid
            time.sleep(0.1)
        return None

    def click(self, window, where):
        self.x(["mousemove", "--window", window, str(where[0]), str(where[1]), "click", "1"])
        time.sleep(0.7)

    def window_titles(self):
        p = self.x(["search", "--onlyvisible", "--name", "."])
        titles = []
        for wid in p.stdout.split():
            t = self.x(["getwindowname", wid]).stdout.strip()
            if t:
                titles.append(t)
        return titles

    def screenshot(self, path):
        """The whole screen as PNG at `path`; its size in bytes."""
        env = dict(os.environ, DISPLAY=self.display)
        with open(path, "wb") as out:
            xwd = subprocess.Popen(["xwd", "-root", "-silent"], env=env, stdout=subprocess.PIPE)
            pnm = subprocess.Popen(["xwdtopnm"], stdin=xwd.stdout, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
            png = subprocess.Popen(["pnmtopng"], stdin=pnm.stdout, stdout=out, stderr=subprocess.DEVNULL)
            xwd.stdout.close()
            pnm.stdout.close()
            png.wait(timeout=60)
            xwd.wait(timeout=60)
            pnm.wait(timeout=60)
        return os.path.getsize(path)
