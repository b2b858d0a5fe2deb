# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""A minimal SANE front end over ctypes, for the spine's end-to-end tests.

Run as a program, it loads the backend named by PELORA_BACKEND, plays one
scenario through the SANE entry points and prints what it saw as JSON on
standard output. The tests start it as a child process, so that each
scenario sees a freshly loaded backend with the environment it was given.
"""
import ctypes
import json
import os
import sys

c_int_p = ctypes.POINTER(ctypes.c_int)


V, I, P = ctypes.c_void_p, ctypes.c_int, c_int_p
# Arguments and result of each entry point (both names).
SIGNATURES = {
    "init": ([P, V], I),
    "exit": ([], None),
    "get_devices": ([ctypes.POINTER(ctypes.POINTER(V)), I], I),
    "open": ([ctypes.c_char_p, ctypes.POINTER(V)], I),
    "close": ([V], None),
    "get_option_descriptor": ([V, I], V),
    "control_option": ([V, I, I, V, P], I),
    "get_parameters": ([V, V], I),
    "start": ([V], I),
    "read": ([V, V, I, P], I),
    "cancel": ([V], None),
    "set_io_mode": ([V, I], I),
    "get_select_fd": ([V, P], I),
}


def load(path=None):
    lib = ctypes.CDLL(path or os.environ["PELORA_BACKEND"])
    for prefix in ("sane_", "sane_pelora1_"):
        for name, (args, result) in SIGNATURES.items():
            f = getattr(lib, prefix + name)
            f.argtypes, f.restype = args, result
    lib.sane_strstatus.argtypes, lib.sane_strstatus.restype = [I], ctypes.c_char_p
    return lib


def device_names(lib):
    devices = ctypes.POINTER(ctypes.c_void_p)()
    status = lib.sane_get_devices(ctypes.byref(devices), 0)
    names = []
    if status == 0:
        i = 0
        while devices[i]:
            # SANE_Device: name, vendor, model, type (four string pointers)
            dev = ctypes.cast(devices[i], ctypes.POINTER(ctypes.c_char_p))
            names.append(dev[0].decode())
            i += 1
    return status, names


def scenario_basics(lib):
    out = {}
    v = ctypes.c_int(0)
    out["init_version"] = lib.sane_init(ctypes.byref(v), None)
    out["version"] = v.value
    lib.sane_exit()
    out["init_null"] = lib.sane_pelora1_init(None, None)
    out["strstatus"] = [lib.sane_strstatus(i).decode() for i in range(13)]
    out["strstatus_neg"] = lib.sane_strstatus(-1).decode()
    out["io_mode"] = [lib.sane_set_io_mode(None, 1), lib.sane_set_io_mode(None, 0)]
    fd = ctypes.c_int(-77)
    out["select_fd"] = [lib.sane_get_select_fd(None, ctypes.byref(fd)), fd.value]

    # Invalid option numbers and actions that need no handle.
    word = ctypes.c_int(0)
    info = ctypes.c_int(99)
    out["control_17"] = [lib.sane_control_option(None, 17, 0, ctypes.byref(word), ctypes.byref(info)), info.value]
    info.value = 99
    out["control_neg"] = [lib.sane_control_option(None, -1, 1, ctypes.byref(word), ctypes.byref(info)), info.value]
    out["descriptor_null_handle"] = lib.sane_get_option_descriptor(None, 0)

    # NULL where a pointer is needed: INVAL, no crash.
    handle = ctypes.c_void_p(12345)
    out["get_devices_null"] = lib.sane_get_devices(None, 0)
    out["open_null_name"] = lib.sane_open(None, ctypes.byref(handle))
    out["open_null_handle"] = lib.sane_open(b"pelora1:none", None)
    out["open_unknown"] = lib.sane_open(b"pelora1:none", ctypes.byref(handle))
    out["handle_untouched"] = handle.value == 12345
    length = ctypes.c_int(5)
    buf = ctypes.create_string_buffer(16)
    out["read_null_handle"] = [lib.sane_read(None, buf, 16, ctypes.byref(length)), length.value]
    out["read_null_length"] = lib.sane_read(None, buf, 16, None)
    out["start_null"] = lib.sane_start(None)
    out["params_null"] = lib.sane_get_parameters(None, None)
    lib.sane_cancel(None)
    lib.sane_close(None)
    out["devices"] = device_names(lib)
    lib.sane_exit()
    return out


def scenario_cycles(lib):
    out = []
    for _ in range(int(os.environ.get("SPINE_CYCLES", "4"))):
        v = ctypes.c_int(0)
        init = lib.sane_init(ctypes.byref(v), None)
        status, names = device_names(lib)
        handle = ctypes.c_void_p()
        opened = lib.sane_open(b"pelora1:none", ctypes.byref(handle))
        lib.sane_exit()
        out.append([init, status, len(names), opened])
    return out


def scenario_init(lib):
    status = lib.sane_init(None, None)
    lib.sane_exit()
    return status


def threads():
    return len(os.listdir("/proc/self/task"))


def scenario_leave_open(lib):
    """Opens the first device, starts a scan and leaves the handle with its
    job running: SPINE_LEAVE=exit calls only sane_exit, =close sane_close
    and then sane_exit."""
    out = {"threads_before": threads()}
    out["init"] = lib.sane_init(None, None)
    status, names = device_names(lib)
    out["devices"] = names
    handle = ctypes.c_void_p()
    out["open"] = lib.sane_open(names[0].encode(), ctypes.byref(handle))
    out["start"] = lib.sane_start(handle)
    buf = ctypes.create_string_buffer(4096)
    length = ctypes.c_int(0)
    out["read"] = lib.sane_read(handle, buf, len(buf), ctypes.byref(length))
    out["threads_scanning"] = threads()
    if os.environ.get("SPINE_LEAVE") == "close":
        lib.sane_close(handle)
        out["threads_after_close"] = threads()
    lib.sane_exit()
    out["threads_after"] = threads()
    return out


class Parameters(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("last_frame", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("pixels_per_line", ctypes.c_int),
                ("lines", ctypes.c_int), ("depth", ctypes.c_int)]


def scenario_reads(lib):
    """Opens the first device, reads SPINE_READS pieces of page 1 (all of it
    when -1), then cancels, closes and exits."""
    out = {"init": lib.sane_init(None, None)}
    status, names = device_names(lib)
    handle = ctypes.c_void_p()
    out["open"] = lib.sane_open(names[0].encode(), ctypes.byref(handle))
    params = Parameters()
    out["params"] = lib.sane_get_parameters(handle, ctypes.byref(params))
    out["bytes_per_line"], out["lines"] = params.bytes_per_line, params.lines
    out["start"] = lib.sane_start(handle)
    wanted = int(os.environ["SPINE_READS"])
    buf = ctypes.create_string_buffer(65536)
    length = ctypes.c_int(0)
    good = 0
    status = 0
    while wanted < 0 or good < wanted:
        status = lib.sane_read(handle, buf, len(buf), ctypes.byref(length))
        if status != 0:
            break
        good += 1
    out["good_reads"], out["last_status"] = good, status
    lib.sane_cancel(handle)
    lib.sane_close(handle)
    lib.sane_exit()
    return out


def main():
    lib = load()
    result = globals()["scenario_" + sys.argv[1]](lib)
    sys.stdout.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
