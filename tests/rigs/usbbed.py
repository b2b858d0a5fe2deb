# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Front ends beside emulated USB devices (umockdev, the usbbed helper).

A device is a tuple (bus, port, vendor, product, manufacturer, flags...):
manufacturer None for a device that names no manufacturer string, "!" for
one whose string request stalls; flags "nonode" (opening fails) and
"noconfig" (the configuration descriptor cannot be read).
"""
import os
import tempfile

import harness

USBBED = os.environ.get("PELORA_USBBED", "")
WRAPPER = os.environ.get("PELORA_UMOCKDEV_WRAPPER", "")


def available():
    return bool(USBBED and WRAPPER and os.access(USBBED, os.X_OK))


def device_lines(devices):
    lines = []
    for bus, port, vid, pid, manufacturer, *flags in devices:
        m = "-" if manufacturer is None else manufacturer.replace(" ", "_")
        lines.append(" ".join([str(bus), str(port), "%04x" % vid, "%04x" % pid, m] + list(flags)))
    return "".join(l + "\n" for l in lines)


def run_with_devices(devices, args, env, timeout=120):
    """Runs args beside the devices; returns the CompletedProcess. usbbed
    exits with 3 when the program left a device file open."""
    with tempfile.NamedTemporaryFile("w", dir=harness.BUILD, prefix="usbbed", suffix=".txt",
                                     delete=False) as f:
        f.write(device_lines(devices))
        spec = f.name
    try:
        env = dict(env)
        env["TMPDIR"] = harness.BUILD  # a dying testbed leaves its directory here
        return harness.run([WRAPPER, USBBED, spec, "--"] + list(args), env=env, timeout=timeout)
    finally:
        os.unlink(spec)


def scanimage_list(devices, extra_env=None):
    """`scanimage -L` through the dll meta-backend beside the devices:
    (exit status, the device lines, stderr)."""
    r = run_with_devices(devices, ["scanimage", "-L"], harness.sane_env(extra_env))
    out = r.stdout.decode(errors="replace")
    lines = [l for l in out.splitlines() if l.startswith("device `")]
    return r.returncode, lines, r.stderr.decode(errors="replace")
