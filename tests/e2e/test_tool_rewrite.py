# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""orvanescan3config: how the network device file is replaced. The new
content is built in a unique temporary file (template
zksane_tempfile5_XXXXXX), then written to a file beside the final target of
the path, flushed, given the old file's permissions and owner, and renamed
over it: symbolic links stay links, and a failure leaves the old file."""
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import threading
import time
import unittest

import harness
from tooltest import LOCK, NETDEV_NAMED, ToolCase, entry, in_mount_namespace, traced_env, without_warnings

A = entry("a", '"M"', "Unknown", "1.2.3.4")
B = entry("b", '"M"', "Unknown", "1.2.3.5")
LOG_LINE = "log=/tmp/zk_sane.log , 1 , w\n"

# Each command that replaces the file, with the content it makes from A.
COMMANDS = [
    (["-a", "model=M", "name=b", "ip=1.2.3.5"], B + A),
    (["-r", "a"], "\n"),
    (["-LI"], LOG_LINE + A),
    (["-LO"], A),
    (["-l:saved"], "saved\n"),
]


def run_tool(args, env, preexec_fn):
    return harness.run([harness.TOOL] + args, env=env, preexec_fn=preexec_fn, timeout=120)


def as_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


class Rewrite(ToolCase):
    def setUp(self):
        super().setUp()
        harness.write_file(os.path.join(harness.TOOL_DIR, "saved.zksaneconfig5"), "saved\n")
        self.old_umask = os.umask(0o022)

    def tearDown(self):
        os.umask(self.old_umask)
        super().tearDown()

    def leftovers(self, directory):
        return [n for n in os.listdir(directory) if n.startswith(".zksane_")]

    def test_links_stay_links(self):
        backend_dir = os.path.dirname(harness.NETDEV)
        chain = os.path.join(self.work, "hop")
        layouts = {
            "absolute": lambda: os.symlink(harness.NETDEV, harness.TOOL_NETDEV),
            "relative": lambda: os.symlink(os.path.relpath(harness.NETDEV, harness.TOOL_DIR), harness.TOOL_NETDEV),
            "chain": lambda: (os.symlink(harness.NETDEV, chain), os.symlink(chain, harness.TOOL_NETDEV)),
        }
        for layout, make in layouts.items():
            for args, want in COMMANDS:
                with self.subTest(layout=layout, args=args):
                    for p in (harness.TOOL_NETDEV, chain):
                        if os.path.lexists(p):
                            os.unlink(p)
                    make()
                    links = {p: os.readlink(p) for p in (harness.TOOL_NETDEV, chain) if os.path.islink(p)}
                    harness.write_file(harness.NETDEV, A)
                    os.chmod(harness.NETDEV, 0o640)
                    self.tool(*args)
                    with open(harness.NETDEV) as f:
                        self.assertEqual(f.read(), want)
                    self.assertEqual({p: os.readlink(p) for p in links}, links)
                    self.assertEqual(stat.S_IMODE(os.stat(harness.NETDEV).st_mode), 0o640)
                    self.assertEqual(self.leftovers(backend_dir) + self.leftovers(harness.TOOL_DIR), [])
                    self.assertEqual(self.tmp_files(), [])

    def test_link_to_a_missing_file(self):
        os.unlink(harness.NETDEV) if os.path.exists(harness.NETDEV) else None
        os.symlink(harness.NETDEV, harness.TOOL_NETDEV)
        self.tool("-a", "name=a", "model=M", "ip=1.2.3.4")
        self.assertTrue(os.path.islink(harness.TOOL_NETDEV))
        with open(harness.NETDEV) as f:
            self.assertEqual(f.read(), A)
        # a new file gets the usual mode of a created file
        self.assertEqual(stat.S_IMODE(os.stat(harness.NETDEV).st_mode), 0o644)

    def test_link_loop_changes_nothing(self):
        os.symlink("zksanenetdevice.cfg", harness.TOOL_NETDEV)
        self.assertEqual(self.tool_status(2, "-a", "model=M", "name=a", "ip=1.2.3.4"),
                         ("", "orvanescan3config: %s: Too many levels of symbolic links\n" % NETDEV_NAMED))
        self.assertEqual(os.readlink(harness.TOOL_NETDEV), "zksanenetdevice.cfg")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to change owners and users")
    def test_permissions_and_owner_are_kept(self):
        for args, want in COMMANDS:
            with self.subTest(args=args):
                self.set_netdev(A)
                os.chown(harness.TOOL_NETDEV, 1234, 2345)
                os.chmod(harness.TOOL_NETDEV, 0o604)
                self.tool(*args)
                st = os.stat(harness.TOOL_NETDEV)
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o604, 1234, 2345))
                self.assertEqual(self.netdev().decode(), want)

    def run_as_nobody(self, status, *args):
        p = run_tool(list(args), self.env, as_nobody)
        self.assertEqual(p.returncode, status, p.stderr)
        return p.stdout.decode(), p.stderr.decode()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to change owners and users")
    def test_unwritable_directory_keeps_the_old_file(self):
        os.chmod(harness.ROOT_TMP, 0o1777)
        for d in (harness.ROOT, harness.ROOT + "/etc", harness.ROOT + "/etc/opt", harness.ROOT + "/etc/opt/orvane",
                  harness.ROOT + "/etc/opt/orvane/scanner", harness.ROOT + "/etc/opt/orvane/scanner/orvane3",
                  harness.TOOL_DIR):
            os.chmod(d, 0o755)
        # the file itself and its lock are writable for the user: only an
        # in-place rewrite could change it
        harness.write_file(LOCK, "")
        os.chmod(LOCK, 0o666)
        for args, _ in COMMANDS:
            with self.subTest(args=args):
                self.set_netdev(A)
                os.chmod(harness.TOOL_NETDEV, 0o666)
                out, err = self.run_as_nobody(4, *args)
                self.assertEqual(out, "Invalid parameter\n" if args[0].startswith("-l:") else "")
                self.assertEqual(err, "orvanescan3config: %s: Permission denied\n" % NETDEV_NAMED)
                self.assertEqual(self.netdev().decode(), A)
                # the lock file stays: the user may not remove it from the directory
                self.assertEqual(self.tool_dir_files(), ["models", "saved.zksaneconfig5", "zksanenetdevice.cfg",
                                                         "zksanenetdevice.cfg.lock"])
                self.assertEqual(self.tmp_files(), [])

    def test_write_error_keeps_the_old_file(self):
        big = "".join(entry("n%d" % i, '"M"', "Unknown", "1.2.3.4") for i in range(4000))
        limit = len(big) // 2

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        harness.write_file(os.path.join(harness.TOOL_DIR, "saved.zksaneconfig5"), big)
        for args, _ in COMMANDS:
            with self.subTest(args=args):
                self.set_netdev(big)
                p = run_tool(args, self.env, limit_file_size)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stdout.decode(), "Invalid parameter\n" if args[0].startswith("-l:") else "")
                # the temporary file in /tmp, or the new file beside the target
                self.assertRegex(p.stderr.decode(), r"^orvanescan3config: (%s|%s/zksane_tempfile5_\w{6}): "
                                 r"File too large\n$" % (NETDEV_NAMED, harness.ROOT_TMP))
                self.assertEqual(self.netdev().decode(), big)
                self.assertEqual(self.leftovers(harness.TOOL_DIR), [])
                self.assertEqual(self.tmp_files(), [])
        # saving fails the same way and keeps an earlier save
        self.set_netdev(big)
        harness.write_file(os.path.join(harness.TOOL_DIR, "home.zksaneconfig5"), "earlier\n")
        p = run_tool(["-s:home"], self.env, limit_file_size)
        self.assertEqual((p.returncode, p.stdout.decode()), (2, "Invalid parameter\n"))
        with open(os.path.join(harness.TOOL_DIR, "home.zksaneconfig5")) as f:
            self.assertEqual(f.read(), "earlier\n")

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_temporary_file_name(self):
        # The new content is built in a temporary file of the template's
        # name in the temporary directory, which is gone afterwards.
        self.set_netdev(A)
        trace = os.path.join(self.work, "trace")
        p = harness.run(["strace", "-f", "-e", "trace=openat", "-o", trace, harness.TOOL, "-LI"],
                        env=traced_env(self.env))
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(trace) as f:
            made = re.findall(r'openat\(AT_FDCWD, "%s/([^"]*)", [^)]*O_CREAT' % re.escape(harness.ROOT_TMP), f.read())
        self.assertEqual(len(set(made)), 1, made)
        self.assertRegex(made[0], r"^zksane_tempfile5_[A-Za-z0-9]{6}$")
        self.assertEqual(self.tmp_files(), [])
        self.assertEqual(self.netdev().decode(), LOG_LINE + A)


class Concurrent(ToolCase):
    def start_together(self, commands):
        """Runs the tool with each argument list, all at once: every process
        waits on a pipe until all are started. Their (status, output, error)."""
        r, w = os.pipe()
        try:
            procs = [subprocess.Popen(["sh", "-c", 'read _ <&%d; exec "$@"' % r, "sh", harness.TOOL] + args,
                                      pass_fds=(r,), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                     for args in commands]
        finally:
            os.close(r)
            os.close(w)
        results = []
        for p in procs:
            out, err = p.communicate(timeout=120)
            # unknown models and more than 16 scanners: the warnings are not the point here
            results.append((p.returncode, out.decode(), without_warnings(err.decode())))
        return results

    def test_no_change_is_lost(self):
        names = ["n%02d" % i for i in range(50)]
        added = self.start_together([["-a", "name=" + n, "model=ABC 100", "ip=127.0.0.%d" % (i + 1)]
                                     for i, n in enumerate(names)])
        self.assertEqual(added, [(0, "", "")] * 50)
        self.assertEqual(sorted(self.netdev().decode().splitlines(keepends=True)),
                         [entry(n, '"ABC 100"', "Unknown", "127.0.0.%d" % (i + 1)) for i, n in enumerate(names)])
        removed = self.start_together([["-r", n] for n in names])
        self.assertEqual(removed, [(0, "", "")] * 50)
        self.assertEqual(self.netdev(), b"\n")
        self.assertEqual(self.tmp_files(), [])
        self.assertEqual(self.tool_dir_files(), ["models", "zksanenetdevice.cfg"])  # no lock file left

    def test_one_name_registered_once(self):
        results = self.start_together([["-a", "model=M", "name=same", "ip=127.0.0.%d" % i] for i in range(1, 11)])
        self.assertEqual(sorted(results), [(0, "", "")] + [(1, '"same" is already registered.\n', "")] * 9)
        lines = self.netdev().decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("DEVICE=same , "), lines)


FULL_DISK = """
import os, subprocess
tool_dir, netdev = ARGS["dir"], ARGS["netdev"]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", tool_dir], check=True)
results = {}
for layout in ("own file", "hard link"):
    for name in os.listdir(tool_dir):
        os.unlink(os.path.join(tool_dir, name))
    with open(netdev, "w") as f:
        f.write(ARGS["old"])
    if layout == "hard link":
        os.link(netdev, os.path.join(tool_dir, "other"))
    fd = os.open(os.path.join(tool_dir, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except OSError:
        pass
    os.close(fd)
    p = subprocess.run([ARGS["tool"], "-a", "model=M", "name=new", "ip=127.0.0.1"], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    with open(netdev) as f:
        results[layout] = [p.returncode, p.stdout.decode(), p.stderr.decode(), f.read() == ARGS["old"],
                           os.stat(netdev).st_nlink]
print(json.dumps(results))
"""


class FullDisk(ToolCase):
    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount a small file system")
    def test_full_disk_keeps_the_old_file(self):
        # One page of old content: the new entry needs a second one, which the
        # full file system refuses; the file (rewritten in place when it has
        # another name) keeps every byte.
        old = "".join(entry("n%02d" % i, '"M"', "Unknown", "1.2.3.4") for i in range(80))
        old += "#" * (4090 - len(old)) + "\n"
        got = in_mount_namespace(self, FULL_DISK, dir=harness.TOOL_DIR, netdev=harness.TOOL_NETDEV,
                                 tool=harness.TOOL, old=old)
        message = "orvanescan3config: %s: No space left on device\n" % NETDEV_NAMED
        self.assertEqual(got, {"own file": [2, "", message, True, 1], "hard link": [2, "", message, True, 2]})
        self.assertEqual(self.tmp_files(), [])


if __name__ == "__main__":
    unittest.main()
