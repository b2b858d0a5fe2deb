# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The administrator's files as the tool and the backend share them: modes
that do not depend on the umask, links that are not followed, readers that
never see half a rewrite, large files read whole, names printed as the
backend shows them, and messages an administrator can act on. The tool runs
under `unshare -n` with the fake ping."""
import os
import shutil
import subprocess
import threading
import unittest

import harness
from tooltest import NETDEV_NAMED, WARNING, ToolCase, entry, in_mount_namespace, traced_env

IS_ROOT = os.geteuid() == 0
ABC = '"ABC 100"'


class FileCase(ToolCase):
    def run_tool(self, *args, umask=None):
        cmd = ["unshare", "-n", harness.TOOL] + list(args)
        if umask is not None:
            cmd = ["sh", "-c", 'umask %s && exec "$@"' % umask, "sh"] + cmd
        p = subprocess.run(cmd, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

    def mode(self, path):
        return os.stat(path).st_mode & 0o7777


class Modes(FileCase):
    def test_new_files_get_fixed_modes_and_old_ones_keep_theirs(self):
        saved = os.path.join(harness.TOOL_DIR, "x.zksaneconfig5")
        for umask in ("077", "000"):
            with self.subTest(umask=umask):
                harness.reset_root()
                self.assertEqual(self.run_tool("-a", "name=a", "model=M", "ip=127.0.0.1", umask=umask)[0], 0)
                self.assertEqual(self.mode(harness.TOOL_NETDEV), 0o644)
                self.assertEqual(self.run_tool("-s:x", umask=umask)[0], 0)
                self.assertEqual(self.mode(saved), 0o600)
                os.chmod(harness.TOOL_NETDEV, 0o640)
                self.assertEqual(self.run_tool("-r", "a", umask=umask)[0], 0)
                self.assertEqual(self.mode(harness.TOOL_NETDEV), 0o640)


class Links(FileCase):
    def setUp(self):
        super().setUp()
        self.set_netdev(entry("a", ABC, "Unknown", "127.0.0.1"))
        self.outside = os.path.join(self.work, "outside")
        harness.write_file(self.outside, "secret\n")

    def assertRefusedAndNothingWritten(self, args, path):
        before = self.netdev()
        status, out, err = self.run_tool(*args)
        self.assertEqual(status, 2, (out, err))
        self.assertIn("orvanescan3config: %s: " % path, err)
        with open(self.outside) as f:
            self.assertEqual(f.read(), "secret\n")
        self.assertEqual(self.netdev(), before)
        self.assertEqual([n for n in os.listdir(harness.TOOL_DIR) if ".journal" in n or n.startswith(".zksane_")], [])

    def test_no_link_is_followed_in_the_save_folder(self):
        for label in ("evil", "leak"):
            os.symlink(self.outside, os.path.join(harness.TOOL_DIR, label + ".zksaneconfig5"))
        self.assertRefusedAndNothingWritten(["-s:evil"], harness.TOOL_DIR + "/evil.zksaneconfig5")
        self.assertRefusedAndNothingWritten(["-l:leak"], harness.TOOL_DIR + "/leak.zksaneconfig5")

    @unittest.skipUnless(IS_ROOT, "root's tool")
    def test_root_follows_no_link_that_another_user_could_plant(self):
        real = os.path.join(harness.ROOT, "real")
        os.makedirs(real)
        harness.write_file(os.path.join(real, "zksanenetdevice.cfg"), "")
        netdev = harness.TOOL_NETDEV
        os.unlink(netdev)
        cases = {
            # a link owned by another user
            "link of a user": lambda: (os.symlink(self.outside, netdev), os.lchown(netdev, 65534, 65534)),
            # a root link in a folder that others may write to
            "folder writable by others": lambda: (os.symlink(self.outside, netdev),
                                                  os.chmod(harness.TOOL_DIR, 0o777)),
            # the folder itself replaced by a link, in a folder on the way that others may write to
            "folder on the way": lambda: (os.rename(harness.TOOL_DIR, harness.TOOL_DIR + ".old"),
                                          os.symlink(real, harness.TOOL_DIR),
                                          os.chmod(os.path.dirname(harness.TOOL_DIR), 0o777)),
        }
        for kind, plant in cases.items():
            with self.subTest(kind=kind):
                harness.reset_root()
                os.makedirs(real, exist_ok=True)
                harness.write_file(os.path.join(real, "zksanenetdevice.cfg"), "")
                os.unlink(netdev) if os.path.lexists(netdev) else None
                plant()
                link = harness.TOOL_DIR if kind == "folder on the way" else netdev
                for args in (["-a", "name=b", "model=M", "ip=127.0.0.2"], ["-LI"], ["-l:x"]):
                    status, out, err = self.run_tool(*args)
                    self.assertEqual(status, 2, (args, out, err))
                    self.assertIn("%s: symbolic link not followed: it or a folder on its way is not root's or "
                                  "others may write to it\n" % link, err)
                with open(self.outside) as f:
                    self.assertEqual(f.read(), "secret\n")
                with open(os.path.join(real, "zksanenetdevice.cfg")) as f:
                    self.assertEqual(f.read(), "")
                if kind == "folder on the way":
                    os.chmod(os.path.dirname(harness.TOOL_DIR), 0o755)
                    os.unlink(harness.TOOL_DIR)
                    os.rename(harness.TOOL_DIR + ".old", harness.TOOL_DIR)



def listing():
    p = harness.scanimage(["-f", "%m %t%n"])
    return p.returncode, sorted(p.stdout.decode("latin-1").split("\n")[:-1])


class WholeReads(FileCase):
    def setUp(self):
        super().setUp()
        harness.write_plain_model_file("abc.ini", ['0x1234,1,1,"ABC 100",1,1'])
        os.symlink(os.path.relpath(harness.NETDEV, harness.TOOL_DIR), harness.TOOL_NETDEV)
        # Comments between the entries: the file is read and written in many pieces.
        comments = ("#" + "x" * 98 + "\n") * 80
        self.old = "".join(entry("e%05d" % i, ABC, "Unknown", "127.0.1.%d" % i) + comments for i in range(1, 8))
        harness.write_file(harness.NETDEV, self.old)
        os.link(harness.NETDEV, harness.NETDEV + ".other")  # rewritten in place
        self.old_set = sorted("e%05d ABC 100" % i for i in range(1, 8))

    def test_no_listing_is_torn_while_the_file_is_rewritten_in_place(self):
        new_set = sorted(self.old_set + ["c ABC 100"])
        stop = threading.Event()

        def change():
            while not stop.is_set():
                self.run_tool("-a", "name=c", "model=ABC 100", "ip=127.0.0.30")
                self.run_tool("-r", "c")
        writer = threading.Thread(target=change)
        writer.start()
        torn = []
        try:
            for _ in range(1500):
                status, got = listing()
                if status != 0 or got not in (self.old_set, new_set):
                    torn.append(got)
        finally:
            stop.set()
            writer.join()
        self.assertEqual(torn, [])

    @unittest.skipUnless(IS_ROOT, "needs root to mount")
    def test_no_listing_is_torn_while_a_bind_mounted_file_is_rewritten(self):
        # the tool's path a mount of a file of its own: every change goes through the mount, in place
        os.unlink(harness.TOOL_NETDEV)
        harness.write_file(harness.TOOL_NETDEV, "")
        got = in_mount_namespace(self, TORN_BIND_MOUNT, netdev=harness.NETDEV, tool_netdev=harness.TOOL_NETDEV,
                                 tool=harness.TOOL, old=sorted(self.old_set), new=sorted(self.old_set + ["c ABC 100"]))
        self.assertEqual(got["listings"], 1500)
        self.assertEqual(got["torn"], [])

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_a_killed_rewrite_leaves_no_zeros_and_a_later_hand_edit_stays(self):
        args = ["-a", "name=c", "model=ABC 100", "ip=127.0.0.30"]
        # the writes of the rewrite: the journal's, then those into the file
        trace = os.path.join(self.work, "trace")
        subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=pwrite64", "unshare", "-n", harness.TOOL] + args,
                       env=traced_env(self.env), check=True)
        with open(trace) as f:
            calls = sum(1 for l in f if "pwrite64(" in l)
        harness.write_file(harness.NETDEV, self.old)  # in place: the hard link stays
        # the kill at the last write into the file: the journal is stored, the file written up to its last piece
        p = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "inject=pwrite64:signal=SIGKILL:when=%d" % calls,
                            "unshare", "-n", harness.TOOL] + args, env=traced_env(self.env))
        self.assertNotEqual(p.returncode, 0)
        self.assertTrue(os.path.exists(harness.TOOL_NETDEV + ".journal"))
        with open(harness.NETDEV, "rb") as f:
            self.assertNotIn(b"\0", f.read())
        hand = entry("byhand", ABC, "Unknown", "127.0.0.40")
        harness.write_file(harness.NETDEV, hand, mode="r+")  # in place, as an editor may
        with open(harness.NETDEV, "r+") as f:
            f.write(hand)
            f.truncate()
        self.assertEqual(listing(), (0, ["byhand ABC 100"]))
        status, _, err = self.run_tool("-r", "nosuch")
        self.assertEqual(status, 3)
        self.assertIn(WARNING + "%s: changed since a rewrite of it was cut short: the change is kept and the rest of "
                      "the rewrite dropped\n" % NETDEV_NAMED, err)
        with open(harness.NETDEV) as f:
            self.assertEqual(f.read(), hand)
        self.assertFalse(os.path.exists(harness.TOOL_NETDEV + ".journal"))


class LargeFiles(FileCase):
    def test_every_entry_of_a_50000_entry_file_is_seen(self):
        lines = [entry("s%05d" % i, ABC, "Unknown", "10.%d.%d.%d" % (i >> 16, (i >> 8) & 255, i & 255))
                 for i in range(50000, 0, -1)]  # the oldest last
        self.set_netdev("".join(lines))
        self.assertGreater(len(self.netdev()), 1 << 20)
        status, out, err = self.run_tool("-a", "name=s00001", "model=ABC 100", "ip=127.0.0.9")
        self.assertEqual((status, out), (1, '"s00001" is already registered.\n'), err)
        self.assertEqual(self.run_tool("-r", "s00001"), (0, "", ""))
        self.assertEqual(self.netdev().decode(), "".join(lines[:-1]) + "\n")

    def test_entries_past_what_the_backend_reads_are_said(self):
        harness.write_plain_model_file("abc.ini", ['0x1234,1,1,"ABC 100",1,1'])
        harness.write_settings({"LOG": "3"})
        padding = ("#" + "x" * 99 + "\n") * 11000  # 1.1 MB of comments, then two entries
        harness.write_file(harness.NETDEV, padding + entry("late", ABC, "Unknown", "127.0.0.5") +
                           entry("later", ABC, "Unknown", "127.0.0.6"))
        os.symlink(harness.NETDEV, harness.TOOL_NETDEV)
        status, out, err = self.run_tool("-p")
        self.assertEqual(status, 0)
        self.assertEqual(err, WARNING + "%s is larger than the backend reads (1048576 bytes): it offers none of the "
                         "last 2 entries\n" % NETDEV_NAMED)
        self.assertIn("test later\n", out)
        self.assertEqual(listing(), (0, []))
        with open(harness.LOG) as f:
            log = f.read()
        self.assertEqual(log.count("network device file %s is larger than 1048576 bytes: the entries after them "
                                   "were left out\n" % harness.NETDEV), 1)


class Text(FileCase):
    def test_names_are_printed_as_the_backend_shows_them(self):
        long_name = "n" * 62 + "\u00e9"  # 64 bytes: the last character does not fit whole
        self.set_netdev(entry("ev\x1b]0;t\x07il", ABC, "Unknown", "127.0.0.5") +
                        entry(long_name, ABC, "Unknown", "127.0.0.6").encode("utf-8").decode("latin-1"))
        status, out, err = self.run_tool("-p")
        self.assertEqual(status, 0, err)
        self.assertIn("test " + "n" * 62 + "\n", out)
        self.assertIn("test ev?]0;t?il\n", out)
        self.assertNotIn("\x1b", out + self.run_tool("-D3")[1])

    def test_small_cases(self):
        long_name = "L" * 272
        self.set_netdev(entry(long_name, ABC, "Unknown", "127.0.0.5") +
                        entry('"NX-4000"', '"NX-4000"', "Unknown", "127.0.0.6"))
        # a hand-edited name longer than a line the reader keeps, and the quoted name of a nameless entry
        self.assertEqual(self.run_tool("-r", long_name, '"NX-4000"'), (0, "", ""))
        self.assertEqual(self.netdev(), b"\n")
        for kind in ("fifo", "directory"):
            with self.subTest(kind=kind):
                os.unlink(harness.TOOL_NETDEV) if os.path.lexists(harness.TOOL_NETDEV) else None
                os.mkfifo(harness.TOOL_NETDEV) if kind == "fifo" else os.mkdir(harness.TOOL_NETDEV)
                for option in ("-p", "-D3"):
                    status, _, err = self.run_tool(option)
                    self.assertEqual(status, 2)
                    self.assertTrue(err.endswith("orvanescan3config: %s: not a regular file\n" % NETDEV_NAMED), err)
                os.rmdir(harness.TOOL_NETDEV) if kind == "directory" else os.unlink(harness.TOOL_NETDEV)


class BackendMessages(FileCase):
    def test_messages_name_what_to_mend(self):
        harness.write_settings({"LOG": "3"})
        # no model folder: said once on standard error, and logged with the path and the reason
        os.rmdir(harness.MODEL_DIR)
        p = harness.scanimage(["-L"])
        err = p.stderr.decode()
        self.assertEqual(err.count("pelora1: cannot open the model folder %s: No such file or directory; no "
                                   "scanner is offered without it\n" % harness.MODEL_DIR), 1, err)
        with open(harness.LOG) as f:
            self.assertIn("model folder %s cannot be opened: No such file or directory" % harness.MODEL_DIR, f.read())
        # a scan-core library that loads but does not start
        os.makedirs(harness.MODEL_DIR)
        profile = os.path.join(self.work, "profile")
        harness.write_profile(profile, {"result_initialize": "5"})
        p = harness.scanimage(["-L"], extra_env={"QXSIM_PROFILE": profile})
        self.assertIn("pelora1: the scan-core library libQxScanCoreApi.so.3 failed to initialise: error 0x5\n",
                      p.stderr.decode())
        # an unreachable network scanner: the address is in the log
        harness.write_plain_model_file("abc.ini", ['0x1234,1,1,"ABC 100",1,1'])
        harness.write_file(harness.NETDEV, entry("far", ABC, "Unknown", "127.0.0.77"))
        harness.write_profile(profile, {"connection": "0"})
        harness.scanimage(["-d", "pelora1:net1;dev0", "-A"], extra_env={"QXSIM_PROFILE": profile})
        with open(harness.LOG) as f:
            self.assertIn("CheckConnection() [0] ERROR: net1;dev0 at 127.0.0.77 not reachable\n", f.read())

    @unittest.skipUnless(IS_ROOT, "needs root to mount")
    def test_a_full_disk_leaves_whole_log_lines(self):
        harness.write_settings({"LOG": "3"})
        got = in_mount_namespace(self, FULL_DISK, tmp=harness.ROOT_TMP, log=harness.LOG)
        self.assertGreater(got["size"], 0)
        self.assertTrue(got["whole"], got["tail"])


TORN_BIND_MOUNT = """
import os, subprocess, threading
import harness
subprocess.run(["mount", "--bind", ARGS["netdev"], ARGS["tool_netdev"]], check=True)
stop = threading.Event()
def change():
    while not stop.is_set():
        for args in (["-a", "name=c", "model=ABC 100", "ip=127.0.0.30"], ["-r", "c"]):
            subprocess.run(["unshare", "-n", ARGS["tool"]] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
writer = threading.Thread(target=change)
writer.start()
torn = []
try:
    for _ in range(1500):
        p = harness.scanimage(["-f", "%m %t%n"])
        got = sorted(p.stdout.decode("latin-1").split("\\n")[:-1])
        if p.returncode != 0 or got not in (ARGS["old"], ARGS["new"]):
            torn.append(got)
finally:
    stop.set()
    writer.join()
print(json.dumps({"listings": 1500, "torn": torn}))
"""


FULL_DISK = """
import os, subprocess
import harness
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", ARGS["tmp"]], check=True)
with open(os.path.join(ARGS["tmp"], "fill"), "wb") as f:
    try:
        f.write(b"x" * (64 * 1024 - 6000))
    except OSError:
        pass
for _ in range(3):
    harness.scanimage(["-L"])
with open(ARGS["log"], "rb") as f:
    log = f.read()
lines = log.split(b"\\n")
whole = log.endswith(b"\\n") and all(l == b"" or b"(" in l.split(b":")[0] for l in lines)
print(json.dumps({"size": len(log), "whole": whole, "tail": log[-300:].decode("latin-1")}))
"""


if __name__ == "__main__":
    unittest.main()
