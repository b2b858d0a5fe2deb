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
# A client that has not ended this long after its Ctrl-C hangs.
CTRLC_HANG_S = 25


def can_unshare():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        return False
    return subprocess.run(["unshare", "--net", "true"]).returncode == 0


@unittest.skipUnless(shutil.which("saned"), "saned is not installed (sane-utils)")
@unittest.skipUnless(can_unshare(), "needs root for a network namespace of its own (unshare --net)")
class SanedCase(unittest.TestCase):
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
        harness.write_file(os.path.join(self.server_conf, "dll.conf"), "pelora1\n")
        # The client's: only the net backend, pointing at loopback.
        self.client_conf = os.path.join(self.tmp, "client")
        harness.write_file(os.path.join(self.client_conf, "dll.conf"), "net\n")
        harness.write_file(os.path.join(self.client_conf, "net.conf"),
                           "connect_timeout = 20\n127.0.0.1\n")

        env = self.rig.env({"SANE_CONFIG_DIR": self.server_conf})
        self.saned_log = os.path.join(self.tmp, "saned.log")
        args = ["saned", "-l", "-e", "-d", "1", "-b", "127.0.0.1", "-p", str(SANE_PORT)]
        # saned's log holds the backend's standard error: checked at the end
        # as harness.run checks a front end's.
        self.saned_watch = harness.Watch(args, env)
        with open(self.saned_log, "w") as log:
            self.saned = self.start(args, env=env, stdout=log, stderr=log)
        self.wait_for_port()

    def stop_all(self):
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


@unittest.skipUnless(shutil.which("saned"), "saned is not installed (sane-utils)")
@unittest.skipUnless(can_unshare(), "needs root for a network namespace of its own (unshare --net)")
class SanedCtrlC(SanedCase):
    """Ctrl-C at a random moment of a 5-sheet duplex batch at 1 s a page:
    the net backend sends its cancel from the signal handler on the control
    connection, which is safe only while saned is not inside a slow call of
    the backend. The EOF of a page returns at once and sane_start waits only
    while the end of the job is undecided, so the wait for a page's pixels
    falls in sane_read, which saned serves over its data connection."""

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

    def test_ctrl_c_mid_batch(self):
        harness.write_profile(self.rig.profile, {"sheets": 5, "page_ms": 1000})
        seed = int(os.environ.get("PELORA_RACE_SEED", str(int(time.time()))))
        rnd = random.Random(seed)
        out = os.path.join(self.tmp, "out")
        os.makedirs(out)
        hangs = []
        for run in range(CTRLC_RUNS):
            for f in glob.glob(os.path.join(out, "*")):
                os.remove(f)
            # nsenter execs scanimage: the signal reaches scanimage itself
            client = self.start(["scanimage", "-d", NET_NAME, "--source", fe.DUPLEX, "--format=pnm",
                                 "--resolution", "100", "-x", "60", "-y", "40",
                                 "--batch=" + os.path.join(out, "p%d.pnm")], env=self.client_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(rnd.uniform(0.3, 11.0))
            client.send_signal(signal.SIGINT)
            try:
                _, err = client.communicate(timeout=CTRLC_HANG_S)
            except subprocess.TimeoutExpired:
                where = self.calls_of(client.pid)
                client.kill()
                _, err = client.communicate(timeout=30)
                hangs.append((run, where, err.decode(errors="replace").strip().splitlines()[-1:]))
        print("ctrl-c seed=%d runs=%d hangs=%d %r" % (seed, CTRLC_RUNS, len(hangs), hangs))
        self.assertLessEqual(len(hangs), CTRLC_RUNS // 20, "seed %d: %r" % (seed, hangs))
        self.assertEqual(self.rig.errors(), [])
