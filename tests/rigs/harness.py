# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Shared helpers of the end-to-end tests.

The tests run against the build tree: the backend and the stand-in
scan-core library are found through LD_LIBRARY_PATH, the SANE dll
meta-backend through a private SANE_CONFIG_DIR whose dll.conf names
pelora1, and every fixed path of the backend and the tool lies below
PELORA_ROOT_DIR (the build's PELORA_ROOT).

Every run is checked: sane_env() starts the backend's checked allocator at
its table level and gives the stand-in a trace of its own, and run() (or
popen() with finish()) fails on the allocator's leak report or abort
message on standard error and on the faults the trace records of the run.
A test that provokes them on purpose says so (expect_leak_report=True,
allow_trace_errors=True).
"""
import atexit
import glob
import itertools
import os
import shutil
import subprocess
import tempfile

import qxsim

SOURCE = os.environ["PELORA_SOURCE_DIR"]
# The test rigs and front-end drivers (this folder).
RIGS = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ["PELORA_BUILD_DIR"]
ROOT = os.environ["PELORA_ROOT_DIR"]
BACKEND = os.environ["PELORA_BACKEND"]
BACKEND_DIR = os.environ["PELORA_BACKEND_DIR"]
SCANCORE_DIR = os.environ["PELORA_SCANCORE_DIR"]
TOOL = os.environ["PELORA_TOOL"]
SANITIZE = os.environ.get("PELORA_SANITIZE", "")

# Fixed paths below the root (the backend's and the tool's).
SETTINGS = ROOT + "/usr/local/etc/sane.d/pelora1.ini"
LOG = ROOT + "/tmp/pelora1.log"
MODEL_DIR = ROOT + "/opt/pelora/scanner/pelora1/models"
NETDEV = ROOT + "/etc/opt/pelora/scanner/pelora1/zksanenetdevice.cfg"
TOOL_DIR = ROOT + "/etc/opt/orvane/scanner/orvane3/bin"
TOOL_NETDEV = TOOL_DIR + "/zksanenetdevice.cfg"
TOOL_MODEL_DIR = TOOL_DIR + "/models"
TOOL_EXTRA_MODEL = TOOL_DIR + "/Zksane.ini"
TOOL_PROGRAM_DIR = ROOT + "/opt/orvane/scanner/orvane3/bin"
ROOT_TMP = ROOT + "/tmp"


def reset_root():
    """Empties the root and creates its directories."""
    if os.path.isdir(ROOT):
        shutil.rmtree(ROOT)
    for d in (os.path.dirname(SETTINGS), ROOT_TMP, MODEL_DIR,
              os.path.dirname(NETDEV), TOOL_MODEL_DIR, TOOL_PROGRAM_DIR):
        os.makedirs(d, exist_ok=True)


def install_models():
    """Copies the project's model catalogue into the backend's model
    directory."""
    for f in glob.glob(os.path.join(SOURCE, "models", "*.ini")):
        shutil.copy(f, MODEL_DIR)


def write_file(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


def write_settings(values):
    """Writes the backend settings file from a dict (KEY=VALUE lines)."""
    write_file(SETTINGS, "".join("%s=%s\n" % kv for kv in values.items()))


def write_plain_model_file(name, lines, directory=MODEL_DIR):
    """A plain model file: "[Support Model]" and the given model lines."""
    write_file(os.path.join(directory, name),
               "[Support Model]\n" + "".join(l + "\n" for l in lines))


def write_profile(path, values):
    """A stand-in library profile (KEY=VALUE lines) from a dict."""
    write_file(path, "".join("%s=%s\n" % kv for kv in values.items()))


_sane_config = None


def sane_config_dir():
    """A private SANE configuration directory whose dll.conf names pelora1."""
    global _sane_config
    if _sane_config is None:
        _sane_config = tempfile.mkdtemp(prefix="sanecfg", dir=BUILD)
        write_file(os.path.join(_sane_config, "dll.conf"), "pelora1\n")
    return _sane_config


def sane_env(extra=None):
    """Environment for a SANE front end that loads the built backend."""
    env = dict(os.environ)
    env["SANE_CONFIG_DIR"] = sane_config_dir()
    env["LD_LIBRARY_PATH"] = BACKEND_DIR + ":" + SCANCORE_DIR + (
        ":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    preload = sanitizer_preload()
    if preload:
        env["LD_PRELOAD"] = preload + (
            " " + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
        # The front end itself is not instrumented: its own leaks are not
        # ours (the backend's are caught by the checked allocator and
        # valgrind); every other report stops the process.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0:abort_on_error=0")
    if extra:
        env.update(extra)
    # Every run is checked: the allocator at its table level (the settings
    # file's MEMCHK still wins), and a trace of the stand-in of its own.
    env.setdefault("zkscan5_memchk", "2")
    if "QXSIM_TRACE" not in env:
        env["QXSIM_TRACE"] = fresh_trace()
    return env


_trace_dir = None
_trace_count = itertools.count(1)


def fresh_trace():
    """A new trace file name below the build tree (removed at exit)."""
    global _trace_dir
    if _trace_dir is None:
        _trace_dir = tempfile.mkdtemp(prefix="traces", dir=BUILD)
        atexit.register(shutil.rmtree, _trace_dir, True)
    return os.path.join(_trace_dir, "%d.trace" % next(_trace_count))


def sanitizer_preload():
    """The sanitizer runtime that an uninstrumented front end must preload
    to load an instrumented backend, or "" for a plain build."""
    lib = {"address": "libasan.so", "thread": "libtsan.so"}.get(SANITIZE)
    if not lib:
        return ""
    return subprocess.run(["gcc", "-print-file-name=" + lib],
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def run(args, env=None, timeout=120, input=None, check=False,
        expect_leak_report=False, allow_trace_errors=False, text=False, **kw):
    """Runs a program; returns the CompletedProcess (bytes, or str with
    text=True; further keywords go to subprocess.run). Raises
    AssertionError when its standard error holds a report of the checked
    allocator or the stand-in's trace got an ERROR line during the run,
    unless the caller expects them (a test that provokes them on purpose)."""
    watch = Watch(args, env, expect_leak_report, allow_trace_errors)
    r = subprocess.run(args, env=env, timeout=timeout, input=input,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       check=check, text=text, **kw)
    watch.check(r.stderr)
    return r


# Lines of the checked allocator on standard error: the leak report at
# sane_exit, and the messages before it aborts the process.
ALLOCATOR_REPORTS = ("!! Memory leak", "bugchk_malloc  memory leak@", "bugchk_free(ptr=",
                     "bugchk_malloc(size=", "bugchk_strdup(string=")


class Watch:
    """The checks of one process run: the allocator's lines on its standard
    error and the ERROR lines its run adds to the stand-in's trace (the
    trace of its environment; a trace shared by several runs is read from
    where it ended before this one)."""

    def __init__(self, args, env=None, expect_leak_report=False, allow_trace_errors=False):
        self.args = args
        self.expect_leak_report = expect_leak_report
        self.trace = None if allow_trace_errors else (
            os.environ if env is None else env).get("QXSIM_TRACE")
        self.offset = _size(self.trace) if self.trace else 0

    def check(self, stderr):
        """Raises AssertionError with the details of whatever was found."""
        found = []
        if not self.expect_leak_report and stderr:
            text = stderr.decode("latin-1") if isinstance(stderr, bytes) else stderr
            found += [l for l in text.splitlines() if any(m in l for m in ALLOCATOR_REPORTS)]
        if self.trace:
            found += trace_faults_since(self.trace, self.offset)
        if found:
            raise AssertionError("%s: the checked allocator or the stand-in's trace reports:\n%s"
                                 % (" ".join(map(str, self.args)), "\n".join(found)))


def trace_faults_since(path, offset=0):
    """What a trace file says from byte `offset` on (from its start when it
    has been replaced by a shorter one since) about its caller: the ERROR
    lines (a page freed twice, a call out of turn, a page still held at
    the next start or at UnInitialize), and pages handed out with an image
    that were never freed."""
    if _size(path) < offset:
        offset = 0
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            lines = f.read().decode("latin-1").splitlines()
    except FileNotFoundError:
        return []
    return ([l for l in lines if l.startswith("ERROR")]
            + ["job %d page %d: handed out and never freed" % jp
               for jp in qxsim.unfreed_pages(map(qxsim.parse_line, lines))])


def _size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def popen(args, env=None, expect_leak_report=False, allow_trace_errors=False, **kw):
    """Starts a program like subprocess.Popen; pass what it wrote on
    standard error to `finish(p, stderr)` once it has ended."""
    watch = Watch(args, env, expect_leak_report, allow_trace_errors)
    p = subprocess.Popen(args, env=env, **kw)
    p.pelora_watch = watch
    return p


def finish(p, stderr):
    """The checks of run() for a process started with popen()."""
    p.pelora_watch.check(stderr)


def scanimage(args, extra_env=None, timeout=120):
    return run(["scanimage"] + list(args), env=sane_env(extra_env), timeout=timeout)
