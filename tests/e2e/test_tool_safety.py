# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""orvanescan3config's rewrites are bounded and safe: a FIFO, a device or
/dev/zero at any path of a changing command ends it at once (status 2, the
file and the lock left as they were); a file bind-mounted into a read-only
folder can still be changed; what a killed run leaves behind is tidied by
the next run, and a killed in-place rewrite is finished from its journal,
so that the file always holds the old or the new content, and the backend
(which reads the journal of an unfinished rewrite) lists the old or the new
set of scanners."""
import fcntl
import os
import random
import re
import shutil
import signal
import subprocess
import time
import unittest

import harness
from tooltest import LOCK, NETDEV_NAMED, ToolCase, entry, in_mount_namespace, traced_env

IS_ROOT = os.geteuid() == 0
A = entry("a", '"ABC 100"', "Unknown", "127.0.0.11")
B = entry("b", '"ABC 100"', "Unknown", "127.0.0.12")
SAVED = os.path.join(harness.TOOL_DIR, "saved.zksaneconfig5")
JOURNAL = harness.TOOL_NETDEV + ".journal"
JOURNAL_NAMED = NETDEV_NAMED + ".journal"
LABEL_NAMED = harness.TOOL_DIR + "/saved.zksaneconfig5"

# Each changing command, and the paths it works on besides the file, its lock and its journal.
COMMANDS = [
    (["-a", "name=c", "model=ABC 100", "ip=127.0.0.13"], []),
    (["-r", "a"], []),
    (["-LI"], []),
    (["-LO"], []),
    (["-s:saved"], [(SAVED, LABEL_NAMED)]),
    (["-l:saved"], [(SAVED, LABEL_NAMED)]),
]


def plant_fifo(path):
    os.mkfifo(path)


def plant_device(path):
    os.mknod(path, 0o666 | 0o020000, os.makedev(1, 5))  # the character device of /dev/zero


def plant_zero(path):
    os.symlink("/dev/zero", path)


PLANTS = [("fifo", plant_fifo), ("/dev/zero", plant_zero)] + ([("device", plant_device)] if IS_ROOT else [])


def lock_is_free():
    if not os.path.exists(LOCK) or not os.path.isfile(LOCK):
        return True
    with open(LOCK) as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except OSError:
            return False


class NonRegularFiles(ToolCase):
    def test_each_path_of_each_changing_command(self):
        for args, extra in COMMANDS:
            paths = [(harness.TOOL_NETDEV, NETDEV_NAMED), (LOCK, LOCK), (JOURNAL, JOURNAL_NAMED)] + extra
            for path, named in paths:
                for kind, plant in PLANTS:
                    with self.subTest(args=args, path=named, kind=kind):
                        harness.reset_root()
                        harness.write_file(SAVED, A)
                        if path != harness.TOOL_NETDEV:
                            self.set_netdev(A)
                        if os.path.lexists(path):
                            os.unlink(path)
                        plant(path)
                        # a hang would be a failure of its own: the guard is far above "at once"
                        p = harness.run([harness.TOOL] + args, env=self.env, timeout=20)
                        out, err = p.stdout.decode(), p.stderr.decode()
                        self.assertEqual(p.returncode, 2, (out, err))
                        self.assertRegex(err, r"^orvanescan3config: %s: (not a regular file|Too many levels of "
                                         r"symbolic links)\n$" % re.escape(named))
                        self.assertEqual(out, "Invalid parameter\n" if args[0][:3] in ("-s:", "-l:") else "")
                        self.assertTrue(lock_is_free())
                        self.assertTrue(os.path.lexists(path))
                        if path != harness.TOOL_NETDEV:
                            self.assertEqual(self.netdev().decode(), A)
                        self.assertEqual(self.tmp_files(), [])


READ_ONLY_FOLDER = """
import os, subprocess
import tooltest
tool_dir, netdev, outside = ARGS["dir"], ARGS["netdev"], ARGS["outside"]
with open(outside, "w") as f:
    f.write(ARGS["old"])
subprocess.run(["mount", "--bind", tool_dir, tool_dir], check=True)
subprocess.run(["mount", "-o", "remount,bind,ro", tool_dir], check=True)
subprocess.run(["mount", "--bind", outside, netdev], check=True)
results = []
for args in (["-a", "name=c", "model=M", "ip=127.0.0.13"], ["-r", "a"], ["-LI"]):
    p = subprocess.run([ARGS["tool"]] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(outside) as f:
        results.append([p.returncode, tooltest.without_warnings(p.stderr.decode()), f.read()])
print(json.dumps({"results": results, "left": sorted(os.listdir(ARGS["tmp"]))}))
"""


class ReadOnlyFolder(ToolCase):
    @unittest.skipUnless(IS_ROOT, "needs root to mount")
    def test_bind_mounted_file_in_a_read_only_folder(self):
        self.maxDiff = None
        outside = os.path.join(self.work, "outside.cfg")
        self.set_netdev("")
        got = in_mount_namespace(self, READ_ONLY_FOLDER, dir=harness.TOOL_DIR, netdev=harness.TOOL_NETDEV,
                                 outside=outside, tool=harness.TOOL, old=A, tmp=harness.ROOT_TMP)
        c = entry("c", '"M"', "Unknown", "127.0.0.13")
        self.assertEqual(got["results"], [[0, "", c + A], [0, "", c + "\n"],
                                          [0, "", "log=/tmp/zk_sane.log , 1 , w\n" + c + "\n"]])
        self.assertEqual(got["left"], [])


class KilledRuns(ToolCase):
    def setUp(self):
        super().setUp()
        harness.write_plain_model_file("abc.ini", ['0x1234,1,1,"ABC 100",1,1'])
        # the backend reads the tool's file through a symbolic link, as installed
        os.symlink(os.path.relpath(harness.NETDEV, harness.TOOL_DIR), harness.TOOL_NETDEV)

    def hard_linked(self, content):
        """The backend's file with content and a second name: the tool
        rewrites it in place."""
        for p in (harness.NETDEV, harness.NETDEV + ".other"):
            if os.path.exists(p):
                os.unlink(p)
        harness.write_file(harness.NETDEV, content)
        os.link(harness.NETDEV, harness.NETDEV + ".other")

    def content(self):
        with open(harness.NETDEV) as f:
            return f.read()

    def listed(self):
        p = harness.scanimage(["-f", "%m %t%n"])
        self.assertEqual(p.returncode, 0, p.stderr)
        return sorted(p.stdout.decode().split("\n")[:-1])

    def check_old_or_new(self, old, new, old_set, new_set):
        # before the next run: the backend sees the old or the new set
        self.assertIn(self.listed(), (old_set, new_set))
        # the next run of the tool finishes or drops the rewrite
        p = harness.run([harness.TOOL, "-r", "nosuch"], env=self.env)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertIn(self.content(), (old, new))
        self.assertEqual(self.listed(), new_set if self.content() == new else old_set)
        self.assertFalse(os.path.exists(JOURNAL))
        self.assertEqual(self.tmp_files(), [])
        self.assertEqual([n for n in os.listdir(os.path.dirname(harness.NETDEV)) if n.startswith(".zksane")], [])

    def pwrites(self, args):
        trace = os.path.join(self.work, "count")
        p = harness.run(["strace", "-f", "-o", trace, "-e", "trace=pwrite64", harness.TOOL] + args,
                        env=traced_env(self.env))
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(trace) as f:
            return sum(1 for l in f if "pwrite64(" in l)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_kill_at_every_write_of_the_in_place_rewrite(self):
        old = A + B
        new = entry("c", '"ABC 100"', "Unknown", "127.0.0.13") + old
        args = ["-a", "name=c", "model=ABC 100", "ip=127.0.0.13"]
        self.hard_linked(old)
        calls = self.pwrites(args)
        self.assertGreaterEqual(calls, 2)  # the journal, then the file itself
        old_set, new_set = ["a ABC 100", "b ABC 100"], ["a ABC 100", "b ABC 100", "c ABC 100"]
        for when in range(1, calls + 1):
            with self.subTest(when=when):
                self.hard_linked(old)
                p = harness.run(["strace", "-f", "-o", "/dev/null", "-e",
                                 "inject=pwrite64:signal=SIGKILL:when=%d" % when, harness.TOOL] + args,
                                env=traced_env(self.env))
                self.assertNotEqual(p.returncode, 0)
                self.check_old_or_new(old, new, old_set, new_set)
        # a kill in the second write of the file itself leaves it torn until the next run
        self.hard_linked(old)
        harness.run(["strace", "-f", "-o", "/dev/null", "-e", "inject=pwrite64:signal=SIGKILL:when=%d" % calls,
                     harness.TOOL] + args, env=traced_env(self.env))
        self.assertTrue(os.path.exists(JOURNAL))
        self.check_old_or_new(old, new, old_set, new_set)
        self.assertEqual(self.content(), new)

    def test_random_kills(self):
        rng = random.Random(20)
        old = A + B
        new_by_args = [
            (["-a", "name=c", "model=ABC 100", "ip=127.0.0.13"],
             entry("c", '"ABC 100"', "Unknown", "127.0.0.13") + old, ["a ABC 100", "b ABC 100", "c ABC 100"]),
            (["-r", "a"], "\n" + B, ["b ABC 100"]),
        ]
        for i in range(200):
            args, new, new_set = new_by_args[i % 2]
            self.hard_linked(old)
            p = subprocess.Popen([harness.TOOL] + args, env=self.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, 0.004))
            p.send_signal(signal.SIGKILL)
            p.wait()
            with self.subTest(i=i):
                self.check_old_or_new(old, new, ["a ABC 100", "b ABC 100"], new_set)


class Leftovers(ToolCase):
    def test_next_run_removes_what_a_killed_run_left(self):
        self.set_netdev(A)
        left = [os.path.join(harness.ROOT_TMP, "zksane_tempfile5_AbC123"),
                os.path.join(harness.TOOL_DIR, ".zksane_XyZ789"), JOURNAL + ".new"]
        for p in left:
            harness.write_file(p, "half\n")
        others = [os.path.join(harness.ROOT_TMP, "unrelated"),
                  os.path.join(harness.TOOL_DIR, ".zksane_label.zksaneconfig5")]  # a saved configuration
        for p in others:
            harness.write_file(p, "x\n")
        self.tool("-LI")
        self.assertEqual([p for p in left if os.path.exists(p)], [])
        self.assertEqual([p for p in others if os.path.exists(p)], others)
        self.assertEqual(self.netdev().decode(), "log=/tmp/zk_sane.log , 1 , w\n" + A)

    def test_a_journal_of_another_file_is_dropped(self):
        self.set_netdev(A)
        harness.write_file(JOURNAL, "zksane-rewrite-journal 1 2 %d\n%s" % (len(B), B))
        self.tool("-LI")
        self.assertFalse(os.path.exists(JOURNAL))
        self.assertEqual(self.netdev().decode(), "log=/tmp/zk_sane.log , 1 , w\n" + A)


if __name__ == "__main__":
    unittest.main()
