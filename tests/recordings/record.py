#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Records scenarios of the corpus (corpus.SCENARIOS) through the recorder
against the stand-in (or the buggy library of tests/rigs) and writes each
recording with its expectation into this folder; or adds a recording made
elsewhere (a real device's), its expectation taken from its replay here.

    tests/recordings/record.py --build build/dev [NAME...]      (all without NAME)
    tests/recordings/record.py --build build/dev --add FILE NAME [--sizes-only] -- SCANIMAGE-ARGS...
    tests/recordings/record.py --build build/dev --expect NAME...

A recording of the pages' sizes only (QXREC_PIXELS=sizes, qxrec-strip)
replays blank pages, whose checksums say nothing of the device's pixels:
--add refuses it unless --sizes-only is given, and then its expectation
says so in a note.

--expect keeps the recordings as they are (one of an older format among
them) and takes their expectations again from their replay here, after a
change of the backend that changes what a front end gets (check the
difference before committing).

Every recording is replayed at once and must give the front end what the
recorded run gave it; the expectation of an added recording is what its
replay gives (check it against what the user saw before committing).
Uses the build's root like the tests: not while the suite runs there."""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def set_up_environment(build):
    """The environment the test rigs expect (as CTest sets it)."""
    build = os.path.abspath(build)
    root = ""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("PELORA_ROOT:"):
                root = line.split("=", 1)[1].strip()
    if not root:
        sys.exit("record.py: the build has no PELORA_ROOT: configure it as the README's tests say")
    os.environ.update({
        "PELORA_SOURCE_DIR": SOURCE, "PELORA_BUILD_DIR": build, "PELORA_ROOT_DIR": root,
        "PELORA_BACKEND": os.path.join(build, "backend", "libsane-pelora1.so"),
        "PELORA_BACKEND_DIR": os.path.join(build, "backend"),
        "PELORA_SCANCORE_DIR": os.path.join(build, "scancore"),
        "PELORA_TOOL": os.path.join(build, "netconfig", "orvanescan3config"),
    })
    sys.path[:0] = [os.path.join(SOURCE, "tests", "rigs"), HERE]
    return build


def library_env(build, library, path):
    """The environment that records through the recorder into path."""
    stand_in = os.path.join(build, "scancore", "libQxScanCoreApi.so.3")
    env = {"LD_LIBRARY_PATH": os.path.join(build, "backend") + ":" + os.path.join(build, "recorder"),
           "QXREC_LIBRARY": stand_in, "QXREC_FILE": path}
    if library.startswith("buggy:"):
        env.update(QXREC_LIBRARY=os.path.join(build, "tests", "buggy", "libQxScanCoreApi.so.3"),
                   QXBUG_LIBRARY=stand_in, QXBUG=library[len("buggy:"):])
    return env


def mismatches(trace):
    import corpus
    import qxsim
    return corpus.mismatches(qxsim.trace_lines(trace))


def replayed(rig, expect, path):
    import corpus
    import harness
    trace = harness.fresh_trace()
    result = corpus.run(rig, expect, corpus.replay_env(rig, path, trace), rig.path("replayed"))
    return result, mismatches(trace)


def record(build, name, scenario):
    import corpus
    import harness
    import scanrig
    rig = scanrig.Rig(scenario["profile"])
    try:
        expect = {k: v for k, v in scenario.items() if k in ("scanimage", "driver")}
        expect.update(library=scenario.get("library", "stand-in"), profile=scenario["profile"])
        path = corpus.recording(name)
        # The recorder never writes over a recording: the old one goes first.
        if os.path.exists(path):
            os.remove(path)
        env = library_env(build, expect["library"], path)
        env.update(QXSIM_PROFILE=rig.profile, QXSIM_TRACE=harness.fresh_trace())
        rig.device()
        result = corpus.run(rig, expect, env, rig.path("recorded"))
        again, lines = replayed(rig, expect, path)
        if again != result or lines:
            sys.exit("record.py: %s: the replay gives %r%s, the recorded run %r" % (name, again, lines, result))
        expect.update(result=result, mismatches=[])
        write_expectation(name, expect)
        print("%s: %d bytes, %s" % (name, os.path.getsize(path), result))
    finally:
        rig.close()


# The header's flags (docs/recording.md): bit 0, the pages without pixels.
FLAGS_AT, FLAG_SIZES_ONLY = 12, 1
SIZES_ONLY_NOTE = ("sizes only: the pages are the replay's blank pages; their checksums check the"
                   " page sizes and the call sequence, not the device's pixels")


def sizes_only(path):
    with open(path, "rb") as f:
        head = f.read(FLAGS_AT + 4)
    return len(head) == FLAGS_AT + 4 and struct.unpack_from("<I", head, FLAGS_AT)[0] & FLAG_SIZES_ONLY != 0


def add(build, source, name, args, allow_sizes_only=False):
    """A recording made elsewhere, its expectation from its replay."""
    import corpus
    import scanrig
    without_pixels = sizes_only(source)
    if without_pixels and not allow_sizes_only:
        sys.exit("record.py: %s holds the pages' sizes only (QXREC_PIXELS=sizes or qxrec-strip): its replay "
                 "gives blank pages, so the expectation would check no pixel of the device's. Ask for a "
                 "recording with its pixels, or add it with --sizes-only (its expectation then says so)"
                 % source)
    path = corpus.recording(name)
    shutil.copyfile(source, path)
    rig = scanrig.Rig()
    try:
        expect = {"scanimage": args, "library": "recorded elsewhere", "profile": {}}
        if without_pixels:
            expect["note"] = SIZES_ONLY_NOTE
        result, lines = replayed(rig, expect, path)
        expect.update(result=result, mismatches=lines)
        write_expectation(name, expect)
        print("%s: %s, mismatches %s" % (name, result, lines))
    finally:
        rig.close()


def expect_again(name):
    """An expectation taken again from the recording's replay."""
    import corpus
    import scanrig
    expect = corpus.load_expectation(name)
    rig = scanrig.Rig()
    try:
        result, lines = replayed(rig, expect, corpus.recording(name))
        changed = result != expect["result"] or lines != expect["mismatches"]
        expect.update(result=result, mismatches=lines)
        write_expectation(name, expect)
        print("%s: %s%s" % (name, "changed: " if changed else "unchanged: ", result))
    finally:
        rig.close()


def write_expectation(name, expect):
    import corpus
    with open(corpus.expectation_path(name), "w") as f:
        json.dump(expect, f, indent=1, sort_keys=True)
        f.write("\n")


def main():
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        at = argv.index("--")
        argv, extra = argv[:at], argv[at + 1:]
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build folder (configured with PELORA_ROOT)")
    parser.add_argument("--add", metavar="FILE", help="add a recording made elsewhere under the one NAME")
    parser.add_argument("--sizes-only", action="store_true",
                        help="with --add: accept a recording without pixels (its expectation notes it)")
    parser.add_argument("--expect", action="store_true",
                        help="take the expectations of the recordings NAME... again from their replay")
    parser.add_argument("names", nargs="*")
    opts = parser.parse_args(argv)
    build = set_up_environment(opts.build)
    import corpus
    if opts.add:
        if len(opts.names) != 1 or not extra:
            parser.error("--add FILE NAME -- SCANIMAGE-ARGS...")
        add(build, opts.add, opts.names[0], extra, opts.sizes_only)
        return
    if opts.expect:
        for name in opts.names or corpus.names():
            expect_again(name)
        subprocess.run(["git", "-C", SOURCE, "status", "--short", HERE])
        return
    for name in opts.names or sorted(corpus.SCENARIOS):
        if name not in corpus.SCENARIOS:
            parser.error("no scenario %s (corpus.SCENARIOS has %s)" % (name, ", ".join(sorted(corpus.SCENARIOS))))
        record(build, name, corpus.SCENARIOS[name])
    subprocess.run(["git", "-C", SOURCE, "status", "--short", HERE])


if __name__ == "__main__":
    main()
