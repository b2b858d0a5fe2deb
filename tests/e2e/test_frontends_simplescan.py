# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""simple-scan, the GNOME document scanner, under Xvfb: a single page from
the flatbed and "All Pages From Feeder" from the duplex feeder (the scan type
comes from its saved state), started with a click on its Scan button. A screenshot of the window with the
scanned pages stays in the build tree (frontends-artefacts/)."""
import os
import re
import subprocess
import time
import unittest

import harness
import frontends as fe

TOOLS = ["simple-scan", "dbus-run-session"] + fe.DESKTOP_TOOLS
TITLE = "Document Scanner"
# The Scan button in simple-scan's header bar (42.x, no window manager).
SCAN_BUTTON = (60, 26)
# An empty place of the window's bottom bar.
PARK = (540, 451)


@unittest.skipIf(fe.missing_tools(TOOLS), "simple-scan cannot be driven here: needs " + ", ".join(TOOLS))
class SimpleScan(unittest.TestCase):
    def setUp(self):
        self.tmp, self.desk = fe.desktop_for(self, "fe-simplescan")
        self.rig = fe.Rig(self.tmp, {"sheets": 2})
        self.display = self.desk.display

    def launch(self, scan_type):
        """Starts simple-scan with the scan type ("single" or "adf") that its
        saved state selects, and waits for its window."""
        home = os.path.join(self.tmp, "home-" + scan_type)
        os.makedirs(os.path.join(home, ".cache", "simple-scan", "autosaves"))
        harness.write_file(os.path.join(home, ".config", "simple-scan", "state"),
                           "[window]\nwidth=600\nheight=470\n[scanner]\nscan-type=%s\n" % scan_type)
        env = self.rig.env({"DISPLAY": self.display, "HOME": home,
                            "XDG_CONFIG_HOME": home + "/.config", "XDG_CACHE_HOME": home + "/.cache",
                            "XDG_DATA_HOME": home + "/.local/share", "GSETTINGS_BACKEND": "memory",
                            "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"})
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.log = os.path.join(self.tmp, "simple-scan-%s.log" % scan_type)
        args = ["dbus-run-session", "--", "simple-scan", "-d", fe.SANE_NAME]
        # Its log holds the backend's standard error: checked when it has
        # ended, as harness.run checks a front end's.
        self.watch = harness.Watch(args, env)
        with open(self.log, "w") as log:
            self.app = self.desk.start(args, env=env, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.quit)
        self.window = self.desk.wait_for_window("^%s$" % TITLE)
        if not self.window:
            self.fail("simple-scan shows no window:\n" + self.log_text()[-3000:])

    def quit(self):
        """Stops simple-scan and checks its log and the trace. It ends by
        SIGTERM (no window manager here to take Ctrl+Q), so sane_exit and
        the leak report do not come; the trace's faults still do."""
        fe.stop_process(self.app)
        self.watch.check(self.log_text())

    def click(self, where):
        self.desk.click(self.window, where)
        # the pointer leaves the button, so that no tooltip covers the pages
        self.desk.x(["mousemove", "--window", self.window] + [str(v) for v in PARK])

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def wait_for_log(self, pattern, after=0, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            text = self.log_text()[after:]
            if re.search(pattern, text):
                return text
            time.sleep(0.2)
        self.fail("simple-scan never logged %r:\n%s" % (pattern, self.log_text()[after:][-3000:]))

    def screenshot(self, name):
        path = os.path.join(fe.ARTEFACTS, name)
        self.assertGreater(self.desk.screenshot(path), 1000)
        return path

    def pages_read(self, text):
        return len(re.findall(r"sane_read \(\d+\) -> \(SANE_STATUS_EOF, 0\)", text))

    def test_single_page_from_the_flatbed(self):
        self.launch("single")
        self.click(SCAN_BUTTON)
        text = self.wait_for_log(r"sane_cancel \(\)")
        self.assertTrue('source="FlatBed"' in text, "no flatbed scan")
        self.assertEqual(self.pages_read(text), 1)
        time.sleep(2)
        self.screenshot("simple-scan-single-page.png")
        self.assert_no_error()
        self.assertEqual(len(self.rig.jobs()), 1)

    def test_all_pages_from_the_feeder(self):
        # Both sides of five sheets at 400 ms a page (the demonstration's
        # device): ten pages, and the sane_start after the last one ends the
        # job with NO_DOCS, so no eleventh page is created (and then dropped
        # as empty).
        sheets = 5
        pages = 2 * sheets
        self.rig = fe.Rig(self.tmp, {"sheets": sheets, "page_ms": 400})
        self.launch("adf")
        self.click(SCAN_BUTTON)
        text = self.wait_for_log(r"sane_start \(page=\d+, pass=0\) -> SANE_STATUS_NO_DOCS\n(?:.*\n)*?.*sane_cancel \(\)")
        self.assertTrue("type=adf" in text, "no feeder scan")
        self.assertTrue('source="Automatic Document Feeder(left aligned,Duplex)"' in text, "not duplex")
        self.assertEqual(self.pages_read(text), pages)
        self.assertIn("sane_start (page=%d, pass=0) -> SANE_STATUS_NO_DOCS" % pages, text)
        self.assertNotIn("SANE_STATUS_NO_DOCS, 0)", text)  # no read ends in NO_DOCS
        # simple-scan logs each page it creates as it lays it out, after
        # the scan: ten of them, and no eleventh after a while.
        created = r"simple-scan\.vala:\d+: Page is \d+ pixels wide"
        end = time.monotonic() + 60
        while len(re.findall(created, self.log_text())) < pages and time.monotonic() < end:
            time.sleep(0.2)
        time.sleep(2)
        self.assertEqual(len(re.findall(created, self.log_text())), pages)
        print("screenshot: " + self.screenshot("simple-scan-feeder-batch.png"))
        self.assert_no_error()
        self.assertEqual(len(self.rig.jobs()), 1)

    def test_stop_mid_batch(self):
        # Five duplex sheets at 400 ms a page: Stop (the Scan button while
        # it scans) after the second page ends the batch there; simple-scan
        # runs the scan on a thread of its own, so the click is taken while
        # sane_start waits for a page.
        self.rig = fe.Rig(self.tmp, {"sheets": 5, "page_ms": 400})
        self.launch("adf")
        self.click(SCAN_BUTTON)
        end = time.monotonic() + 120
        while self.pages_read(self.log_text()) < 2:
            self.assertLess(time.monotonic(), end, "page 2 never came:\n" + self.log_text()[-3000:])
            time.sleep(0.1)
        self.click(SCAN_BUTTON)
        text = self.wait_for_log(r"sane_cancel \(\)")
        time.sleep(2)
        print("screenshot: " + self.screenshot("simple-scan-stop.png"))
        self.assertLess(self.pages_read(text), 10)
        self.assertIn("AbortScanning", open(self.rig.trace).read())
        self.assert_no_error()

    def assert_no_error(self):
        # No error dialog: the main window is the only one.
        self.assertEqual(set(self.desk.window_titles()) - {TITLE, "simple-scan"}, set())
        self.assertIsNone(re.search(r"(?i)failed to scan|error dialog|show_error", self.log_text()))
        self.assertEqual(self.rig.errors(), [])
