# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The administrator's files as the tool and the backend share them: modes
that do not depend on the umask, links that are not followed, readers that
never see half a rewrite, large files read whole, names printed as the
backend shows them, and messages an administrator can act on. The tool runs
under `unshare -n` with the fake ping."""
import os
import subprocess
import threading
import unittest

import harness
from tooltest import NETDEV_NAMED, WARNING, ToolCase, entry, in_mount_namespace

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


if __name__ == "__main__":
    unittest.main()
