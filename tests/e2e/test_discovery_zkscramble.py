# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The model-file encoder zkscramble and the project's model files."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

ZKSCRAMBLE = os.path.join(harness.BUILD, "tools", "zkscramble")
MODELS = os.path.join(harness.SOURCE, "models")
PLAIN = ("[Support Model]\n# comment\n0x1234,305,1,\"ABC100\",4,8,Desk,ADF,Duplex\n"
         "\n0x1235,1,1,\"\xe4 bytes \x7f\x01 kept\",0,0\r\nlast line without end")


def run(args, data=b""):
    return subprocess.run([ZKSCRAMBLE] + args, input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)


class Encoder(unittest.TestCase):
    def roundtrip(self, stored):
        back = run(["-d"], stored)
        self.assertEqual(back.returncode, 0, back.stderr)
        return back.stdout

    def test_given_key(self):
        r = run(["-k", "Qz"], PLAIN.encode("latin-1"))
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.split(b"\n")
        self.assertEqual(len(lines), PLAIN.count("\n") + 1)
        self.assertTrue(all(l.startswith(b"?#Qz") for l in lines), lines)
        self.assertEqual(lines[0], rb'?#Qzw|Y^^c\ZS"cjibq')  # "[Support Model]"
        self.assertEqual(self.roundtrip(r.stdout), PLAIN.encode("latin-1"))

    def test_random_and_seeded_keys(self):
        data = ("0x1,1,1,\"A\"\n" * 50).encode()
        a, b = run([], data).stdout, run([], data).stdout
        self.assertNotEqual(a, b)
        self.assertGreater(len({l[2:4] for l in a.split(b"\n") if l}), 10)
        self.assertEqual(self.roundtrip(a), data)
        self.assertEqual(self.roundtrip(b), data)
        self.assertEqual(run(["-s", "7"], data).stdout, run(["-s", "7"], data).stdout)

    def test_files_and_refusals(self):
        tmp = os.path.join(harness.BUILD, "zkscramble-test")
        os.makedirs(tmp, exist_ok=True)
        src, out = os.path.join(tmp, "in.txt"), os.path.join(tmp, "out.ini")
        with open(src, "w") as f:
            f.write(PLAIN)
        self.assertEqual(run(["-s", "3", src, out]).returncode, 0)
        self.assertEqual(run(["-d", out, "-"]).stdout, PLAIN.encode())
        for args, data, status in ((["-k", "A"], b"x\n", 2), (["-k", "a b"], b"x\n", 2),
                                   (["-k", "a "], b"x\n", 2), (["-x"], b"", 2),
                                   ([], b"x" * 492 + b"\n", 1), ([os.path.join(tmp, "missing")], b"", 1)):
            with self.subTest(args=args):
                self.assertEqual(run(args, data).returncode, status)
        ok = run([], b"x" * 491 + b"\n")
        self.assertEqual(ok.returncode, 0)
        self.assertIn(b"longer than the backend reads", ok.stderr)

    def test_output_never_replaces_its_input(self):
        tmp = tempfile.mkdtemp(prefix="zkscramble-same", dir=harness.BUILD)
        self.addCleanup(shutil.rmtree, tmp, True)
        src, other = os.path.join(tmp, "in.txt"), os.path.join(tmp, "other.txt")
        with open(src, "wb") as f:
            f.write(PLAIN.encode())
        os.link(src, other)
        # the same path, another name of the file, the file as standard input
        for args in ([src, src], [src, other], ["-d", src, tmp + "/../" + os.path.basename(tmp) + "/in.txt"],
                     ["-", src]):
            with self.subTest(args=args):
                with open(src, "rb") as stdin:
                    r = subprocess.run([ZKSCRAMBLE] + args, stdin=stdin, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"OUTPUT is the INPUT file", r.stderr)
                with open(src, "rb") as f:
                    self.assertEqual(f.read(), PLAIN.encode())

    def test_seeds_and_help(self):
        for seed in ("x", "", "-1", "+1", " 1", "1x", "4294967296", "99999999999999999999999"):
            with self.subTest(seed=seed):
                r = run(["-s", seed], b"x\n")
                self.assertEqual((r.returncode, r.stdout), (2, b""))
                self.assertIn(b"bad SEED", r.stderr)
        for seed in ("0", "4294967295", "0x10"):
            with self.subTest(seed=seed):
                self.assertEqual(run(["-s", seed], b"x\n").returncode, 0)
        for option in ("--help", "-h"):
            with self.subTest(option=option):
                r = run([option])
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertTrue(r.stdout.startswith(b"usage: zkscramble "), r.stdout)


class ShippedModelFiles(unittest.TestCase):
    def test_scrambled_files_decode_to_their_sources(self):
        sources = glob.glob(os.path.join(MODELS, "source", "*.txt"))
        self.assertGreaterEqual(len(sources), 2)
        for source in sources:
            shipped = os.path.join(MODELS, os.path.basename(source)[:-4] + ".ini")
            with self.subTest(file=shipped):
                with open(shipped, "rb") as f:
                    stored = f.read()
                self.assertTrue(all(l.startswith(b"?#") for l in stored.splitlines()))
                with open(source, "rb") as f:
                    self.assertEqual(run(["-d", shipped]).stdout, f.read())

    def test_one_plain_file(self):
        plain = [f for f in glob.glob(os.path.join(MODELS, "*.ini"))
                 if not open(f, "rb").read().startswith(b"?#")]
        self.assertEqual(len(plain), 1, plain)
        with open(plain[0]) as f:
            self.assertTrue(f.readline().startswith("[Support Model]"))


if __name__ == "__main__":
    unittest.main()
