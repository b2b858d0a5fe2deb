# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""orvanescan3config: a command that cannot do its work says so in one line
on standard error, naming the file or the argument and the reason, exits
with the status its manual page gives (1 refused input, 2 file error, 3 name
not registered, 4 no rights) and leaves the network device file as it was."""
import os
import unittest

import harness
from tooltest import GNETCONFIG, LOCK, NETDEV_NAMED, ToolCase, entry, write_fake

OLD = entry("a", '"M"', "Unknown", "1.2.3.4") + "# keep\n" + entry("b", '"M"', "Unknown", "1.2.3.5")
SAVED = os.path.join(harness.TOOL_DIR, "saved.zksaneconfig5")
IS_ROOT = os.geteuid() == 0


def as_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


def open_to_nobody(lock_too):
    """Lets user 65534 reach the files (and, with `lock_too`, take the lock),
    the network device file itself staying root's, mode 0600."""
    os.chmod(harness.ROOT_TMP, 0o1777)
    d = harness.TOOL_DIR
    while len(d) >= len(harness.ROOT):
        os.chmod(d, 0o755)
        d = os.path.dirname(d)
    os.chmod(harness.TOOL_NETDEV, 0o600)
    if lock_too:
        harness.write_file(LOCK, "")
        os.chmod(LOCK, 0o666)


def directory_in_place(_):
    os.unlink(harness.TOOL_NETDEV)
    os.mkdir(harness.TOOL_NETDEV)


class Failures(ToolCase):
    @unittest.skipUnless(IS_ROOT, "needs root to run as another user")
    def test_failures_are_said_and_seen(self):
        lock_denied = "%s: Permission denied" % LOCK
        file_denied = "%s: Permission denied" % NETDEV_NAMED
        is_dir = "%s: Is a directory" % NETDEV_NAMED
        not_kv = ": not a key=value argument (name=, model=, ip=, nodename=)"
        # (arguments, set-up, run as user 65534, status, standard output, standard error after the program's name)
        rows = [
            # not permitted: the lock (in the tool's directory) cannot be taken
            (["-a", "model=M", "name=c", "ip=1.2.3.6"], lambda _: open_to_nobody(False), True, 4, "", lock_denied),
            (["-r", "a"], lambda _: open_to_nobody(False), True, 4, "", lock_denied),
            (["-LI"], lambda _: open_to_nobody(False), True, 4, "", lock_denied),
            (["-LO"], lambda _: open_to_nobody(False), True, 4, "", lock_denied),
            (["-l:saved"], lambda _: open_to_nobody(False), True, 4, "Invalid parameter\n", lock_denied),
            # the file cannot be read
            (["-a", "model=M", "name=c", "ip=1.2.3.6"], lambda _: open_to_nobody(True), True, 4, "", file_denied),
            (["-r", "a"], lambda _: open_to_nobody(True), True, 4, "", file_denied),
            (["-p"], lambda _: open_to_nobody(False), True, 4, "", file_denied),
            (["-a", "model=M", "name=c", "ip=1.2.3.6"], directory_in_place, False, 2, "", is_dir),
            (["-LI"], directory_in_place, False, 2, "", is_dir),
            # nothing removed: no entry has the name (the others are removed)
            (["-r", "nosuch"], None, False, 3, "", "nosuch: not registered in %s" % NETDEV_NAMED),
            (["-r", "a*"], None, False, 3, "", "a*: not registered in %s" % NETDEV_NAMED),
            # a word that is no key=value where a registration was meant:
            # never taken for the network configuration program's argument
            (["-a", "office", "model=ABC", "ip=1.2.3.6"], None, False, 1, "", "office" + not_kv),
            (["-a", "name=c", "model=ABC", "100", "ip=1.2.3.6"], None, False, 1, "", "100" + not_kv),
            (["-a", "model=M", "name=c", "ip=1.2.3.6", ""], None, False, 1, "", not_kv),
            # saved configurations
            (["-l:never"], None, False, 2, "Invalid parameter\n",
             "%s/never.zksaneconfig5: No such file or directory" % harness.TOOL_DIR),
            (["-l:../x"], None, False, 1, "Invalid parameter\n", '-l:../x: invalid label (it holds "/" or is too long)'),
        ]
        for args, setup, nobody, status, out, err in rows:
            with self.subTest(args=args, nobody=nobody):
                harness.reset_root()
                write_fake(GNETCONFIG)
                self.set_netdev(OLD)
                harness.write_file(SAVED, "saved\n")
                if setup:
                    setup(self)
                before = self.netdev() if os.path.isfile(harness.TOOL_NETDEV) else "directory"
                p = harness.run([harness.TOOL] + args, env=self.env, preexec_fn=as_nobody if nobody else None)
                self.assertEqual((p.returncode, p.stdout.decode(), p.stderr.decode()),
                                 (status, out, "orvanescan3config: %s\n" % err))
                self.assertEqual(self.netdev() if os.path.isfile(harness.TOOL_NETDEV) else "directory", before)
                self.assertEqual(self.runs(), [])
                self.assertEqual(self.tmp_files(), [])
                self.assertEqual([n for n in os.listdir(harness.TOOL_DIR) if n.startswith(".zksane_")], [])

    def test_removal_goes_on_after_a_name_not_registered(self):
        self.set_netdev(OLD)
        out, err = self.tool_status(3, "-r", "nosuch", "b")
        self.assertEqual((out, err), ("", "orvanescan3config: nosuch: not registered in %s\n" % NETDEV_NAMED))
        self.assertEqual(self.netdev().decode(), entry("a", '"M"', "Unknown", "1.2.3.4") + "# keep\n\n")

    def test_successes_stay_silent(self):
        self.write_catalogue(['0x0123,1,1,"M",1,1'])
        for args in (["-a", "model=M", "name=c", "ip=1.2.3.6"], ["-r", "c"], ["-LI"], ["-LO"], ["-s:x"], ["-l:x"], ["-i"], ["-p"]):
            with self.subTest(args=args):
                self.assertEqual(self.tool_status(0, *args), ("", ""))


if __name__ == "__main__":
    unittest.main()
