# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""A front end written with the Python binding of SANE (python3-sane), run
by test_frontends_python.py as a child process: it opens the device, lists
its options, sets a switch, mode, resolution, source and area, scans a whole feeder
batch with the binding's iterator and writes what it received as JSON."""
import json
import sys

import sane


def main(device, mode, resolution, source, out_prefix):
    version = sane.init()
    result = {"version": list(version), "devices": [d[0] for d in sane.get_devices()]}
    dev = sane.open(device)
    try:
        opts = dev.get_options()
        result["options"] = [o[1] for o in opts if o[1]]
        result["groups"] = [[o[2], o[7]] for o in opts if o[4] == sane._sane.TYPE_GROUP]
        try:  # a switch takes False and True only
            dev.MultifeedDetection = 2
            result["switch_2"] = "stored %r" % dev.MultifeedDetection
        except sane._sane.error as e:
            result["switch_2"] = str(e)
        dev.MultifeedDetection = True
        result["switch_true"] = dev.MultifeedDetection
        dev.MultifeedDetection = False
        dev.mode = mode
        dev.resolution = resolution
        dev.source = source
        dev.br_x = 60.0
        dev.br_y = 40.0
        result["set"] = {"mode": dev.mode, "resolution": dev.resolution, "source": dev.source}
        result["parameters"] = list(dev.get_parameters())
        pages = []
        for n, img in enumerate(dev.multi_scan(), 1):
            path = "%s%d.raw" % (out_prefix, n)
            with open(path, "wb") as f:
                f.write(img.tobytes())
            pages.append({"mode": img.mode, "size": list(img.size), "path": path})
        result["pages"] = pages
    finally:
        dev.close()
        sane.exit()
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
