# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Helpers of the configuration tool's end-to-end tests.

The tool runs as built, with every fixed path below the test root. External
programs are fakes that append one JSON line per run (program name and
arguments) to a record file and exit with a status chosen per program:
  - the two network configuration programs at their fixed paths,
  - ping, sane-find-scanner and scanimage in a directory put first on PATH.
"""
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

import harness

GNETCONFIG = harness.TOOL_PROGRAM_DIR + "/zkscan_gnetconfig"
# The network device file as the tool names it in its messages, and the
# lock file of its changes.
NETDEV_NAMED = harness.TOOL_DIR + "//zksanenetdevice.cfg"
LOCK = NETDEV_NAMED + ".lock"
CNETCONFIG = harness.TOOL_PROGRAM_DIR + "/zkscan_cnetconfig"
USAGE = (
    "USAGE: orvanescan3config [-OPTION]   OPTION:\n"
    "       -a name=FRIENDLY-NAME model=MODEL-NAME ip=xx.xx.xx.xx    \n"
    "       -a name=FRIENDLY-NAME model=MODEL-NAME nodename=ZKN_xxxxx \n"
    "                   : Add network scanner\n"
    "       -r FRIENDLY-NAME [FRIENDLY-NAME ...]\n"
    "                   : Remove network scanner\n"
    "       -q          : Query network scanners\n"
    "       -d          : Diagnosis\n"
    "       -p          : Ping (for network scanners)  \n"
    "       -s:[LABEL]  : Save current configuration\n"
    "       -l:[LABEL]  : Load saved configuration\n")

_FAKE = """#!/usr/bin/python3
import json, os, sys
name = os.path.basename(sys.argv[0])
with open(os.environ["FAKE_RECORD"], "a") as f:
    f.write(json.dumps({"prog": name, "path": sys.argv[0], "args": sys.argv[1:]}) + "\\n")
print("fake " + name + " output")
sys.exit(int(os.environ.get("FAKE_STATUS_" + name.replace("-", "_"), "0")))
"""


def write_fake(path):
    harness.write_file(path, _FAKE)
    os.chmod(path, 0o755)


class ToolCase(unittest.TestCase):
    """A fresh root per test, fake programs, and a record of their runs."""

    def setUp(self):
        harness.reset_root()
        self.work = tempfile.mkdtemp(prefix="tooltest", dir=harness.BUILD)
        self.record = os.path.join(self.work, "record")
        self.fakebin = os.path.join(self.work, "bin")
        for prog in ("ping", "sane-find-scanner", "scanimage"):
            write_fake(os.path.join(self.fakebin, prog))
        self.env = dict(os.environ)
        self.env["PATH"] = self.fakebin + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        self.env["FAKE_RECORD"] = self.record

    def tearDown(self):
        import shutil
        shutil.rmtree(self.work, ignore_errors=True)

    def tool(self, *args, env=None, **kw):
        """Runs the tool; checks the exit status 0 and returns its output."""
        out, _ = self.tool_status(0, *args, env=env, **kw)
        return out

    def tool_status(self, status, *args, env=None, **kw):
        """Runs the tool; checks its exit status and returns its standard
        output and standard error."""
        p = harness.run([harness.TOOL] + list(args), env=env or self.env, **kw)
        out, err = p.stdout.decode("latin-1"), p.stderr.decode("latin-1")
        self.assertEqual(p.returncode, status, (out, err))
        return out, err

    def runs(self):
        """The fakes' runs so far: list of (program, arguments)."""
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [(r["prog"], r["args"]) for r in map(json.loads, f)]

    def netdev(self):
        """The tool's network device file as bytes, or None when missing."""
        try:
            with open(harness.TOOL_NETDEV, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def set_netdev(self, data):
        with open(harness.TOOL_NETDEV, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)

    def tmp_files(self):
        return sorted(os.listdir(harness.ROOT_TMP))

    def tool_dir_files(self):
        return sorted(os.listdir(harness.TOOL_DIR))

    def write_catalogue(self, lines, name=None):
        """Model lines into the extra model file (or a file of the model
        directory when `name` is given)."""
        if name is None:
            harness.write_file(harness.TOOL_EXTRA_MODEL,
                               "[Support Model]\n" + "".join(l + "\n" for l in lines))
        else:
            harness.write_plain_model_file(name, lines, harness.TOOL_MODEL_DIR)


def in_mount_namespace(testcase, script, **values):
    """Runs the Python `script` in a private mount namespace of its own
    (unshare --mount --propagation private), so that whatever it mounts
    vanishes with it. The script finds `values` in the dictionary ARGS and
    prints one JSON object as its last line, which is returned."""
    code = "import json, sys\nARGS = json.loads(sys.argv[1])\n" + script
    p = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, "-c", code,
                        json.dumps(values)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    testcase.assertEqual(p.returncode, 0, p.stderr.decode("latin-1"))
    return json.loads(p.stdout.decode().splitlines()[-1])


def traced_env(env):
    """`env` for a tool run under strace: LeakSanitizer (in the sanitizer
    trees) cannot work under ptrace, so it is switched off there."""
    env = dict(env)
    options = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (options + ":" if options else "") + "detect_leaks=0"
    return env


WARNING = "orvanescan3config: warning: "


def without_warnings(err):
    """Standard error of the tool without its warnings (those of a
    registration that the backend may not offer as it stands)."""
    return "".join(l for l in err.splitlines(keepends=True) if not l.startswith(WARNING))


def entry(name, model, ids, address, node=False):
    return "DEVICE=%s , %s , %s , %s=%s \n" % (
        name, model, ids, "NODENAME" if node else "IP-ADDRESS", address)
