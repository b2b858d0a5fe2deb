# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Notes or checks the state of the source tree around a test run.

    source_tree.py note SOURCE_DIR STATE_FILE   # before the run
    source_tree.py check SOURCE_DIR STATE_FILE  # after it

`check` fails when `git status --porcelain` lists an entry that was not
there before the run: a test (or a front end it ran) wrote into the source
tree. Entries of a developer's own uncommitted work are left alone."""
import subprocess
import sys


def porcelain(source):
    return subprocess.run(["git", "-C", source, "status", "--porcelain", "--untracked-files=all"],
                          check=True, stdout=subprocess.PIPE, text=True).stdout.splitlines()


def main(argv):
    if len(argv) != 4 or argv[1] not in ("note", "check"):
        print(__doc__, file=sys.stderr)
        return 2
    _, verb, source, state = argv
    now = porcelain(source)
    if verb == "note":
        with open(state, "w") as f:
            f.write("\n".join(now) + "\n")
        return 0
    with open(state) as f:
        before = set(f.read().splitlines())
    new = [line for line in now if line not in before]
    if new:
        print("the test run left these in the source tree:", file=sys.stderr)
        for line in new:
            print("  " + line, file=sys.stderr)
        return 1
    print("source tree as before the run")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
