# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The checks that every end-to-end run gets from the harness: the backend's
checked allocator at its table level, and a run failing on the allocator's
report on standard error or on what the stand-in's trace says of the run
(ERROR lines, pages never freed), unless the caller expects them."""
import re
import subprocess
import unittest

import harness

READ = "ReadImageData pagenum=1 result=0x0 ptr=0x7f0000001000 dataSize=6084"
FREE = "FreeImageData pagenum=1 result=0x0"


def shell(script, env, **kw):
    return harness.run(["sh", "-c", script], env=env, **kw)


def append_trace(*lines):
    return "".join("echo '%s' >> \"$QXSIM_TRACE\"; " % l for l in lines)


class AllocatorLevel(unittest.TestCase):
    """The level the backend starts its allocator with, from its log."""

    def setUp(self):
        harness.reset_root()

    def level(self, settings, extra_env=None):
        harness.write_settings(dict(settings, LOG="1"))
        r = harness.scanimage(["-L"], extra_env)
        return re.findall(r"bugchk_start MEMCHK=(\d+)", r.stderr.decode(errors="replace"))

    def test_level_two_unless_the_settings_file_or_the_caller_says_otherwise(self):
        self.assertEqual(self.level({}), ["2"])
        self.assertEqual(self.level({"MEMCHK": "1"}), ["1"])
        self.assertEqual(self.level({}, {"zkscan5_memchk": "0"}), ["0"])


class RunsFail(unittest.TestCase):
    def test_on_the_allocators_report(self):
        for line in ("!! Memory leak malloc=3 free=1 remain=2",
                     "bugchk_malloc  memory leak@option(79) 55d0c3a4e2b0",
                     "bugchk_free(ptr=0x10)@scan(310)",
                     "bugchk_free(ptr=0x55d0c3a4e2b0), invalid end-mark=0x0,size=5@scan(310)"):
            with self.subTest(line=line):
                with self.assertRaises(AssertionError) as cm:
                    shell("echo '%s' >&2" % line, harness.sane_env())
                self.assertIn(line, str(cm.exception))
                shell("echo '%s' >&2" % line, harness.sane_env(), expect_leak_report=True)

    def test_on_the_trace_of_the_run_only(self):
        env = harness.sane_env()
        # Lines from before the run are not this run's.
        harness.write_file(env["QXSIM_TRACE"], "ERROR FreeImageData reason=not-held pagenum=1\n"
                           + READ + "\n")
        shell("true", env)
        cases = [
            ([READ, FREE], None),
            ([READ, FREE, FREE, "ERROR FreeImageData reason=not-held pagenum=1"], "ERROR FreeImageData"),
            (["ReadImageData pagenum=1 result=0x10000090 ptr=0x0"], None),  # no image to free
            ([READ, "UnInitialize result=0x0"], "job 0 page 1: handed out and never freed"),
            ([READ], "never freed"),
        ]
        for lines, fault in cases:
            with self.subTest(lines=lines):
                if fault is None:
                    shell(append_trace(*lines), env)
                    continue
                with self.assertRaises(AssertionError) as cm:
                    shell(append_trace(*lines), env)
                self.assertIn(fault, str(cm.exception))
                shell(append_trace(*lines), env, allow_trace_errors=True)

    def test_started_in_the_background(self):
        p = harness.popen(["sh", "-c", "echo '!! Memory leak malloc=2 free=1 remain=1' >&2"],
                          env=harness.sane_env(), stderr=subprocess.PIPE)
        _, err = p.communicate(timeout=60)
        with self.assertRaises(AssertionError):
            harness.finish(p, err)


if __name__ == "__main__":
    unittest.main()
