# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The corpus of recorded sessions (this folder): NAME.qxrec with its
expectation NAME.json, what the front end got when the session was
recorded. Shared by the corpus test (tests/e2e/test_recording_corpus.py)
and the script that records a scenario (record.py).

An expectation holds the front end ("scanimage" with its arguments, or
"driver" with the scan driver's commands), the library recorded
("stand-in", or "buggy:FAULTS" for the buggy library of tests/rigs), the
stand-in's profile it ran with, and the result: scanimage's exit status or
the driver's lines, the number of pages and each page's SHA-256."""
import hashlib
import json
import os

import harness
import scanrig

HERE = os.path.dirname(os.path.abspath(__file__))
SMALL = ["--resolution", "100", "-x", "40", "-y", "30"]
GRAY = ["--mode", "True Gray"]
DRIVER_SMALL = ["set:resolution=100", "set:br-x=40", "set:br-y=30", "set:mode=True Gray"]

# The scenarios the corpus holds: the stand-in's profile, the front end,
# and the library's faults (buggy:...) when a misbehaving library is
# recorded.
SCENARIOS = {
    "flatbed": {"profile": {}, "scanimage": ["--source", scanrig.SRC_FLATBED, "--batch-count=1"] + SMALL + GRAY},
    "flatbed-colour": {"profile": {}, "scanimage": ["--source", scanrig.SRC_FLATBED, "--batch-count=1",
                                                    "--mode", scanrig.COLOUR, "--resolution", "100",
                                                    "-x", "20", "-y", "20"]},
    "feeder-bw": {"profile": {"sheets": 2},
                  "scanimage": ["--source", scanrig.SRC_ADF, "--mode", "Black & White"] + SMALL},
    "duplex": {"profile": {"sheets": 2}, "scanimage": ["--source", scanrig.SRC_DUPLEX] + SMALL + GRAY},
    "jam": {"profile": {"sheets": 3, "page_results": "2:0x10000091"},
            "scanimage": ["--source", scanrig.SRC_ADF] + SMALL + GRAY},
    "cover-open": {"profile": {"sheets": 2, "page_results": "1:0x100000a0"},
                   "scanimage": ["--source", scanrig.SRC_ADF] + SMALL + GRAY},
    "empty-feeder": {"profile": {"sheets": 0}, "scanimage": ["--source", scanrig.SRC_ADF] + SMALL + GRAY},
    "failed-read": {"profile": {"sheets": 3, "page_results": "2:0x10000050"},
                    "scanimage": ["--source", scanrig.SRC_ADF] + SMALL + GRAY},
    "stall": {"profile": {"sheets": 2, "stall": 2, "stall_polls": 4},
              "scanimage": ["--source", scanrig.SRC_ADF] + SMALL + GRAY},
    "push-scan": {"profile": {"category": 1, "pushscan_valid": 1, "pushscan_duplex": 1, "sheets": 2},
                  "scanimage": ["--source", scanrig.SRC_FLATBED] + SMALL + GRAY},
    "card": {"profile": {"src_flatbed": 0, "src_feeder": 0, "src_duplex": 0, "src_card": 1, "sheets": 1},
             "scanimage": ["--source", "Card Slot", "--batch-count=1", "--resolution", "150",
                           "-x", "30", "-y", "20"] + GRAY},
    "blank-skip": {"profile": {"sheets": 3, "skip_pages": "2"},
                   "scanimage": ["--source", scanrig.SRC_ADF] + SMALL + GRAY},
    "cancel": {"profile": {"sheets": 4},
               "driver": ["open"] + DRIVER_SMALL + ["set:source=" + scanrig.SRC_ADF, "batch:{out}/p:2",
                                                    "cancel", "close"]},
    "stale-jam": {"profile": {"sheets": 3, "page_results": "2:0x10000091"}, "library": "buggy:stale-jam",
                  "scanimage": ["--source", scanrig.SRC_ADF] + SMALL + GRAY},
    "overstated-size": {"profile": {"sheets": 2}, "library": "buggy:overstate",
                        "scanimage": ["--source", scanrig.SRC_ADF] + SMALL + GRAY},
    "scanparam-written": {"profile": {"sheets": 1}, "library": "buggy:scanparam",
                          "scanimage": ["--source", scanrig.SRC_ADF] + SMALL + GRAY},
}


def recording(name):
    return os.path.join(HERE, name + ".qxrec")


def expectation_path(name):
    return os.path.join(HERE, name + ".json")


def names():
    """The corpus's recordings, by name."""
    return sorted(f[:-6] for f in os.listdir(HERE) if f.endswith(".qxrec"))


def load_expectation(name):
    with open(expectation_path(name)) as f:
        return json.load(f)


def run(rig, expect, env, out):
    """Runs the expectation's front end against the rig with env (the
    library's environment): {"status" or "lines", "pages", "checksums"}."""
    os.makedirs(out, exist_ok=True)
    if "driver" in expect:
        commands = [c.replace("{out}", out) for c in expect["driver"]]
        lines, _ = rig.driver(commands, extra_env=env)
        result = {"lines": lines}
    else:
        r = rig.scanimage(["--batch=" + os.path.join(out, "p%d.pnm")] + expect["scanimage"], extra_env=env)
        result = {"status": r.returncode}
    sums = []
    while os.path.exists(os.path.join(out, "p%d.pnm" % (len(sums) + 1))):
        with open(os.path.join(out, "p%d.pnm" % (len(sums) + 1)), "rb") as f:
            sums.append(hashlib.sha256(f.read()).hexdigest())
    result.update(pages=len(sums), checksums=sums)
    return result


# The page reader's operations: counted per job, and how many of them a
# replay answered at once makes depends on when the reader thread ran (a
# cancel the reader met before its last poll, or after it).
READER_OPS = ("GetScanStatus", "ReadImageData", "FreeImageData", "AbortScanning", "GetCurrentReceivedLines")


def mismatches(lines):
    """The MISMATCH lines of a replay's trace that an expectation lists:
    the recorded calls of the page reader that were not made are left out
    (see READER_OPS); every other difference counts."""
    return sorted(l for l in lines if l.startswith("MISMATCH")
                  and not (l.endswith(" reason=not-made") and l.split()[1] in READER_OPS))


def replay_env(rig, path, trace):
    """The stand-in replaying a recording, as fast as it can."""
    profile = os.path.join(rig.dir, "replay.profile")
    harness.write_profile(profile, {"replay": path, "replay_timing": 0})
    return {"QXSIM_PROFILE": profile, "QXSIM_TRACE": trace}
