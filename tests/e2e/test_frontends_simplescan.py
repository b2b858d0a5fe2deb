"""simple-scan, the GNOME document scanner, under Xvfb: a single page from
the flatbed and "All Pages From Feeder" from the duplex feeder (the scan type
comes from its saved state), started with a click on its Scan button. A screenshot of the window with the
scanned pages stays in the build tree (frontends-artefacts/)."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
import frontends as fe

TOOLS = ["simple-scan", "Xvfb", "xdotool", "xwd", "xwdtopnm", "pnmtopng", "dbus-run-session"]
ARTEFACTS = os.path.join(harness.BUILD, "frontends-artefacts")
TITLE = "Document Scanner"
# The Scan button in simple-scan's header bar (42.x, no window manager).
SCAN_BUTTON = (60, 26)


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS),
                     "simple-scan cannot be driven here: needs " + ", ".join(TOOLS))
class SimpleScan(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fe-simplescan", dir=harness.BUILD)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.groups = []
        self.addCleanup(self.stop_all)
        os.makedirs(ARTEFACTS, exist_ok=True)
        self.rig = fe.Rig(self.tmp, {"sheets": 2})
        self.display = self.start_xvfb()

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
            self.app = self.start(args, env=env, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.quit)
        self.window = self.wait_for_window()

    def quit(self):
        """Stops simple-scan and checks its log and the trace. It ends by
        SIGTERM (no window manager here to take Ctrl+Q), so sane_exit and
        the leak report do not come; the trace's faults still do."""
        self.stop(self.app)
        self.watch.check(self.log_text())

    def start(self, args, **kw):
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.groups.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=30)

    def stop_all(self):
        for p in reversed(self.groups):
            self.stop(p)

    def start_xvfb(self):
        r, w = os.pipe()
        self.start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                   pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        self.assertTrue(number.isdigit(), "Xvfb gave no display")
        return ":" + number

    def x(self, args, timeout=60):
        return subprocess.run(["xdotool"] + args, env=dict(os.environ, DISPLAY=self.display),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)

    def wait_for_window(self):
        for _ in range(600):
            p = self.x(["search", "--onlyvisible", "--name", "^%s$" % TITLE])
            if p.returncode == 0 and p.stdout.split():
                time.sleep(1)  # the window is mapped before it is drawn
                return p.stdout.split()[0]
            time.sleep(0.1)
        self.fail("simple-scan shows no window:\n" + self.log_text()[-3000:])

    def click(self, where):
        self.x(["mousemove", "--window", self.window, str(where[0]), str(where[1]), "click", "1"])
        time.sleep(0.7)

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

    def window_titles(self):
        p = self.x(["search", "--onlyvisible", "--name", "."])
        titles = []
        for wid in p.stdout.split():
            t = self.x(["getwindowname", wid]).stdout.strip()
            if t:
                titles.append(t)
        return titles

    def screenshot(self, name):
        path = os.path.join(ARTEFACTS, name)
        env = dict(os.environ, DISPLAY=self.display)
        with open(path, "wb") as out:
            xwd = subprocess.Popen(["xwd", "-root", "-silent"], env=env, stdout=subprocess.PIPE)
            pnm = subprocess.Popen(["xwdtopnm"], stdin=xwd.stdout, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
            png = subprocess.Popen(["pnmtopng"], stdin=pnm.stdout, stdout=out, stderr=subprocess.DEVNULL)
            xwd.stdout.close()
            pnm.stdout.close()
            png.wait(timeout=60)
            xwd.wait(timeout=60)
            pnm.wait(timeout=60)
        self.assertGreater(os.path.getsize(path), 1000)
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
        # Both sides of every sheet, until the NO_DOCS of the sane_start
        # after the last page.
        self.launch("adf")
        self.click(SCAN_BUTTON)
        text = self.wait_for_log(r"SANE_STATUS_NO_DOCS.*\n(?:.*\n)*?.*sane_cancel \(\)")
        self.assertTrue("type=adf" in text, "no feeder scan")
        self.assertTrue('source="Automatic Document Feeder(left aligned,Duplex)"' in text, "not duplex")
        self.assertEqual(self.pages_read(text), 4)
        self.assertTrue(re.search(r"sane_start \(page=4, pass=0\) -> SANE_STATUS_NO_DOCS", text),
                        "the fifth sane_start did not end the batch with NO_DOCS")
        self.assertNotIn("SANE_STATUS_NO_DOCS, 0)", text)
        time.sleep(2)
        print("screenshot: " + self.screenshot("simple-scan-feeder-batch.png"))
        self.assert_no_error()
        self.assertEqual(len(self.rig.jobs()), 1)

    def assert_no_error(self):
        # No error dialog: the main window is the only one.
        self.assertEqual(set(self.window_titles()) - {TITLE, "simple-scan"}, set())
        self.assertIsNone(re.search(r"(?i)failed to scan|error dialog|show_error", self.log_text()))
        self.assertEqual(self.rig.errors(), [])
