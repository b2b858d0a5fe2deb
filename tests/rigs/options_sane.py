# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The backend's SANE entry points through ctypes, and the fixtures of the
option tests: a registered network scanner, stand-in profiles, and a child
process environment in which the backend finds the stand-in library.

The backend loads libQxScanCoreApi.so.3 by name, so a process that calls it
needs LD_LIBRARY_PATH from its start: `reexec_under_sane_env()` restarts the
test program once with the environment of harness.sane_env().
"""
import ctypes
import os
import subprocess
import sys

import harness

SANE_Word = ctypes.c_int
SANE_Fixed = ctypes.c_int

GOOD, UNSUPPORTED, DEVICE_BUSY, INVAL, NO_MEM = 0, 1, 3, 4, 10
INFO_INEXACT, INFO_RELOAD_OPTIONS, INFO_RELOAD_PARAMS = 1, 2, 4
CAP_SOFT_SELECT, CAP_HARD_SELECT, CAP_SOFT_DETECT = 1, 2, 4
CAP_EMULATED, CAP_AUTOMATIC, CAP_INACTIVE, CAP_ADVANCED = 8, 16, 32, 64
TYPE_BOOL, TYPE_INT, TYPE_FIXED, TYPE_STRING, TYPE_BUTTON, TYPE_GROUP = range(6)
CONSTRAINT_NONE, CONSTRAINT_RANGE, CONSTRAINT_WORD_LIST, CONSTRAINT_STRING_LIST = range(4)
FRAME_GRAY, FRAME_RGB = 0, 1

MODEL = "ABC-1000"
MODEL_LINE = '0x1240,1,1,"%s",0,0' % MODEL
DEVICE = "net1;dev0"  # the first registered scanner in the default scheme


def fix(mm):
    return int(round(mm * 65536))


class Range(ctypes.Structure):
    _fields_ = [("min", SANE_Word), ("max", SANE_Word), ("quant", SANE_Word)]


class Constraint(ctypes.Union):
    _fields_ = [("string_list", ctypes.POINTER(ctypes.c_char_p)),
                ("word_list", ctypes.POINTER(SANE_Word)),
                ("range", ctypes.POINTER(Range))]


class OptionDescriptor(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("title", ctypes.c_char_p),
                ("desc", ctypes.c_char_p), ("type", ctypes.c_int),
                ("unit", ctypes.c_int), ("size", SANE_Word), ("cap", SANE_Word),
                ("constraint_type", ctypes.c_int), ("constraint", Constraint)]


class Parameters(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("last_frame", SANE_Word),
                ("bytes_per_line", SANE_Word), ("pixels_per_line", SANE_Word),
                ("lines", SANE_Word), ("depth", SANE_Word)]


def reexec_under_sane_env():
    """Runs this program again as a child whose loader sees the stand-in,
    passes on its output and ends with its status. The child's standard
    error and trace are checked as harness.run checks them."""
    if os.environ.get("OPTIONS_SANE_CHILD") == "1":
        return
    env = harness.sane_env({"OPTIONS_SANE_CHILD": "1"})
    args = [sys.executable] + sys.orig_argv[1:]
    watch = harness.Watch(args, env)
    r = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=540)
    sys.stdout.buffer.write(r.stdout)
    sys.stdout.flush()
    sys.stderr.buffer.write(r.stderr)
    sys.stderr.flush()
    try:
        watch.check(r.stderr)
    except AssertionError as e:
        print("FAILED: %s" % e, file=sys.stderr)
        sys.exit(1)
    sys.exit(r.returncode)


class Backend:
    """The prefixed entry points of the built backend."""

    def __init__(self):
        lib = ctypes.CDLL(harness.BACKEND)
        self.lib = lib
        lib.sane_pelora1_init.argtypes = [ctypes.POINTER(SANE_Word), ctypes.c_void_p]
        lib.sane_pelora1_exit.argtypes = []
        lib.sane_pelora1_exit.restype = None
        lib.sane_pelora1_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.sane_pelora1_close.argtypes = [ctypes.c_void_p]
        lib.sane_pelora1_close.restype = None
        lib.sane_pelora1_get_option_descriptor.argtypes = [ctypes.c_void_p, SANE_Word]
        lib.sane_pelora1_get_option_descriptor.restype = ctypes.POINTER(OptionDescriptor)
        lib.sane_pelora1_control_option.argtypes = [
            ctypes.c_void_p, SANE_Word, ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(SANE_Word)]
        lib.sane_pelora1_get_parameters.argtypes = [ctypes.c_void_p, ctypes.POINTER(Parameters)]
        lib.sane_pelora1_start.argtypes = [ctypes.c_void_p]
        lib.sane_pelora1_cancel.argtypes = [ctypes.c_void_p]
        lib.sane_pelora1_cancel.restype = None

    def init(self):
        return self.lib.sane_pelora1_init(None, None)

    def exit(self):
        self.lib.sane_pelora1_exit()

    def open(self, name):
        h = ctypes.c_void_p()
        status = self.lib.sane_pelora1_open(
            None if name is None else name.encode(), ctypes.byref(h))
        return status, (h.value if status == GOOD else None)

    def close(self, h):
        self.lib.sane_pelora1_close(h)

    def descriptor(self, h, n):
        p = self.lib.sane_pelora1_get_option_descriptor(h, n)
        return p.contents if p else None

    def control(self, h, n, action, value, with_info=True):
        info = SANE_Word(-1)
        status = self.lib.sane_pelora1_control_option(
            h, n, action, value, ctypes.byref(info) if with_info else None)
        return status, info.value

    def get(self, h, n):
        d = self.descriptor(h, n)
        if d.type == TYPE_STRING:
            buf = ctypes.create_string_buffer(d.size)
            status, _ = self.control(h, n, 0, buf)
            return status, buf.value.decode()
        w = SANE_Word(-1)
        status, _ = self.control(h, n, 0, ctypes.byref(w))
        return status, w.value

    def set(self, h, n, value):
        """Sets a value; (status, info, value as the backend left it)."""
        d = self.descriptor(h, n)
        if isinstance(value, str):
            buf = ctypes.create_string_buffer(value.encode(), max(d.size, len(value) + 1))
            status, info = self.control(h, n, 1, buf)
            return status, info, buf.value.decode()
        w = SANE_Word(value)
        status, info = self.control(h, n, 1, ctypes.byref(w))
        return status, info, w.value

    def parameters(self, h):
        p = Parameters()
        status = self.lib.sane_pelora1_get_parameters(h, ctypes.byref(p))
        return status, p

    def start(self, h):
        return self.lib.sane_pelora1_start(h)

    def cancel(self, h):
        self.lib.sane_pelora1_cancel(h)

    def option_number(self, h, name):
        for n in range(17):
            d = self.descriptor(h, n)
            if d.name is not None and d.name.decode() == name:
                return n
        raise KeyError(name)

    def strings(self, h, n):
        d = self.descriptor(h, n)
        out, i = [], 0
        while d.constraint.string_list[i] is not None:
            out.append(d.constraint.string_list[i].decode())
            i += 1
        return out

    def words(self, h, n):
        wl = self.descriptor(h, n).constraint.word_list
        return [wl[i + 1] for i in range(wl[0])]


def register_network_scanners(*names):
    """A catalogue admitting MODEL and one registered scanner per name, at
    192.0.2.10, .11, ..., registered in this order (the first name is the
    oldest entry, the last line of the file); the default naming scheme
    names them net1;dev0, net1;dev1, ... and offers the newest first."""
    harness.write_plain_model_file("pelora1-test.ini", [MODEL_LINE])
    lines = "".join(reversed(['DEVICE=%s , "%s" , 0xf0a5:0x1240 , IP-ADDRESS=192.0.2.%d \n'
                              % (n, MODEL, 10 + i) for i, n in enumerate(names)]))
    harness.write_file(harness.NETDEV, lines)


def profile_path(name):
    return os.path.join(harness.ROOT_TMP, "profile-%s.txt" % name)


def use_profile(name, values):
    """Writes a stand-in profile and names it in this process's environment."""
    path = profile_path(name)
    harness.write_profile(path, values)
    os.environ["QXSIM_PROFILE"] = path
    return path
