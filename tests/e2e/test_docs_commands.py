# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The documented commands: every command block of README.md, bench/README.md
and docs/*.md that follows a line `<!-- runnable -->` runs as written, in a
scratch copy of the clone (its tracked and unignored files), one block after
the other in the order of the pages, each in a fresh bash with `set -e -o
pipefail`. The blocks run without network (in a network namespace of their
own, with only loopback) and with a fake ping first in PATH, so that the
tool's ping commands reach nobody. A block that fails fails the test with the
page, the line and the block's output.

Run alone, for one page: DOCS_PAGES=README.md (a list separated by blanks).
"""
import os
import re
import shutil
import subprocess
import unittest

SOURCE = os.environ.get("PELORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("PELORA_BUILD_DIR", "")
MARKER = re.compile(r"^\s*<!--\s*runnable\s*-->\s*$")
FAKE_PING = """#!/bin/sh
echo "fake ping $*"
"""


def pages():
    names = os.environ.get("DOCS_PAGES", "").split()
    if names:
        return names
    docs = sorted(n for n in os.listdir(os.path.join(SOURCE, "docs")) if n.endswith(".md"))
    return ["README.md", "bench/README.md"] + ["docs/" + n for n in docs]


def runnable_blocks(text):
    """(line number, commands) of every block after a marker line: a fenced
    block, or the lines indented by four blanks (blank lines inside it
    included), with the indent removed."""
    lines = text.split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        if not MARKER.match(lines[i]):
            i += 1
            continue
        i += 1
        while i < len(lines) and not lines[i].strip():
            i += 1
        start = i + 1
        body = []
        if i < len(lines) and lines[i].lstrip().startswith("```"):
            i += 1
            while i < len(lines) and not lines[i].lstrip().startswith("```"):
                body.append(lines[i])
                i += 1
            start += 1
        else:
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                body.append(lines[i][4:])
                i += 1
        while body and not body[-1].strip():
            body.pop()
        if not body:
            raise ValueError("line %d: a runnable marker without a command block after it" % (start - 1))
        blocks.append((start, "\n".join(body) + "\n"))
    return blocks


def tracked_files(top):
    out = subprocess.run(["git", "-C", top, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                         check=True, stdout=subprocess.PIPE).stdout.decode()
    return [f for f in out.split("\0") if f]


def make_clone(top, dest):
    """The clone's files as a fresh clone with the working tree's changes
    would have them, without build/."""
    shutil.rmtree(dest, ignore_errors=True)
    for name in tracked_files(top):
        src = os.path.join(top, name)
        if not os.path.lexists(src):
            continue  # deleted in the working tree
        dst = os.path.join(dest, name)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst, follow_symlinks=False)


def isolate():
    """The prefix that runs a block without network: a network namespace of
    its own (as root), or a user and network namespace."""
    for prefix in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
        if shutil.which("unshare") and subprocess.run(prefix + ["true"], stderr=subprocess.DEVNULL).returncode == 0:
            return prefix
    return None


class DocumentedCommands(unittest.TestCase):
    def test_marker_parsing(self):
        text = ("x\n<!-- runnable -->\n\n    a\n\n    b\nafter\n"
                "<!-- runnable -->\n```sh\nc\n```\n    not marked\n")
        self.assertEqual(runnable_blocks(text), [(4, "a\n\nb\n"), (10, "c\n")])
        with self.assertRaises(ValueError):
            runnable_blocks("<!-- runnable -->\nprose\n")

    @unittest.skipUnless(BUILD, "needs the build tree (PELORA_BUILD_DIR)")
    def test_every_runnable_block(self):
        prefix = isolate()
        if prefix is None:
            self.skipTest("needs a network namespace of its own (unshare --net)")
        scratch = os.path.join(BUILD, "docs-commands")
        clone = os.path.join(scratch, "clone")
        make_clone(SOURCE, clone)
        fake = os.path.join(scratch, "fakebin")
        home = os.path.join(scratch, "home")
        tmp = os.path.join(scratch, "tmp")
        for d in (fake, home, tmp):
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(fake, "ping"), "w") as f:
            f.write(FAKE_PING)
        os.chmod(os.path.join(fake, "ping"), 0o755)
        env = {
            "PATH": fake + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": home, "TMPDIR": tmp, "LANG": "C.UTF-8", "TERM": "dumb",
            "CMAKE_BUILD_PARALLEL_LEVEL": os.environ.get("DOCS_BUILD_JOBS", "6"),
        }
        ran = 0
        for page in pages():
            with open(os.path.join(SOURCE, page), encoding="utf-8") as f:
                blocks = runnable_blocks(f.read())
            for line, commands in blocks:
                with self.subTest(page=page, line=line):
                    r = subprocess.run(prefix + ["bash", "-e", "-o", "pipefail", "-c", commands], cwd=clone, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    out = r.stdout.decode("utf-8", "replace")
                    self.assertEqual(r.returncode, 0, "%s:%d: the block exits with %d\n%s\n--- output (end)\n%s" % (
                        page, line, r.returncode, commands, out[-6000:]))
                ran += 1
        self.assertGreater(ran, 0, "no runnable block in " + " ".join(pages()))


if __name__ == "__main__":
    unittest.main()
