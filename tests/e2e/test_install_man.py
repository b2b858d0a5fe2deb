# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The manual pages render without a warning and cover what they must."""
import os
import subprocess
import unittest

import harness
import packaging_support as ps

MAN_DIR = os.path.join(harness.BUILD, "packaging", "man")
PAGES = ["sane-pelora1.5", "orvanescan3config.8"]


def render(page, width=80):
    env = dict(os.environ, MANWIDTH=str(width), LC_ALL="C.UTF-8")
    p = subprocess.run(["man", "--warnings", "-l", os.path.join(MAN_DIR, page)],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return p


class ManualPages(unittest.TestCase):
    def test_groff_has_no_warning(self):
        for page in PAGES:
            with self.subTest(page=page):
                p = subprocess.run(["groff", "-man", "-ww", "-z", os.path.join(MAN_DIR, page)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(p.stderr, "")

    def test_man_has_no_warning(self):
        for page in PAGES:
            with self.subTest(page=page):
                p = render(page)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stderr, "")
                self.assertNotIn("@", p.stdout.replace("@unit(", ""))

    def test_backend_page_covers_settings_and_environment(self):
        text = render("sane-pelora1.5", 400).stdout
        for key, default in ps.SETTINGS_DEFAULTS:
            self.assertIn(key + "=", text)
        for word in ["zkscan5_debuglog", "zkscan5_memchk", "SANE_CONFIG_DIR", "SANE_DEBUG_DLL",
                     "net1;devN", "busB;devP", "usbNN:name",
                     "/etc/sane.d/dll.d/pelora1", "orvanescan3config -d"]:
            self.assertIn(word, text)

    def test_files_sections_show_the_paths_of_the_build(self):
        built = {name: os.path.normpath(path)
                 for name, path in ps.fixed_paths(harness.BUILD).items()}
        pages = {
            "sane-pelora1.5": ["PATH_BACKEND_SETTINGS", "PATH_BACKEND_LOG", "PATH_BACKEND_MODEL_DIR",
                               "PATH_BACKEND_NETDEV"],
            "orvanescan3config.8": ["PATH_TOOL_NETDEV", "PATH_TOOL_MODEL_DIR", "PATH_TOOL_EXTRA_MODEL",
                                    "PATH_TOOL_DIR", "PATH_TOOL_TEMP_TEMPLATE"],
        }
        for page, names in pages.items():
            text = render(page, 400).stdout
            files = text[text.index("\nFILES\n"):]
            for name in names:
                with self.subTest(page=page, path=name):
                    self.assertIn(built[name], files)

    def test_tool_page_covers_every_command(self):
        text = render("orvanescan3config.8", 400).stdout
        for cmd in ["-a name=", "nodename=", "-r FRIENDLY-NAME", "-d ", "-D3", "-p ", "-LI", "-LO",
                    "-s:[LABEL]", "-l:[LABEL]", "-i ", "EXIT STATUS", "EXAMPLES", "FILES"]:
            self.assertIn(cmd, text)
