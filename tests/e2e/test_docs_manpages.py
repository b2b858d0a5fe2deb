# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The manual pages as the installation ships them (cmake --install of the
driver into a staging root): both render without a warning of groff or man,
have the sections their readers look for, and sane-pelora1(5) lists as its
supported hardware exactly the models of the catalogue installed beside it."""
import glob
import os
import re
import shutil
import subprocess
import unittest

BUILD = os.environ.get("PELORA_BUILD_DIR", "")
SECTIONS = {
    "sane-pelora1.5": ["NAME", "DESCRIPTION", "SUPPORTED HARDWARE", "DEVICE NAMES", "OPTIONS",
                       "SCANNING SEVERAL PAGES", "AFTER A JAM OR AN OPEN COVER", "CONFIGURATION", "FILES",
                       "ENVIRONMENT", "DEBUGGING", "KNOWN ISSUES", "REPORTING BUGS", "SEE ALSO"],
    "orvanescan3config.8": ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "FILES", "EXAMPLES", "EXIT STATUS",
                            "SEE ALSO"],
}
# Every option a scanner offers, as the page names it.
OPTIONS = ["--mode", "--resolution", "--source", "--brightness", "--contrast", "--MultifeedDetection",
           "--AutoDocumentSize", "--AutoDeskew", "--SkipBlankPage", "--SkipBlankPageSensitivity", "-l", "-t",
           "-x", "-y"]


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, **kw)


@unittest.skipUnless(BUILD and shutil.which("man"), "needs the build tree and man")
class ManualPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = os.path.join(BUILD, "docs-manpages")
        shutil.rmtree(cls.stage, ignore_errors=True)
        for component in ("driver", "config"):
            r = run(["cmake", "--install", BUILD, "--component", component], env=dict(os.environ, DESTDIR=cls.stage))
            assert r.returncode == 0, r.stderr.decode()

    def installed(self, pattern):
        found = glob.glob(os.path.join(self.stage, "**", pattern), recursive=True)
        self.assertEqual(len(found), 1, "%s in %s: %s" % (pattern, self.stage, found))
        return found[0]

    def render(self, page):
        env = dict(os.environ, MANWIDTH="80", LANG="C.UTF-8")
        r = run(["man", "--warnings", "-l", page], env=env)
        text = re.sub(".\b", "", r.stdout.decode())  # overstriking for bold and underline
        return r.returncode, text, r.stderr.decode()

    def test_pages_render_without_warnings_and_have_their_sections(self):
        for name, sections in SECTIONS.items():
            with self.subTest(page=name):
                rc, text, warnings = self.render(self.installed(name))
                self.assertEqual((rc, warnings), (0, ""))
                headings = [l for l in text.split("\n") if l and not l[0].isspace()]
                for s in sections:
                    self.assertIn(s, headings)

    def test_every_option_has_its_line(self):
        _, text, _ = self.render(self.installed("sane-pelora1.5"))
        options = text.split("\nOPTIONS\n")[1].split("\nSCANNING SEVERAL PAGES\n")[0]
        for opt in OPTIONS:
            self.assertRegex(options, r"\n       (\S+, )*%s(,|\s)" % re.escape(opt))

    def test_supported_hardware_is_the_installed_catalogue(self):
        with open(self.installed("sane-pelora1.5"), encoding="utf-8") as f:
            roff = f.read()
        section = roff.split('.SH "SUPPORTED HARDWARE"\n')[1].split("\n.SH ")[0]
        # No path is claimed for a model (the backend offers each over USB
        # and the network); the catalogue's network mark is the last field.
        listed = re.findall(r'^\.B "(.*)"\n(0x[0-9a-f]+:0x[0-9a-f]{4})(?:: (.*))?$', section, re.M)
        listed = [(n.replace("\\-", "-"), ids, (desc or "").endswith("network interface"))
                  for n, ids, desc in listed]
        self.assertNotRegex(section, r"0x[0-9a-f]{4}, USB")

        # One copy of the catalogue (backend and tool get the same files).
        models = sorted(glob.glob(os.path.join(os.path.dirname(
            glob.glob(os.path.join(self.stage, "**", "pelora1-office.ini"), recursive=True)[0]), "*.ini")))
        self.assertTrue(models)
        catalogue = []
        for path in models:
            r = run([os.path.join(BUILD, "tools", "zkscramble"), "-d", path])
            self.assertEqual(r.returncode, 0, r.stderr)
            for line in r.stdout.decode().split("\n")[1:]:
                fields = line.strip().split(",")
                if line.startswith("#") or len(fields) < 4:
                    continue
                name = fields[3].strip('"')
                if name == "*":
                    continue
                marked = len(fields) > 8 and "Network" in fields[8]
                catalogue.append((name, "0xf0a5:0x%04x" % int(fields[0], 16), marked))
        self.assertEqual(listed, catalogue)
        self.assertIn(("NX-4000", "0xf0a5:0x1400", True), listed)
        self.assertIn(("ABC100", "0xf0a5:0x1234", False), listed)


if __name__ == "__main__":
    unittest.main()
