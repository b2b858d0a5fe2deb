# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The mDNS browse (get_avahi_device_list) against real avahi daemons.

mdns_probe runs one browse in the client namespace and prints the list it
got and how the browse ended. Cases that depend on the daemon's state for
a service type (a second browser open, a frozen or killed daemon) each use
a service type of their own, so that one case's cache never shapes another.
"""
import os
import signal
import subprocess
import unittest

import harness
import mdns_rig

PROBE = os.environ.get("PELORA_MDNS_PROBE") or os.path.join(
    os.environ["PELORA_BUILD_DIR"], "tests", "mdns_probe")

# MdnsBrowseEnd
COMPLETE, SETTLE_EXPIRED, TIME_LIMIT, CLIENT_FAILURE, NOT_STARTED = 1, 2, 3, 4, 6

MAKER = ["mfg=Pelora", "mdl=Pelora ABC-1000 series"]


def parse_probe(out):
    entries, outcome, nolist = [], {}, False
    for line in out.splitlines():
        if line.startswith("ENTRY "):
            entries.append(tuple(line[6:].split("\t")))
        elif line.startswith("OUTCOME "):
            outcome = {k: int(v) for k, v in (f.split("=") for f in line[8:].split())}
        elif line == "NOLIST":
            nolist = True
    return entries, outcome, nolist


class MdnsBrowse(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = mdns_rig.start_or_skip()
        cls.addClassCleanup(cls.rig.stop)

    def probe(self, type=mdns_rig.SERVICE_TYPE):
        r = self.rig.run_client([PROBE, type], timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        entries, outcome, nolist = parse_probe(r.stdout)
        self.assertTrue(outcome, r.stdout + r.stderr)
        return entries, outcome, nolist

    def probe_with(self, type, trigger, action):
        """Runs the probe with its log on standard error, calls `action`
        as soon as the log shows the resolver result for service
        `trigger`, and returns what the probe printed."""
        env = self.rig.client_env(dict(os.environ, zkscan5_debuglog="1"))
        watch = harness.Watch([PROBE, type], env)
        p = self.rig.spawn_client([PROBE, type], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        errors = type_reader(p.stderr)
        log = []
        while True:
            line = mdns_rig.read_line(errors, 60)
            self.assertTrue(line, "probe log ended before %r was resolved: %s" % (
                trigger, "".join(log)))
            log.append(line)
            if "AVAHI_RESOLVER_FOUND:'%s'" % trigger in line:
                break
        action()
        out, rest = p.communicate(timeout=120)
        self.rig.procs.remove(p)
        rest = bytes(errors.__dict__.get("_line_buffer", b"")) + rest
        watch.check(rest)
        entries, outcome, nolist = parse_probe(out.decode())
        self.assertTrue(outcome, out.decode() + rest.decode())
        return entries, outcome, nolist, "".join(log) + rest.decode(errors="replace")

    def probe_racing(self, type, trigger, action, restore, tries=3):
        """probe_with, again (after `restore`) while the browse completed
        before `action` landed: on a loaded machine the probe may reach the
        end of its list between the resolver's result and the signal."""
        for attempt in range(tries):
            result = self.probe_with(type, trigger, action)
            if result[1].get("end") != COMPLETE or attempt == tries - 1:
                return result
            restore()

    def test_maker_services_and_their_txt_items(self):
        long_model = "mdl=Pelora " + "L" * 57   # 64 characters after "mdl="
        fit_model = "mdl=Pelora " + "F" * 56    # 63 characters
        services = [
            ("Scan plain", ["mfg=Pelora", "mdl=Pelora ABC-1000 series"], "192.0.2.10"),
            ("Scan upper", ["MFG=PELORA", "mdl=Pelora ABC-2000"], "192.0.2.11"),
            ("Scan inc", ["mfg=Pelora Inc", "mdl=Pelora ABC-3000"], "192.0.2.12"),
            ("Scan none", [], "192.0.2.13"),
            ("Scan other", ["mfg=Orvane", "mdl=Pelora ABC-1000"], "192.0.2.14"),
            ("Scan last mdl", ["mdl=First", "mfg=Pelora", "mdl=Pelora ABC-4000"], "192.0.2.15"),
            ("Scan key case", ["mfg=Pelora", "MDL=Pelora ABC-5000"], "192.0.2.16"),
            ("Scan long model", ["mfg=Pelora", long_model], "192.0.2.17"),
            ("Scan fit model", ["mfg=Pelora", fit_model], "192.0.2.18"),
            ("Scan huge model", ["mfg=Pelora", "mdl=" + "H" * 240], "192.0.2.19"),
        ]
        procs = self.rig.publish_many([
            dict(name=n, txt=t, host="txt%d.local" % i, address=a, type="_ptxt._tcp")
            for i, (n, t, a) in enumerate(services)])
        self.addCleanup(self.rig.unpublish, procs)
        entries, outcome, _ = self.probe("_ptxt._tcp")
        self.assertEqual(sorted(entries), sorted([
            ("Scan plain", "192.0.2.10", "Pelora ABC-1000 series"),
            ("Scan upper", "192.0.2.11", "Pelora ABC-2000"),
            ("Scan last mdl", "192.0.2.15", "Pelora ABC-4000"),
            ("Scan key case", "192.0.2.16", ""),
            ("Scan fit model", "192.0.2.18", fit_model[4:]),
        ]))
        # IPv4 and IPv6 entries of each service resolve to the one address.
        self.assertEqual(outcome["end"], COMPLETE)
        self.assertEqual(outcome["resolved"], 2 * len(services))

    def test_second_browser_on_the_daemon(self):
        # With another program browsing the type, ALL_FOR_NOW comes before
        # the resolvers answer; every service is listed all the same.
        t = "_pbusy._tcp"
        names = ["Busy %d" % i for i in range(6)]
        procs = self.rig.publish_many([
            dict(name=n, txt=MAKER, host="busy%d.local" % i, address="192.0.2.%d" % (30 + i),
                 type=t) for i, n in enumerate(names)])
        self.addCleanup(self.rig.unpublish, procs)
        browser = self.rig.open_browser(names, type=t)
        self.addCleanup(self.rig.stop_process, browser)
        # The early ALL_FOR_NOW sets in once the other browser's own first
        # batch is complete (about a second after it starts): browse until
        # it has been seen, every browse listing every service.
        early = []
        for _ in range(6):
            entries, outcome, _ = self.probe(t)
            self.assertEqual(sorted(e[0] for e in entries), names)
            self.assertEqual(outcome["end"], COMPLETE)
            self.assertEqual(outcome["pending_freed"], 0)
            early.append(outcome["pending_at_all_for_now"])
            if len([n for n in early if n > 0]) >= 2:
                break
        self.assertGreaterEqual(len([n for n in early if n > 0]), 2, early)

    def test_resolver_that_never_answers(self):
        # A service whose host has no address: its resolver stays pending;
        # the browse ends after the wait that follows ALL_FOR_NOW, keeps
        # the other service and frees the pending resolvers.
        t = "_pnoaddr._tcp"
        procs = self.rig.publish_many([
            dict(name="Has address", txt=MAKER, host="addr.local", address="192.0.2.40", type=t),
            dict(name="No address", txt=MAKER, host="noaddr.local", type=t)])
        self.addCleanup(self.rig.unpublish, procs)
        entries, outcome, _ = self.probe(t)
        self.assertEqual(entries, [("Has address", "192.0.2.40", "Pelora ABC-1000 series")])
        self.assertEqual(outcome["end"], SETTLE_EXPIRED)
        self.assertGreaterEqual(outcome["pending_freed"], 1)

    def test_daemon_frozen_during_the_browse(self):
        t = "_pfrozen._tcp"
        procs = self.rig.publish_many([
            dict(name="Frozen one", txt=MAKER, host="frozen.local", address="192.0.2.50",
                 type=t)])
        self.addCleanup(self.rig.unpublish, procs)
        daemon = self.rig.client.daemon
        thaw = lambda: os.kill(daemon.pid, signal.SIGCONT)
        self.addCleanup(thaw)
        entries, outcome, _, log = self.probe_racing(
            t, "Frozen one", lambda: os.kill(daemon.pid, signal.SIGSTOP), thaw)
        thaw()
        self.assertIn(("Frozen one", "192.0.2.50", "Pelora ABC-1000 series"), entries)
        self.assertEqual(outcome["end"], TIME_LIMIT, log)
        self.assertIn("browse time limit of 5000 ms reached", log)

    def test_daemon_killed_during_the_browse(self):
        t = "_pkilled._tcp"
        procs = self.rig.publish_many([
            dict(name="Killed one", txt=MAKER, host="killed.local", address="192.0.2.60",
                 type=t)])
        self.addCleanup(self.rig.unpublish, procs)
        side = self.rig.client
        self.addCleanup(lambda: side.daemon or side.start_daemon())
        entries, outcome, _, log = self.probe_racing(
            t, "Killed one", lambda: side.stop_daemon(signal.SIGKILL), side.start_daemon)
        self.assertIn(("Killed one", "192.0.2.60", "Pelora ABC-1000 series"), entries)
        self.assertEqual(outcome["end"], CLIENT_FAILURE, log)
        self.assertIn("AVAHI_CLIENT_FAILURE: Daemon connection failed", log)

        # No daemon on the bus at all: no list, and nothing waits.
        r = self.rig.run_client([PROBE, t], env=dict(os.environ, zkscan5_debuglog="1"))
        entries, outcome, nolist = parse_probe(r.stdout)
        self.assertTrue(nolist, r.stdout)
        self.assertEqual(outcome["end"], NOT_STARTED)
        self.assertIn("call avahi_client_new Failed:Daemon not running", r.stderr)
        side.start_daemon()


class type_reader:
    """Lets mdns_rig.read_line read another pipe of a process."""

    def __init__(self, stream):
        self.stdout = stream


if __name__ == "__main__":
    unittest.main()
