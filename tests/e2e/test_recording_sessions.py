# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""One process, one session, always kept: processes recording under one
name each get a file of their own and never truncate another's; a file
the recorder did not make (another user's, a link) is refused and left as
it was; the end record is written at exit and at SIGTERM; a forked child
opens its own file only when it makes a call, naming its parent's file,
and a replay in a forked child says it cannot answer."""

import hashlib
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import harness
import scanrig
import test_recording_replay

RECORDER_DIR = os.environ["PELORA_RECORDER_DIR"]
SHOW = os.environ["PELORA_QXREC_SHOW"]
SIMULATOR = os.path.join(harness.SCANCORE_DIR, "libQxScanCoreApi.so.3")
RECORDER = os.path.join(RECORDER_DIR, "libQxScanCoreApi.so.3")
FEEDER = ["--source", scanrig.SRC_ADF, "--mode", "True Gray", "--resolution", "100", "-x", "40", "-y", "30"]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Sessions(test_recording_replay.RecordingCase):
    def recorded_env(self, path, profile):
        return {"QXSIM_PROFILE": profile, "QXSIM_TRACE": harness.fresh_trace(),
                "LD_LIBRARY_PATH": harness.BACKEND_DIR + ":" + RECORDER_DIR,
                "QXREC_LIBRARY": SIMULATOR, "QXREC_FILE": path}

    def show(self, path):
        r = subprocess.run([SHOW, path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_two_processes_under_one_name_keep_both_sessions(self):
        # saned starts a process per connection, all with one QXREC_FILE:
        # three rounds of two scanimage batches at once. Every session is
        # complete in a file of its own, and no later round touches an
        # earlier round's file.
        slow = self.profile("slow", {"sheets": 2, "page_ms": 150})
        name = self.scanner.path("shared.qxrec")
        pids, kept = [], {}
        for round_ in range(3):
            procs = []
            for n in range(2):
                out = self.scanner.path("r%d-%d" % (round_, n))
                os.mkdir(out)
                procs.append(subprocess.Popen(
                    ["scanimage", "-d", self.device, "--batch=" + os.path.join(out, "p%d.pnm")] + FEEDER,
                    env=self.scanner.env(self.recorded_env(name, slow)),
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
            for p in procs:
                _, err = p.communicate(timeout=120)
                self.assertEqual(p.returncode, 0, err)
                pids.append(p.pid)
            for f, sha in kept.items():
                self.assertEqual(digest(f), sha, "round %d changed %s" % (round_, f))
            for f in os.listdir(self.work):
                if f.startswith("shared.qxrec"):
                    kept.setdefault(os.path.join(self.work, f), digest(os.path.join(self.work, f)))
        self.assertEqual(len(kept), 6, sorted(kept))
        recorded = []
        for f in kept:
            listing = self.show(f)
            self.assertIn("complete (end record)", listing, f)
            self.assertEqual(len(re.findall(r" ReadImageData arg1=\d+ result=0x0 ", listing)), 2, f)
            recorded.append(int(listing.split("    pid=", 1)[1].split("\n", 1)[0]))
            self.assertEqual(os.stat(f).st_mode & 0o777, 0o600)
        self.assertEqual(sorted(recorded), sorted(pids))

    def test_a_file_the_recorder_did_not_make_is_left_alone(self):
        # Another user's file in a shared folder, a symbolic link, a file
        # with a second link: refused and left as they were; the session
        # goes to a name of its own, the process number added.
        plain = self.profile("plain", {"sheets": 1})
        target = self.scanner.path("target")

        def planted_other_owner(path):
            harness.write_file(path, "planted\n")
            os.chown(path, 4321, 4321)
            os.chmod(path, 0o666)

        def symlink(path):
            harness.write_file(target, "target\n")
            os.symlink(target, path)

        def hard_link(path):
            harness.write_file(target, "target\n")
            os.link(target, path)

        cases = [("another user's", planted_other_owner, "owned by another user"),
                 ("symbolic link", symlink, "a symbolic link"),
                 ("second link", hard_link, "a file with other links"),
                 ("earlier recording", lambda p: harness.write_file(p, "QXSCNREC..."), "holds an earlier recording")]
        for what, plant, reason in cases:
            with self.subTest(what):
                path = self.scanner.path("planted-%s.qxrec" % what.replace(" ", "-").replace("'", ""))
                plant(path)
                before = os.lstat(path), digest(path), os.path.exists(target) and digest(target)
                r = self.scanner.scanimage(["-o", self.scanner.path("a.pnm")] + FEEDER[4:],
                                           extra_env=self.recorded_env(path, plain))
                self.assertEqual(r.returncode, 0, r.stderr)
                stderr = r.stderr.decode()
                after = os.lstat(path), digest(path), os.path.exists(target) and digest(target)
                self.assertEqual((before[0].st_uid, before[0].st_mode, before[0].st_size, before[1:]),
                                 (after[0].st_uid, after[0].st_mode, after[0].st_size, after[1:]))
                own = [f for f in os.listdir(self.work) if f.startswith(os.path.basename(path) + ".")]
                self.assertEqual(len(own), 1, own)
                self.assertIn("qxrec: cannot write recording %s: %s; recording to %s instead"
                              % (path, reason, os.path.join(self.work, own[0])), stderr)
                self.assertEqual(len([l for l in stderr.splitlines() if l.startswith("qxrec:")]), 1, stderr)
                self.assertIn("complete (end record)", self.show(os.path.join(self.work, own[0])))
                os.remove(path)
                if os.path.exists(target):
                    os.remove(target)

    SCRIPT = textwrap.dedent("""
        import ctypes, os, signal, sys
        lib = ctypes.CDLL(sys.argv[1])
        lib.CreateInstance.restype = ctypes.c_void_p
        obj = lib.CreateInstance()
        table = ctypes.cast(ctypes.c_void_p.from_address(obj).value, ctypes.POINTER(ctypes.c_void_p))
        status = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)(table[20])
        status(obj)
        how = sys.argv[2]
        if how == "fork-exec":
            # a child that only runs another program (or _exit) records nothing
            child = os.fork()
            if child == 0:
                os._exit(0)
            os.waitpid(child, 0)
        elif how == "fork-call":
            child = os.fork()
            if child == 0:
                status(obj)
                sys.exit(0)
            os.waitpid(child, 0)
            print(child, flush=True)
        status(obj)
        if how == "sigterm":
            os.kill(os.getpid(), signal.SIGTERM)
        sys.exit(0)
        """)

    def run_script(self, how, library, env):
        env = dict(os.environ, **env)
        preload = harness.sanitizer_preload()
        if preload:
            env["LD_PRELOAD"] = preload
            env.setdefault("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0")
        return subprocess.run([sys.executable, "-c", self.SCRIPT, library, how], env=env, capture_output=True,
                              text=True, timeout=60)

    def test_ends_and_forks(self):
        base = {"QXREC_LIBRARY": SIMULATOR, "QXSIM_PROFILE": self.profile("plain", {"sheets": 1}),
                "QXSIM_TRACE": harness.fresh_trace()}
        for how, end in (("exit", "after=exit"), ("sigterm", "after=SIGTERM"), ("fork-exec", "after=exit")):
            with self.subTest(how):
                path = self.scanner.path(how + ".qxrec")
                r = self.run_script(how, RECORDER, dict(base, QXREC_FILE=path))
                self.assertEqual(r.returncode, -signal.SIGTERM if how == "sigterm" else 0, r.stderr)
                listing = self.show(path)
                self.assertIn("complete (end record)", listing)
                self.assertIn(" End arg1=", listing)
                self.assertIn(end, listing.splitlines()[-1])
                self.assertEqual([f for f in os.listdir(self.work) if f.startswith(how + ".qxrec.")], [])

        # A child that makes a call writes its own file, which names where
        # in its parent's file it began; its replay says what it lacks.
        path = self.scanner.path("fork.qxrec")
        r = self.run_script("fork-call", RECORDER, dict(base, QXREC_FILE=path))
        self.assertEqual(r.returncode, 0, r.stderr)
        child = path + "." + r.stdout.strip()
        parent_listing, child_listing = self.show(path), self.show(child)
        self.assertIn("complete (end record)", child_listing)
        self.assertIn("    parent_file=%s\n" % path, child_listing)
        # the information, CreateInstance, the poll begun and completed
        self.assertIn("    parent_records=4\n", child_listing)
        self.assertEqual(parent_listing.count(" GetScanStatus result="), 2)
        self.assertEqual(child_listing.count(" GetScanStatus result="), 1)
        # Replayed after its parent's records up to the fork: the parent's
        # poll, then the child's, both answered from a recording.
        replay = self.profile("child", {"replay": child, "replay_timing": 0})
        trace = harness.fresh_trace()
        r = self.run_script("exit", SIMULATOR, {"QXSIM_PROFILE": replay, "QXSIM_TRACE": trace})
        self.assertIn("qxsim: replay: %s is a forked child's recording: replayed after its parent's %s up to its "
                      "record 4" % (child, path), r.stderr)
        with open(trace) as f:
            lines = f.read().splitlines()
        self.assertEqual([l for l in lines if l.startswith("GetScanStatus")],
                         ["GetScanStatus result=0x71000001 record=3", "GetScanStatus result=0x71000001 record=5"])
        self.assertEqual([l for l in lines if l.startswith("MISMATCH")], [])
        # Without the parent's file it says that it cannot.
        moved = path + ".away"
        os.rename(path, moved)
        r = self.run_script("exit", SIMULATOR, {"QXSIM_PROFILE": replay, "QXSIM_TRACE": harness.fresh_trace()})
        self.assertIn("qxsim: replay: %s is a forked child's recording whose session began in %s (after its record 4), "
                      "which cannot be read" % (child, path), r.stderr)
        os.rename(moved, path)

        # Replaying the parent's file in a forking process: the child's
        # calls are not answered from the parent's session.
        replay = self.profile("parent", {"replay": path, "replay_timing": 0})
        trace = harness.fresh_trace()
        r = self.run_script("fork-call", SIMULATOR, {"QXSIM_PROFILE": replay, "QXSIM_TRACE": trace})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("GetScanStatus in a forked child: the recording holds its parent's calls", r.stderr)
        with open(trace) as f:
            lines = f.read().splitlines()
        self.assertIn("MISMATCH GetScanStatus reason=forked", lines)
        self.assertEqual([l for l in lines if l.startswith("GetScanStatus")][:2],
                         ["GetScanStatus result=0x71000001 record=4", "GetScanStatus result=0x0 record=none"])


if __name__ == "__main__":
    import unittest
    unittest.main()
