# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Sharing the scanner over the network: saned serves the backend and
scanimage reaches it through the net backend, as
net:127.0.0.1:pelora1:<device>.

saned and the client run in a network namespace of the test's own (its
loopback only), so that the SANE port is free whatever else runs on the
machine; the net backend always connects to the SANE port (6566)."""
import glob
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
import frontends as fe

NET_NAME = "net:127.0.0.1:" + fe.SANE_NAME
SANE_PORT = 6566
# Ctrl-C runs of the interrupted batch: 20 in CI; PELORA_CTRLC_RUNS for more.
CTRLC_RUNS = int(os.environ.get("PELORA_CTRLC_RUNS", "20"))
# A client that has not ended this long after its first Ctrl-C hangs (a
# cancel takes a page's time, 1 s); one that has not ended this long after
# the second is stuck.
CTRLC_HANG_S = 10
CTRLC_STUCK_S = 30
# Runs of the reference (SANE's test backend with a slow sane_start): 0 (by
# hand: PELORA_CTRLC_REFERENCE_RUNS=50, with PELORA_CTRLC_RUNS=50 for ours).
CTRLC_REFERENCE_RUNS = int(os.environ.get("PELORA_CTRLC_REFERENCE_RUNS", "0"))
# Seconds without a call after which the backend ends a saned child's job
# in the Ctrl-C runs (settings key IdleTimeout).
CTRLC_IDLE_S = 5


def can_unshare():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        return False
    return subprocess.run(["unshare", "--net", "true"]).returncode == 0


@unittest.skipUnless(shutil.which("saned"), "saned is not installed (sane-utils)")
@unittest.skipUnless(can_unshare(), "needs root for a network namespace of its own (unshare --net)")
class SanedCase(unittest.TestCase):
    # the backend saned serves, and what saned's environment adds
    BACKEND = "pelora1"

    def server_env(self, env):
        return env

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fe-saned", dir=harness.BUILD)
        self.rig = fe.Rig(self.tmp, {"sheets": 3})
        self.procs = []
        self.addCleanup(self.stop_all)
        # The namespace lives as long as this process does.
        self.holder = self.start(["unshare", "--net", "sleep", "3600"], ns=False,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for_namespace()
        self.ns(["ip", "link", "set", "lo", "up"], check=True)

        # saned's configuration: its access list and the backend.
        self.server_conf = os.path.join(self.tmp, "server")
        harness.write_file(os.path.join(self.server_conf, "saned.conf"),
                           "data_portrange = 10000 - 10100\n127.0.0.1\n")
        harness.write_file(os.path.join(self.server_conf, "dll.conf"), self.BACKEND + "\n")
        # The client's: only the net backend, pointing at loopback.
        self.client_conf = os.path.join(self.tmp, "client")
        harness.write_file(os.path.join(self.client_conf, "dll.conf"), "net\n")
        harness.write_file(os.path.join(self.client_conf, "net.conf"),
                           "connect_timeout = 20\n127.0.0.1\n")

        env = self.server_env(self.rig.env({"SANE_CONFIG_DIR": self.server_conf}))
        self.saned_log = os.path.join(self.tmp, "saned.log")
        args = ["saned", "-l", "-e", "-d", "1", "-b", "127.0.0.1", "-p", str(SANE_PORT)]
        # saned's log holds the backend's standard error: checked at the end
        # as harness.run checks a front end's.
        self.saned_watch = harness.Watch(args, env)
        with open(self.saned_log, "w") as log:
            self.saned = self.start(args, env=env, stdout=log, stderr=log)
        self.wait_for_port()

    def saned_children(self):
        """The pids of saned's children (one per client connection)."""
        try:
            with open("/proc/%d/task/%d/children" % (self.saned.pid, self.saned.pid)) as f:
                return [int(w) for w in f.read().split()]
        except OSError:
            return []

    def stop_all(self):
        # children whose client went away wait in accept() for good
        if hasattr(self, "saned"):
            for pid in self.saned_children():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=30)
        try:
            if hasattr(self, "saned_watch"):
                self.saned_watch.check(self.saned_output())
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def wait_for_namespace(self):
        """Until the holder has left this process's network namespace."""
        own = os.readlink("/proc/self/ns/net")
        for _ in range(600):
            try:
                if os.readlink("/proc/%d/ns/net" % self.holder.pid) != own:
                    return
            except OSError:
                pass
            if self.holder.poll() is not None:
                self.fail("unshare --net ended with status %d" % self.holder.returncode)
            time.sleep(0.05)
        self.fail("unshare --net made no namespace")

    def start(self, args, ns=True, **kw):
        if ns:
            args = ["nsenter", "-t", str(self.holder.pid), "-n"] + args
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def ns(self, args, env=None, timeout=300, check=False):
        return subprocess.run(["nsenter", "-t", str(self.holder.pid), "-n"] + args, env=env,
                              timeout=timeout, check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_for_port(self):
        probe = ("import socket,sys\ns=socket.socket()\ns.settimeout(1)\n"
                 "sys.exit(s.connect_ex(('127.0.0.1',%d)))\n" % SANE_PORT)
        for _ in range(300):
            if self.saned.poll() is not None:
                self.fail("saned ended: " + self.saned_output())
            if self.ns(["python3", "-c", probe]).returncode == 0:
                return
            time.sleep(0.1)
        self.fail("saned does not listen: " + self.saned_output())

    def client_env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QXSIM_", "LD_", "SANE_"))}
        env["SANE_CONFIG_DIR"] = self.client_conf
        return env

    def saned_output(self):
        with open(self.saned_log) as f:
            return f.read()



@unittest.skipUnless(shutil.which("saned"), "saned is not installed (sane-utils)")
@unittest.skipUnless(can_unshare(), "needs root for a network namespace of its own (unshare --net)")
class SanedLoopback(SanedCase):
    def test_list(self):
        p = self.ns(["scanimage", "-L"], env=self.client_env())
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"device `%s' is a Pelora" % NET_NAME.encode(), p.stdout)

    # saned reads into an 8 KB ring buffer and asks the backend for what is
    # left of it, which is often less than one line: the backend hands out
    # as much of the line as fits. saned also asks for the frame after the
    # page's last read, before the next sane_start: it is still the page's.
    def test_scan_a_feeder_batch(self):
        out = os.path.join(self.tmp, "out")
        os.makedirs(out)
        p = self.ns(["scanimage", "-d", NET_NAME, "--source", fe.FEEDER, "--format=pnm",
                     "--resolution", "100", "-x", "60", "-y", "40",
                     "--batch=" + os.path.join(out, "p%d.pnm")], env=self.client_env())
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, 0, err + self.saned_output())
        files = sorted(glob.glob(os.path.join(out, "p*.pnm")))
        self.assertEqual(len(files), 3)
        for n, f in enumerate(files, 1):
            with open(f, "rb") as fh:
                got = fe.pnm_pixels(fh.read())
            want = fe.pnm_pixels(self.rig.expected(n))
            self.assertEqual(got[:4], want[:4])
            self.assertTrue(got[4] == want[4], "page %d: pixels differ" % n)
        # Over the network the end of the batch looks as it does locally:
        # the sane_start after the last page is NO_DOCS, no read fails.
        self.assertIn("sane_start: Document feeder out of documents", err)
        self.assertNotIn("sane_read:", err)
        self.assertIn("Batch terminated, 3 pages scanned", err)
        self.assertEqual(self.rig.errors(), [])


def threads_of(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


class CtrlCRuns:
    """Ctrl-C at a random moment of a batch of 10 pages at 1 s a page.
    While saned is inside sane_start (the page is not there yet) it does not
    read its control connection, and the net backend's signal handler, which
    sends the cancel and waits for the answer, can hang: the same with every
    backend whose sane_start takes time. A second Ctrl-C ends scanimage."""

    @staticmethod
    def calls_of(pid):
        """The SANE calls on the stack of a hanging client (where the Ctrl-C
        landed), when gdb is there to tell."""
        if not shutil.which("gdb"):
            return []
        r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "bt"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=60)
        names = []
        for line in r.stdout.decode(errors="replace").splitlines():
            parts = line.split()
            for word in parts:
                if word.startswith(("sane_", "net_", "sanei_w", "sighandler")) and word not in names:
                    names.append(word)
        return names

    def ctrl_c_runs(self, runs, args, seed):
        """(hangs, stuck): the runs whose first Ctrl-C did not end the
        client, with where it hung, and those that a second did not end."""
        rnd = random.Random(seed)
        out = os.path.join(self.tmp, "out")
        os.makedirs(out, exist_ok=True)
        hangs, stuck = [], []
        for run in range(runs):
            for f in glob.glob(os.path.join(out, "*")):
                os.remove(f)
            # nsenter execs scanimage: the signal reaches scanimage itself
            client = self.start(["scanimage", "-d", self.NET_NAME, "--format=pnm"] + args +
                                ["--batch=" + os.path.join(out, "p%d.pnm")], env=self.client_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(rnd.uniform(0.3, 11.0))
            client.send_signal(signal.SIGINT)
            try:
                client.communicate(timeout=CTRLC_HANG_S)
                continue
            except subprocess.TimeoutExpired:
                hangs.append((run, self.calls_of(client.pid)))
            client.send_signal(signal.SIGINT)  # the second Ctrl-C
            try:
                client.communicate(timeout=CTRLC_STUCK_S)
            except subprocess.TimeoutExpired:
                client.kill()
                client.communicate(timeout=30)
                stuck.append(run)
        return hangs, stuck


@unittest.skipUnless(shutil.which("saned"), "saned is not installed (sane-utils)")
@unittest.skipUnless(can_unshare(), "needs root for a network namespace of its own (unshare --net)")
class SanedCtrlC(SanedCase, CtrlCRuns):
    """Our backend at 1 s a page, a 5-sheet duplex batch. Every run ends
    with at most a second Ctrl-C, and a saned child whose client went away
    (it waits in accept() for a data connection that never comes) does not
    keep the scanner's job: after IdleTimeout the backend ends it."""
    NET_NAME = NET_NAME

    def test_ctrl_c_mid_batch(self):
        harness.write_profile(self.rig.profile, {"sheets": 5, "page_ms": 1000})
        harness.write_settings({"IdleTimeout": CTRLC_IDLE_S})
        seed = int(os.environ.get("PELORA_RACE_SEED", str(int(time.time()))))
        hangs, stuck = self.ctrl_c_runs(CTRLC_RUNS, ["--source", fe.DUPLEX, "--resolution", "100",
                                                     "-x", "60", "-y", "40"], seed)
        print("ctrl-c seed=%d runs=%d hangs=%d %r" % (seed, CTRLC_RUNS, len(hangs), hangs))
        self.assertEqual(stuck, [], "seed %d: a second Ctrl-C did not end scanimage" % seed)
        # every child's job ends: its reader thread is gone (the children
        # themselves stay in accept(), which is saned's own)
        deadline = time.monotonic() + CTRLC_IDLE_S + 60
        busy = [p for p in self.saned_children() if threads_of(p) > 1]
        while busy and time.monotonic() < deadline:
            time.sleep(0.5)
            busy = [p for p in self.saned_children() if threads_of(p) > 1]
        self.assertEqual(busy, [], "saned children that still hold a job")
        self.assertEqual(self.rig.errors(), [])


@unittest.skipUnless(CTRLC_REFERENCE_RUNS > 0, "the reference is measured by hand (PELORA_CTRLC_REFERENCE_RUNS)")
@unittest.skipUnless(shutil.which("saned"), "saned is not installed (sane-utils)")
@unittest.skipUnless(can_unshare(), "needs root for a network namespace of its own (unshare --net)")
class SanedCtrlCReference(SanedCase, CtrlCRuns):
    """SANE's test backend, whose sane_start takes 1 s (a preloaded shim):
    the same Ctrl-C runs, for the figure ours is compared with."""
    BACKEND = "test"
    NET_NAME = "net:127.0.0.1:test:0"

    def server_env(self, env):
        env = dict(env)
        shim = os.environ["PELORA_SLOW_START_SHIM"]
        env["LD_PRELOAD"] = (env.get("LD_PRELOAD", "") + " " + shim).strip()
        env["SLOW_START_MS"] = "1000"
        return env

    def test_ctrl_c_mid_batch_reference(self):
        seed = int(os.environ.get("PELORA_RACE_SEED", str(int(time.time()))))
        hangs, stuck = self.ctrl_c_runs(CTRLC_REFERENCE_RUNS, ["--source", "Automatic Document Feeder"], seed)
        print("reference ctrl-c seed=%d runs=%d hangs=%d stuck=%d %r" %
              (seed, CTRLC_REFERENCE_RUNS, len(hangs), len(stuck), hangs))
