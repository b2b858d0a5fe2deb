# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""XSane under Xvfb: a duplex batch from the document feeder in save mode,
started from the command line (--save --no-mode-selection --force-filename
--print-filenames and the device name) and with a click on its Scan button.
Its preferences and device settings come from files in a home of its own:
the page count (10, more than the feeder holds), the source and a small
area. The batch must end without an error dialog, with one file per page;
a screenshot of the screen at the end stays in the build tree
(frontends-artefacts/)."""
import os
import re
import subprocess
import time
import unittest

import harness
import frontends as fe

TOOLS = ["xsane"] + fe.DESKTOP_TOOLS
# Window names: xsane titles its windows with the device's model name.
MAIN = "^xsane [0-9.]+ %s:%s$" % (fe.FRIENDLY, fe.DEVICE)
# "Information" is xsane's notice at the end of a feeder batch ("Scanned
# pages: N"), shown for SANE's own test backend as well.
OWN_WINDOWS = re.compile(r"^(xsane( [0-9.]+ .*)?|(Histogram|Standard options|Advanced options|Preview) .*"
                         r"|Information)$")
# The Scan button of the main window placed at (1, 50), 451 pixels wide
# (the device settings below), in window coordinates.
SCAN_BUTTON = (356, 349)
# Its Cancel button, below the Scan button, sensitive while xsane scans.
CANCEL_BUTTON = (356, 383)
PAGE_COUNT = 10


def quoted(text):
    return '"%s"' % text


def preferences(tmp_dir, out_dir):
    """xsane.rc: temporary files and the working folder below the build
    tree, and the number of pages a feeder scan asks for."""
    return "\n".join([quoted("xsane-version"), quoted("0.999"),
                      quoted("tmp-path"), quoted(tmp_dir + "/"),
                      quoted("working-directory"), quoted(out_dir),
                      quoted("adf-pages-max"), str(PAGE_COUNT), ""])


def device_settings(source):
    """The .drc file xsane reads for the device at start: option values and
    the window places (no preview window)."""
    pairs = [("source", quoted(source)), ("mode", quoted("24bit Color[Fast]")), ("resolution", "100"),
             ("tl-x", "0"), ("tl-y", "0"), ("br-x", str(60 << 16)), ("br-y", str(40 << 16)),
             ("xsane-main-window-x-position", "1"), ("xsane-main-window-y-position", "50"),
             ("xsane-main-window-width", "451"), ("xsane-main-window-height", "408"),
             ("xsane-show-preview", "0")]
    lines = [quoted("XSANE_DEVICE_RC"), quoted("Pelora:" + fe.FRIENDLY),
             quoted("xsane-version"), quoted("0.999")]
    for name, value in pairs:
        lines += [quoted(name), value]
    return "\n".join(lines) + "\n"


@unittest.skipIf(fe.missing_tools(TOOLS), "xsane cannot be driven here: needs " + ", ".join(TOOLS))
class XSane(unittest.TestCase):
    def setUp(self):
        self.tmp, self.desk = fe.desktop_for(self, "fe-xsane")

    def launch(self, rig, source):
        home = os.path.join(self.tmp, "home")
        self.out = os.path.join(self.tmp, "out")
        scratch = os.path.join(self.tmp, "xsane-tmp")
        for d in (self.out, scratch):
            os.makedirs(d)
        conf = os.path.join(home, ".sane", "xsane")
        harness.write_file(os.path.join(conf, "xsane.rc"), preferences(scratch, self.out))
        harness.write_file(os.path.join(conf, "Pelora:%s.drc" % fe.FRIENDLY), device_settings(source))
        # The backend's log on standard error shows where the batch is.
        env = rig.env({"DISPLAY": self.desk.display, "HOME": home, "TMPDIR": scratch,
                       "zkscan5_debuglog": "1", "NO_AT_BRIDGE": "1"})
        args = ["xsane", "--save", "--no-mode-selection", "--print-filenames",
                "--force-filename", os.path.join(self.out, "page-0001.pnm"), fe.SANE_NAME]
        self.log = os.path.join(self.tmp, "xsane.log")
        self.watch = harness.Watch(args, env)
        with open(self.log, "w") as log:
            self.app = self.desk.start(args, env=env, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.quit)
        if os.geteuid() == 0:
            # As root xsane first asks whether to go on; its default button does.
            warning = self.desk.wait_for_window("^Warning$")
            self.assertIsNotNone(warning, "no root warning:\n" + self.log_text()[-3000:])
            self.desk.x(["key", "--window", warning, "Return"])
        self.window = self.desk.wait_for_window(MAIN)
        self.assertIsNotNone(self.window, "xsane shows no main window:\n" + self.log_text()[-3000:])

    def quit(self):
        """Stops xsane (SIGTERM: no window manager here to take its menu's
        Quit) and checks its log and the trace."""
        fe.stop_process(self.app)
        self.watch.check(self.log_text())

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def wait_for_batch_end(self, timeout=120):
        """Waits until the batch has ended: an error dialog is shown, or the
        backend has logged the sane_cancel that ends the job after the last
        sane_start. Returns the error dialog's window or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            dialog = self.desk.find_window("^Error$")
            if dialog:
                time.sleep(1)
                return dialog
            text = self.log_text()
            last_start = text.rfind("<<< sane_start start >>>")
            if last_start >= 0 and "sane_cancel end" in text[last_start:]:
                time.sleep(2)  # a dialog would follow at once
                return self.desk.find_window("^Error$")
            time.sleep(0.2)
        self.fail("the batch did not end within %d s:\n%s" % (timeout, self.log_text()[-3000:]))

    def files(self):
        names = sorted(n for n in os.listdir(self.out) if n.endswith(".pnm"))
        return [os.path.join(self.out, n) for n in names]

    def test_duplex_feeder_batch_ends_without_error_dialog(self):
        rig = fe.Rig(self.tmp, {"sheets": 3})
        self.launch(rig, fe.DUPLEX)
        self.desk.click(self.window, SCAN_BUTTON)
        dialog = self.wait_for_batch_end()
        shot = os.path.join(fe.ARTEFACTS, "xsane-feeder-batch.png")
        self.assertGreater(self.desk.screenshot(shot), 1000)
        print("screenshot: " + shot)
        self.assertIsNone(dialog, "xsane shows an error dialog (see %s)" % shot)
        self.assertEqual([t for t in self.desk.window_titles() if not OWN_WINDOWS.match(t)], [])
        log = self.log_text()
        self.assertNotIn("Error during read", log)
        # six pages started, and the seventh sane_start ended the job
        self.assertEqual(re.findall(r"<<< sane_start End (\d+) >>>", log), ["0"] * 6 + ["7"])
        # three sheets, both sides: six files, one per page, as delivered
        files = self.files()
        self.assertEqual([os.path.basename(f) for f in files],
                         ["page-%04d.pnm" % n for n in range(1, 7)])
        printed = re.findall(r"^XSANE_IMAGE_FILENAME: (.*)$", log, re.M)
        self.assertEqual(printed, files)
        for n, f in enumerate(files, 1):
            with open(f, "rb") as fh:
                got = fe.pnm_pixels(fh.read())
            want = fe.pnm_pixels(rig.expected(n))
            self.assertEqual(got[:4], want[:4], "page %d" % n)
            self.assertTrue(got[4] == want[4], "page %d: pixels differ" % n)
        self.assertEqual(len(rig.jobs()), 1)
        self.assertEqual(rig.errors(), [])

    def batch_ends_with_no_docs(self, shot_name, profile, pages):
        """NO_DOCS comes from sane_start (at page 1, or at a later page of a
        slow device), which xsane takes as the end of its batch; at page 1
        xsane says so in its own dialog ("Failed to start scanner: Document
        feeder out of documents"), never "Error during read"."""
        rig = fe.Rig(self.tmp, profile)
        self.launch(rig, fe.FEEDER)
        self.desk.click(self.window, SCAN_BUTTON)
        dialog = self.wait_for_batch_end()
        shot = os.path.join(fe.ARTEFACTS, shot_name)
        self.assertGreater(self.desk.screenshot(shot), 1000)
        print("screenshot: " + shot)
        if pages:
            self.assertIsNone(dialog, "xsane shows an error dialog (see %s)" % shot)
        log = self.log_text()
        self.assertNotIn("Error during read", log)
        self.assertEqual(re.findall(r"<<< sane_start End (\d+) >>>", log), ["0"] * pages + ["7"])
        self.assertEqual(len(self.files()), pages)
        self.assertEqual(rig.errors(), [])

    def test_empty_feeder_ends_the_batch_at_its_start(self):
        self.batch_ends_with_no_docs("xsane-empty-feeder.png", {"sheets": 0, "page_ms": 400}, 0)

    def test_no_document_at_page_4_ends_the_batch_without_error_dialog(self):
        self.batch_ends_with_no_docs("xsane-no-document-page4.png",
                                     {"sheets": 5, "page_ms": 400, "page_results": "4:0x10000090"}, 3)

    def test_cancel_click_stops_a_feeder_batch(self):
        # Ten sheets at a second a page: the Cancel button is sensitive
        # while xsane scans, and xsane handles a click between the
        # backend's reads. While sane_start waits for a page xsane handles
        # no event, and may lose a click made then (as with any backend
        # whose sane_start takes a page's time): a user clicks again, so
        # the test does; the batch stops well before its end.
        rig = fe.Rig(self.tmp, {"sheets": PAGE_COUNT, "page_ms": 1000})
        self.launch(rig, fe.FEEDER)
        self.desk.click(self.window, SCAN_BUTTON)
        end = time.monotonic() + 60
        while len(re.findall(r"<<< sane_start End 0 >>>", self.log_text())) < 2:
            self.assertLess(time.monotonic(), end, "page 2 did not start:\n" + self.log_text()[-3000:])
            time.sleep(0.1)
        clicks = 0
        cancels = self.log_text().count("sane_cancel end")
        while self.log_text().count("sane_cancel end") == cancels:
            self.assertLess(clicks, 12, "no click stopped the batch:\n" + self.log_text()[-3000:])
            self.desk.click(self.window, CANCEL_BUTTON)
            clicks += 1
            until = time.monotonic() + 1.5
            while self.log_text().count("sane_cancel end") == cancels and time.monotonic() < until:
                time.sleep(0.1)
        print("cancel clicks: %d" % clicks)
        dialog = self.wait_for_batch_end()
        time.sleep(1)
        shot = os.path.join(fe.ARTEFACTS, "xsane-cancel-click.png")
        self.assertGreater(self.desk.screenshot(shot), 1000)
        print("screenshot: " + shot)
        log = self.log_text()
        self.assertIn("sane_cancel end", log)
        # the batch stopped: fewer files than sheets, and the scanner was
        # told to stop
        self.assertLess(len(self.files()), PAGE_COUNT, self.files())
        self.assertEqual(len(rig.jobs()), 1)
        self.assertIn("AbortScanning", open(rig.trace).read())
        self.assertEqual(rig.errors(), [])
        if dialog:
            self.desk.x(["key", "--window", dialog, "Return"])


if __name__ == "__main__":
    unittest.main()
