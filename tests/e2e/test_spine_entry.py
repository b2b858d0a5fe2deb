# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The backend's entry points, export table and scan-core binding, as a
front end sees them: the built backend loaded by a ctypes front end in a
child process, and by scanimage through the SANE dll meta-backend."""
import json
import os
import re
import subprocess
import sys
import unittest

import harness

FRONT = os.path.join(harness.RIGS, "spine_front.py")

SANE_NAMES = ["init", "exit", "get_devices", "open", "close", "get_option_descriptor",
              "control_option", "get_parameters", "start", "read", "cancel",
              "set_io_mode", "get_select_fd"]
QX_NAMES = ["Initialize", "UnInitialize", "EnumerateDevice", "ReleaseDeviceList",
            "SelectDevice", "GetSelectedDevInfo", "CheckConnection",
            "QueryDeviceCapabilities", "GetIccProfile", "GetPushScanParameter",
            "IsAdfInserted", "StartScanning", "ReadImageData", "AbortScanning",
            "FreeImageData", "GetScanStatus", "GetCurrentReceivedLines",
            "GetScanBitmapImageInfo"]
SANEI_NAMES = ["sanei_debug_msg", "sanei_init_debug", "sanei_config_open",
               "sanei_config_read", "sanei_config_skip_whitespace",
               "sanei_config_get_string", "sanei_constrain_value",
               "sanei_debug_pelora1", "sanei_debug_sanei_config",
               "sanei_debug_sanei_debug"]
EXPORTS = sorted(["sane_" + n for n in SANE_NAMES] + ["sane_pelora1_" + n for n in SANE_NAMES]
                 + ["sane_strstatus", "debug_margin"]
                 + ["qxsdkwrapper_" + n for n in QX_NAMES] + SANEI_NAMES)

STATUS_TEXTS = ["Success", "Operation not supported", "Operation was cancelled",
                "Device busy", "Invalid argument", "End of file reached",
                "Document feeder jammed", "Document feeder out of documents",
                "Scanner cover is open", "Error during device I/O", "Out of memory",
                "Access to resource has been denied", "Unknown SANE status code 12"]

GOOD, UNSUPPORTED, INVAL = 0, 1, 4


def front(scenario, extra_env=None, without_scancore=False):
    """Runs one scenario of the ctypes front end; (result, stderr text)."""
    env = without(harness.sane_env(extra_env))
    if without_scancore:
        env["LD_LIBRARY_PATH"] = harness.BACKEND_DIR
    p = harness.run([sys.executable, FRONT, scenario], env=env, timeout=120, text=True)
    if p.returncode != 0:
        raise AssertionError("front end failed (%d):\n%s" % (p.returncode, p.stderr))
    return json.loads(p.stdout.strip().splitlines()[-1]), p.stderr


def clean_env():
    """No log switch or debug level from the caller (the allocator check
    stays at the harness's level)."""
    return {"zkscan5_debuglog": None, "SANE_DEBUG_PELORA1": None}


def without(env):
    """The environment less the variables set to None."""
    return {k: v for k, v in env.items() if v is not None}


class EntryPoints(unittest.TestCase):
    def setUp(self):
        harness.reset_root()

    def test_answers_that_need_no_device(self):
        r, _ = front("basics", clean_env())
        self.assertEqual(r["version"], 0x1000001)
        self.assertEqual(r["strstatus"], STATUS_TEXTS)
        self.assertEqual(r["strstatus_neg"], "Unknown SANE status code -1")
        self.assertEqual(r["io_mode"], [UNSUPPORTED, GOOD])
        self.assertEqual(r["select_fd"], [UNSUPPORTED, -77])  # descriptor not written
        self.assertEqual(r["control_17"], [INVAL, 0])           # info cleared first
        self.assertEqual(r["control_neg"], [INVAL, 0])
        self.assertIsNone(r["descriptor_null_handle"])
        for key in ("get_devices_null", "open_null_name", "open_null_handle",
                    "open_unknown", "read_null_length", "start_null", "params_null"):
            self.assertEqual(r[key], INVAL, key)
        self.assertEqual(r["read_null_handle"], [INVAL, 0])
        self.assertTrue(r["handle_untouched"])
        self.assertEqual(r["devices"], [GOOD, []])

    def test_open_failure_leaves_nothing_allocated(self):
        harness.write_settings({"MEMCHK": "2"})
        r, err = front("cycles", clean_env())
        self.assertEqual(len(r), 4)
        for init, status, count, opened in r:
            self.assertEqual((init, status, count, opened), (GOOD, GOOD, 0, INVAL))
        self.assertNotIn("memory leak", err.lower())

    def test_log_lines_of_the_entry_points(self):
        harness.write_settings({"LOG": "1"})
        _, err = front("cycles", dict(clean_env(), SPINE_CYCLES="1"))
        lines = [l for l in err.splitlines() if l.startswith("pelora1(")]
        texts = [re.sub(r"^pelora1\(\d+\):", "", l) for l in lines]
        self.assertEqual(texts[:2], ["<<< sane_init start >>> ", "<<< sane_init end >>> "])
        self.assertIn("<<< sane_get_devices start >>> ", texts)
        self.assertIn("<<< sane_get_devices end >>> ", texts)
        self.assertIn("<<< sane_open start", texts)
        self.assertNotIn("<<< sane_open end : status = 0", texts)  # only on success
        self.assertEqual(texts[-2:], ["<<< sane_exit start >>> ", "<<< sane_exit end >>> "])
        self.assertTrue(any(l.startswith("DETECT ERROR @pelora1(") for l in err.splitlines()))

    def test_missing_scancore_library(self):
        if system_scancore():
            self.skipTest("a scan-core library is installed on this machine")
        code, err = front("init", clean_env(), without_scancore=True)
        self.assertEqual(code, INVAL)
        self.assertIn("libQxScanCoreApi.so.3: cannot open shared object file: "
                      "No such file or directory\n", err)


# Stand-ins for the binding's failure and success paths. The object's
# table: Initialize (position 2) gives INIT_RESULT, UnInitialize (3) says so
# on standard error.
FAKE_SCANCORE = r"""
#include <stdint.h>
#include <stdio.h>
static uint32_t initialize(void* self, void* value, uint8_t flag) {
  (void)self; (void)value; (void)flag; return INIT_RESULT; }
static uint32_t uninitialize(void* self) { (void)self; fprintf(stderr, "fake: UnInitialize\n"); return 0; }
static void* table[26] = {0, 0, (void*)initialize, (void*)uninitialize};
static void* object[1] = {table};
void* CREATE(void) { return OBJECT; }
"""


def system_scancore():
    """True when the loader would find a scan-core library of the machine."""
    out = subprocess.run(["ldconfig", "-p"], stdout=subprocess.PIPE, text=True).stdout
    paths = re.findall(r"libQxScanCoreApi\.so\.3 .*=> (\S+)", out)
    return any(os.path.exists(p) for p in paths)


class ScancoreBinding(unittest.TestCase):
    """sane_init against libraries named libQxScanCoreApi.so.3 that the
    loader finds first (LD_LIBRARY_PATH)."""

    def setUp(self):
        harness.reset_root()
        self.dir = os.path.join(harness.ROOT, "fake-scancore")
        os.makedirs(self.dir)
        self.lib = os.path.join(self.dir, "libQxScanCoreApi.so.3")

    def build(self, create="CreateInstance", obj="object", init_result=0):
        src = os.path.join(self.dir, "fake.c")
        harness.write_file(src, FAKE_SCANCORE)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", self.lib, src,
                        "-DCREATE=" + create, "-DOBJECT=" + obj,
                        "-DINIT_RESULT=%d" % init_result], check=True)

    def init_with_fake(self):
        env = without(harness.sane_env(clean_env()))
        env["LD_LIBRARY_PATH"] = harness.BACKEND_DIR + ":" + self.dir
        p = harness.run([sys.executable, FRONT, "init"], env=env, timeout=120, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout.strip().splitlines()[-1]), p.stderr

    def test_unloadable_file(self):
        harness.write_file(self.lib, "not a library\n")
        code, err = self.init_with_fake()
        self.assertEqual(code, INVAL)
        self.assertIn(self.lib + ": ", err)  # the loader's own text
        self.assertTrue(err.endswith("\n"))

    def test_library_without_factory(self):
        self.build(create="SomethingElse")
        code, err = self.init_with_fake()
        self.assertEqual(code, INVAL)
        self.assertIn("undefined symbol: CreateInstance\n", err)

    def test_factory_without_object(self):
        self.build(obj="0")
        code, err = self.init_with_fake()
        self.assertEqual(code, INVAL)
        self.assertIn("pelora1: cannot load the scan-core library libQxScanCoreApi.so.3: it gives no scan-core object\n", err)

    def test_initialize_refused(self):
        self.build(init_result=5)
        code, err = self.init_with_fake()
        self.assertEqual(code, INVAL)

    def test_initialize_accepted_and_released_at_exit(self):
        self.build(init_result=0)
        code, err = self.init_with_fake()
        self.assertEqual(code, GOOD)
        self.assertEqual(err.count("fake: UnInitialize\n"), 1)


def add_network_scanner():
    """One network scanner of the simulated kind in the device list."""
    harness.write_plain_model_file(
        "desk.ini", ['0x1240,306,1,"ABC-1000",4,8,Desk,ADF,Duplex+Network'])
    harness.write_file(harness.NETDEV, 'DEVICE=desk1 , "ABC-1000" , 0xf0a5:0x1240 , '
                                       'IP-ADDRESS=127.0.0.1 \n')


class OpenHandles(unittest.TestCase):
    """A handle left open with its scan job running: the page reader thread
    is stalled after page 1, so the job can end only through the backend."""

    def setUp(self):
        harness.reset_root()
        add_network_scanner()
        harness.write_settings({"LOG": "1", "MEMCHK": "2"})
        self.profile = os.path.join(harness.ROOT, "stall.profile")
        self.trace = os.path.join(harness.ROOT, "stall.trace")
        harness.write_profile(self.profile, {"stall": "2", "sheets": "3"})

    def leave(self, how):
        env = dict(clean_env(), QXSIM_PROFILE=self.profile, QXSIM_TRACE=self.trace,
                   SPINE_LEAVE=how)
        r, err = front("leave_open", env)
        self.assertEqual((r["init"], r["open"], r["start"], r["read"]), (GOOD,) * 4, err)
        # The reader runs, and is gone afterwards (a sanitizer may have
        # started a thread of its own alongside it).
        self.assertGreater(r["threads_scanning"], r["threads_before"])
        self.assertEqual(r["threads_after"], r["threads_scanning"] - 1)
        self.assertNotIn("memory leak", err.lower())
        with open(self.trace) as f:
            trace = f.read()
        self.assertNotRegex(trace, r"(?m)^ERROR")
        ops = [l.split()[0] for l in trace.splitlines() if l.strip()]
        self.assertIn("FreeImageData", ops)
        self.assertLess(len(ops) - 1 - ops[::-1].index("FreeImageData"), ops.index("UnInitialize"))
        texts = [re.sub(r"^pelora1\(\d+\):", "", l) for l in err.splitlines()
                 if l.startswith("pelora1(")]
        return r, texts

    def test_exit_closes_a_handle_left_open(self):
        r, texts = self.leave("exit")
        i = texts.index("<<< sane_exit start >>> ")
        self.assertEqual(texts[i + 1:i + 3], ["<<< sane_close start >>> ", "sane_read  x 1 SUCCESS"])
        self.assertIn("sane_cancel end", texts[i:])
        self.assertLess(texts.index("<<< sane_close end >>> "), texts.index("<<< sane_exit end >>> "))

    def test_close_ends_the_running_job(self):
        r, texts = self.leave("close")
        self.assertEqual(r["threads_after_close"], r["threads_scanning"] - 1)
        i = texts.index("<<< sane_close start >>> ")
        self.assertIn("sane_cancel start", texts[i:texts.index("<<< sane_close end >>> ")])


class ReadCounting(unittest.TestCase):
    """The log lines of start, read and cancel around a real page."""

    def setUp(self):
        harness.reset_root()
        add_network_scanner()
        harness.write_settings({"LOG": "1"})

    def run_reads(self, reads):
        r, err = front("reads", dict(clean_env(), SPINE_READS=str(reads)))
        self.assertEqual((r["init"], r["open"], r["params"], r["start"]), (GOOD,) * 4, err)
        texts = [re.sub(r"^pelora1\(\d+\):", "", l) for l in err.splitlines()
                 if l.startswith("pelora1(")]
        self.assertIn("<<< my_sane_get_parameters end (0)(bytes_per_line=%d, lines=%d) >>> "
                      % (r["bytes_per_line"], r["lines"]), texts)
        self.assertIn("<<< sane_start End 0 >>> ", texts)
        return r, texts[texts.index("<<< sane_start End 0 >>> ") + 1:]

    def test_reads_to_the_end_of_the_page(self):
        r, texts = self.run_reads(-1)
        self.assertEqual(r["last_status"], 5)  # EOF
        self.assertGreater(r["good_reads"], 1)
        # sane_cancel only requests the cancel; the next entry point of the
        # handle (here sane_close) does its work and writes its lines
        self.assertEqual(texts[:6], ["sane_read(1)  x %d " % r["good_reads"],
                                     "<<< sane_read  >>>  return 5", "<<< sane_close start >>> ",
                                     "sane_read  x 0 SUCCESS", "sane_cancel start",
                                     "sane_cancel end"])

    def test_cancel_in_the_middle_of_a_page(self):
        r, texts = self.run_reads(3)
        self.assertEqual(r["good_reads"], 3)
        self.assertEqual(texts[:5], ["<<< sane_close start >>> ", "sane_read  x 3 SUCCESS",
                                     "sane_read(2)  x 3 ", "sane_cancel start", "sane_cancel end"])


class ExportTable(unittest.TestCase):
    def test_exports_exactly_the_interface(self):
        out = subprocess.run(["nm", "-D", "--defined-only", harness.BACKEND],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        names = sorted(l.split()[-1] for l in out.splitlines() if l.strip())
        self.assertEqual(names, EXPORTS)

    def test_binds_its_own_symbols(self):
        out = subprocess.run(["readelf", "-d", harness.BACKEND],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        self.assertRegex(out, r"\(FLAGS\)\s+SYMBOLIC")
        self.assertRegex(out, r"\(SONAME\)\s+Library soname: \[libsane-pelora1\.so\.1\]")


class ThroughTheDll(unittest.TestCase):
    def setUp(self):
        harness.reset_root()

    def test_scanimage_lists_through_the_dll(self):
        env = dict(clean_env(), SANE_DEBUG_DLL="4", zkscan5_debuglog="1",
                   SANE_DEBUG_PELORA1="2")
        p = harness.run(["scanimage", "-L"], env=without(harness.sane_env(env)))
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, 0, err)
        self.assertRegex(err, r"\[dll\] load: dlopen\(\)ing `[^']*/libsane-pelora1\.so\.1'")
        self.assertIn("init: initializing backend `pelora1'", err)
        # The backend's own log and debug channel, in their own form: the
        # dll's copies of the sanei routines (which stamp the time) are not
        # the ones called.
        lines = err.splitlines()
        self.assertIn("[sanei_debug] Setting debug level of pelora1 to 2.", lines)
        self.assertIn("[pelora1]  version: 1000001", lines)
        self.assertTrue(any(re.fullmatch(r"pelora1\(\d+\):<<< sane_init start >>> ", l)
                            for l in lines), err)
        self.assertRegex(err, r"(?m)^ bugchk\(\d+\):compiled at ")
        for text in ("<<< sane_get_devices start >>> ", "<<< sane_exit end >>> "):
            self.assertTrue(any(re.fullmatch(r"pelora1\(\d+\):" + re.escape(text), l)
                                for l in lines), text)
        self.assertIn(b"No scanners were identified", p.stdout + p.stderr)
        self.assertNotRegex(err, r"Segmentation|Sanitizer|runtime error")


if __name__ == "__main__":
    unittest.main()
