# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Helpers for tests that use the simulated scan-core library: its trace,
its files, and the expected image of a page (qxsim-expect)."""

import os
import subprocess

SCANCORE_DIR = os.environ["PELORA_SCANCORE_DIR"]
EXPECT = os.path.join(SCANCORE_DIR, "qxsim-expect")
NOFACTORY_DIR = os.path.join(SCANCORE_DIR, "nofactory")


def env(profile=None, trace=None):
    """Environment entries that point the library at a profile and a trace."""
    out = {}
    if profile is not None:
        out["QXSIM_PROFILE"] = profile
    if trace is not None:
        out["QXSIM_TRACE"] = trace
    return out


def parse_line(line):
    """(operation, {key: value}) of one trace line; quoted values unquoted."""
    words, cur, quoted = [], "", False
    for ch in line.rstrip("\n"):
        if ch == '"':
            quoted = not quoted
        if ch == " " and not quoted:
            if cur:
                words.append(cur)
            cur = ""
        else:
            cur += ch
    if cur:
        words.append(cur)
    if not words:
        return "", {}
    fields = {}
    for w in words[1:]:
        key, _, value = w.partition("=")
        if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
            value = value[1:-1]
        fields[key] = value
    return words[0], fields


def trace_lines(path):
    """Every line of a trace file (an empty list when there is none)."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="latin-1") as f:
        return [l.rstrip("\n") for l in f]


def trace_ops(path, name=None):
    """Parsed lines of a trace, optionally only one operation's."""
    ops = [parse_line(l) for l in trace_lines(path)]
    return [o for o in ops if name is None or o[0] == name]


def trace_errors(path):
    """The ERROR lines of a trace: faults of the library's caller."""
    return [l for l in trace_lines(path) if l.startswith("ERROR")]


def most_pages_held(path):
    """The most page images that the library had handed out (with an image)
    and not yet had back at any one moment of the trace."""
    held, most = set(), 0
    for op, f in trace_ops(path):
        if op == "StartScanning":
            held = set()
        elif op == "ReadImageData" and int(f.get("ptr", "0"), 16) != 0:
            held.add(f.get("pagenum"))
            most = max(most, len(held))
        elif op == "FreeImageData":
            held.discard(f.get("pagenum"))
    return most


def pages_not_freed(path):
    """Pages that a job handed out with an image and that were not freed
    before the job's end (the next StartScanning or UnInitialize) or the end
    of the trace, as (job number from 1, page number) pairs. Pages freed
    twice appear among trace_errors()."""
    return unfreed_pages(trace_ops(path))


def unfreed_pages(ops):
    """pages_not_freed() of parsed trace lines (a part of a trace)."""
    missing, held, job = [], set(), 0
    for op, fields in ops:
        if op in ("StartScanning", "UnInitialize", "CreateInstance"):
            missing += [(job, n) for n in sorted(held)]
            held = set()
            if op == "StartScanning":
                job += 1
        elif op == "ReadImageData" and fields.get("ptr", "0x0") != "0x0":
            held.add(int(fields["pagenum"]))
        elif op == "FreeImageData":
            held.discard(int(fields["pagenum"]))
    return missing + [(job, n) for n in sorted(held)]


def expected_page(trace, page, profile=None, job=None):
    """The PNM bytes a front end must receive for a page of the last (or the
    job-th) started job of the trace, or None when the page carries no
    deliverable image."""
    args = [EXPECT, "-t", trace, "-n", str(page)]
    if profile is not None:
        args += ["-p", profile]
    if job is not None:
        args += ["-j", str(job)]
    r = subprocess.run(args, capture_output=True, env=_plain_env())
    if r.returncode == 2:
        return None
    if r.returncode != 0:
        raise RuntimeError("qxsim-expect failed: " + r.stderr.decode(errors="replace"))
    return r.stdout


def job_info(trace, profile=None, job=None):
    """(job facts, [page facts]) as dicts, from qxsim-expect -i."""
    args = [EXPECT, "-t", trace, "-i"]
    if profile is not None:
        args += ["-p", profile]
    if job is not None:
        args += ["-j", str(job)]
    r = subprocess.run(args, capture_output=True, text=True, env=_plain_env(), check=True)
    lines = [parse_line("x " + l)[1] for l in r.stdout.splitlines()]
    return lines[0], lines[1:]


def _plain_env():
    # qxsim-expect is a plain program: no sanitizer runtime preload.
    e = dict(os.environ)
    e.pop("LD_PRELOAD", None)
    return e
