# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""A private mDNS network for tests: two network namespaces joined by a
veth pair, each with its own D-Bus system bus and avahi-daemon.

- The "client" side is where the code under test browses: run it with
  `rig.client_cmd(args)` / `rig.run_client(args, env)`, which wrap
  `ip netns exec` and set DBUS_SYSTEM_BUS_ADDRESS to the client bus.
- The "scanners" side is where fake scanners are announced with
  avahi-publish: `rig.publish(name, txt, host=..., address=...)`.

Every process is started by the rig, remembered with its Popen object and
stopped by its PID, newest first; the namespaces are removed at the end.
Names carry the PID and a counter, so parallel test runs never collide;
leftovers of a killed run are removed when the next rig starts.
Addresses come from the documentation ranges and exist only inside the
namespaces.

Usage (one rig per test class):

    class T(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            cls.rig = mdns_rig.start_or_skip()   # raises unittest.SkipTest
            cls.addClassCleanup(cls.rig.stop)
"""
import itertools
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SERVICE_TYPE = "_scanner._tcp"
CLIENT_ADDR4, SCANNERS_ADDR4 = "192.0.2.1", "192.0.2.2"
CLIENT_ADDR6, SCANNERS_ADDR6 = "2001:db8::1", "2001:db8::2"

# Hang guards only; nothing depends on these to pass.
START_TIMEOUT = 30
PUBLISH_TIMEOUT = 30

_counter = itertools.count()

DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus" />
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Peer"/>
  </policy>
  <include>/usr/share/dbus-1/system.d/avahi-dbus.conf</include>
</busconfig>
"""

AVAHI_CONF = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=yes
allow-interfaces={iface}
enable-dbus=yes
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
"""


class RigError(Exception):
    pass


class Side:
    """One namespace with its bus and daemon."""

    def __init__(self, rig, role, ns, iface, addr4, addr6):
        self.rig, self.role, self.ns, self.iface = rig, role, ns, iface
        self.addr4, self.addr6 = addr4, addr6
        self.dir = os.path.join(rig.dir, role)
        self.socket = os.path.join(self.dir, "bus")
        self.bus_address = "unix:path=" + self.socket
        self.run_dir = os.path.join(self.dir, "run")
        self.daemon_log = os.path.join(self.dir, "avahi.log")
        self.bus = None
        self.daemon = None
        os.makedirs(os.path.join(self.run_dir, "avahi-daemon"))
        os.makedirs(os.path.join(self.dir, "services"))
        open(os.path.join(self.dir, "hosts"), "w").close()
        with open(os.path.join(self.dir, "dbus.conf"), "w") as f:
            f.write(DBUS_CONF.format(socket=self.socket))
        with open(os.path.join(self.dir, "avahi.conf"), "w") as f:
            f.write(AVAHI_CONF.format(host="pelora-" + role, iface=iface))

    def env(self, extra=None):
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus_address
        if extra:
            env.update(extra)
        return env

    def cmd(self, args):
        return ["ip", "netns", "exec", self.ns] + list(args)

    def start_bus(self):
        self.bus = self.rig.spawn(
            self.cmd(["dbus-daemon", "--config-file=" + os.path.join(self.dir, "dbus.conf"),
                      "--nofork", "--nopidfile", "--nosyslog", "--print-address=1"]),
            stdout=subprocess.PIPE)
        line = read_line(self.bus, START_TIMEOUT)
        if not line.startswith("unix:"):
            raise RigError("%s bus did not start: %r" % (self.role, line))

    def start_daemon(self):
        """Starts avahi-daemon and waits until it serves the bus."""
        pid_file = os.path.join(self.run_dir, "avahi-daemon", "pid")
        if os.path.exists(pid_file):
            os.unlink(pid_file)
        open(self.daemon_log, "w").close()
        script = ("mount --bind {run} /run && mount --bind {services} /etc/avahi/services && "
                  "mount --bind {hosts} /etc/avahi/hosts && "
                  "exec avahi-daemon -f {conf} --no-drop-root --no-chroot --no-proc-title").format(
                      run=self.run_dir, services=os.path.join(self.dir, "services"),
                      hosts=os.path.join(self.dir, "hosts"),
                      conf=os.path.join(self.dir, "avahi.conf"))
        log = open(self.daemon_log, "a")
        self.daemon = self.rig.spawn(self.cmd(["sh", "-c", script]), env=self.env(),
                                     stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.daemon.poll() is not None:
                raise RigError("%s avahi-daemon exited with %d: %s" % (
                    self.role, self.daemon.returncode, read_file(self.daemon_log)))
            if "Server startup complete" in read_file(self.daemon_log) and self.avahi_on_bus():
                return
            if time.monotonic() > deadline:
                raise RigError("%s avahi-daemon not ready: %s" % (
                    self.role, read_file(self.daemon_log)))
            time.sleep(0.05)

    def avahi_on_bus(self):
        r = subprocess.run(
            ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
             "string:org.freedesktop.Avahi"],
            env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            timeout=START_TIMEOUT)
        return r.returncode == 0 and "boolean true" in r.stdout

    def stop_daemon(self, sig=signal.SIGTERM):
        if self.daemon is not None:
            self.rig.stop_process(self.daemon, sig)
            self.daemon = None


class Rig:
    def __init__(self):
        n = next(_counter)
        # Interface names are limited to 15 characters; namespace names
        # carry the whole PID, so that leftovers of a killed run can be
        # told apart from a live run's (sweep_leftovers).
        tag = "%d%d" % (os.getpid() % 100000, n)
        self.dir = tempfile.mkdtemp(prefix="pmdns-%d-" % os.getpid())
        os.chmod(self.dir, 0o755)
        self.procs = []
        self.namespaces = []
        ns = "pmdns-%%s-%d-%d" % (os.getpid(), n)
        self.client = Side(self, "client", ns % "c", "pvc" + tag, CLIENT_ADDR4, CLIENT_ADDR6)
        self.scanners = Side(self, "scanners", ns % "s", "pvs" + tag,
                             SCANNERS_ADDR4, SCANNERS_ADDR6)
        self.hosts = {}

    # -- processes ---------------------------------------------------------

    def spawn(self, args, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def stop_process(self, p, sig=signal.SIGTERM, timeout=10):
        """Stops one process the rig started, by its PID. The Popen object
        has not reaped it, so the PID still belongs to it."""
        if p.poll() is None:
            try:
                os.kill(p.pid, signal.SIGCONT)
                os.kill(p.pid, sig)
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()
            except ProcessLookupError:
                pass
        for f in (p.stdout, p.stderr):
            if f:
                f.close()
        if p in self.procs:
            self.procs.remove(p)

    # -- set-up and clean-up -----------------------------------------------

    def sh(self, *args):
        r = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=START_TIMEOUT)
        if r.returncode != 0:
            raise RigError("%s: %s" % (" ".join(args), r.stdout.strip()))
        return r.stdout

    def make_network(self):
        c, s = self.client, self.scanners
        for side in (c, s):
            self.sh("ip", "netns", "add", side.ns)
            self.namespaces.append(side.ns)
        self.sh("ip", "link", "add", c.iface, "netns", c.ns, "type", "veth",
                "peer", "name", s.iface, "netns", s.ns)
        for side in (c, s):
            n = ["ip", "netns", "exec", side.ns]
            self.sh(*n, "sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0")
            self.sh(*n, "sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0")
            self.sh(*n, "ip", "link", "set", "lo", "up")
            self.sh(*n, "ip", "addr", "add", side.addr4 + "/24", "dev", side.iface)
            self.sh(*n, "ip", "-6", "addr", "add", side.addr6 + "/64", "dev", side.iface, "nodad")
            self.sh(*n, "ip", "link", "set", side.iface, "up")

    def start(self):
        try:
            self.make_network()
            for side in (self.client, self.scanners):
                side.start_bus()
            for side in (self.client, self.scanners):
                side.start_daemon()
        except Exception:
            self.stop()
            raise
        return self

    def stop(self):
        for p in reversed(list(self.procs)):
            self.stop_process(p)
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        self.namespaces = []
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- announcing scanners -----------------------------------------------

    def add_host(self, host, address):
        """Publishes an address record HOST -> ADDRESS (no reverse record)."""
        if (host, address) in self.hosts:
            return self.hosts[(host, address)]
        p = self._publisher(["-a", "-R", host, address])
        self.hosts[(host, address)] = p
        wait_established([p])
        return p

    def _publisher(self, args):
        return self.spawn(self.scanners.cmd(["avahi-publish"] + args),
                          env=self.scanners.env(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)

    def publish(self, name, txt, host=None, address=None, port=9100, wait=True,
                type=SERVICE_TYPE):
        """Announces a service NAME (of `type`) with the TXT items `txt`
        (a list of "key=value" texts). With `host`, the service points at
        that host, whose address record is published first when `address`
        is given. Returns the publisher (stop it with `unpublish`)."""
        args = ["-s"]
        if host:
            if address:
                self.add_host(host, address)
            args += ["-H", host]
        p = self._publisher(args + [name, type, str(port)] + list(txt))
        if wait:
            wait_established([p])
        return p

    def publish_many(self, services):
        """Publishes several services (dicts of publish's arguments) at once."""
        procs = [self.publish(wait=False, **s) for s in services]
        wait_established(procs)
        return procs

    def unpublish(self, procs):
        for p in procs if isinstance(procs, list) else [procs]:
            self.stop_process(p)

    # -- the client side ---------------------------------------------------

    def client_cmd(self, args):
        return self.client.cmd(args)

    def client_env(self, env=None):
        env = dict(env if env is not None else os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.client.bus_address
        env.setdefault("zkscan5_memchk", "2")
        return env

    def run_client(self, args, env=None, timeout=120):
        """Runs a program on the client side, checked as harness.run does."""
        import harness  # needs the build's test environment
        return harness.run(self.client_cmd(args), env=self.client_env(env), timeout=timeout,
                           text=True, stdin=subprocess.DEVNULL)

    def spawn_client(self, args, env=None, **kw):
        return self.spawn(self.client_cmd(args), env=self.client_env(env), **kw)

    def open_browser(self, expect=(), type=SERVICE_TYPE):
        """Starts `avahi-browse -r -p TYPE` on the client side (a second
        program browsing the same type on the daemon) and waits until it
        has resolved every service name in `expect`."""
        p = self.spawn_client(["avahi-browse", "-r", "-p", type],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        missing = set(expect)
        deadline = time.monotonic() + PUBLISH_TIMEOUT
        while missing:
            line = read_line(p, deadline - time.monotonic())
            if not line:
                raise RigError("avahi-browse ended or timed out; still missing %s" % missing)
            fields = line.split(";")
            if fields[0] == "=" and len(fields) > 3:
                missing.discard(unescape(fields[3]))
        return p


def read_file(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def read_line(p, timeout):
    """One line (text) from the stdout pipe of the rig's process `p`, or ""
    at its end or after `timeout` seconds. Reads the pipe unbuffered, so
    lines that arrive together are all seen."""
    buf = p.__dict__.setdefault("_line_buffer", bytearray())
    deadline = time.monotonic() + max(timeout, 0)
    fd = p.stdout.fileno()
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0:
            return ""
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            return ""
        chunk = os.read(fd, 65536)
        if not chunk:
            if not buf:
                return ""
            buf.extend(b"\n")
        buf.extend(chunk)
    n = buf.index(b"\n") + 1
    line = bytes(buf[:n]).decode(errors="replace")
    del buf[:n]
    return line


def unescape(text):
    """avahi-browse -p writes some characters as \\DDD (decimal)."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and text[i + 1:i + 4].isdigit() and len(text[i + 1:i + 4]) == 3:
            out.append(chr(int(text[i + 1:i + 4])))
            i += 4
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def wait_established(procs):
    """Waits until every avahi-publish reports its record established."""
    deadline = time.monotonic() + PUBLISH_TIMEOUT
    for p in procs:
        seen = []
        while True:
            line = read_line(p, deadline - time.monotonic())
            if not line:
                raise RigError("avahi-publish %s: not established: %s" % (p.args, "".join(seen)))
            seen.append(line)
            if "Established under name" in line:
                break
            if "collision" in line.lower() or "Failed" in line:
                raise RigError("avahi-publish %s: %s" % (p.args, line.strip()))


def why_no_rig():
    """The reason namespaces and daemons cannot be used here, or None."""
    if os.geteuid() != 0:
        return "mDNS rig needs root (network namespaces, bind mounts)"
    for prog in ("ip", "dbus-daemon", "dbus-send", "avahi-daemon", "avahi-publish",
                 "avahi-browse"):
        if shutil.which(prog) is None and not os.path.exists("/usr/sbin/" + prog):
            return "mDNS rig needs %s" % prog
    if not os.path.exists("/usr/share/dbus-1/system.d/avahi-dbus.conf"):
        return "mDNS rig needs /usr/share/dbus-1/system.d/avahi-dbus.conf"
    probe = "pmdns-p-%d-%d" % (os.getpid(), next(_counter))
    r = subprocess.run(["ip", "netns", "add", probe], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        return "cannot create a network namespace: " + r.stdout.strip()
    subprocess.run(["ip", "netns", "del", probe])
    return None


def sweep_leftovers():
    """Removes the namespaces and directories of rigs whose test process
    is gone (a run killed by a timeout cannot clean up after itself)."""
    def dead(pid):
        return not os.path.exists("/proc/%s" % pid)
    r = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        parts = name.split("-")
        if len(parts) == 4 and parts[0] == "pmdns" and parts[2].isdigit() and dead(parts[2]):
            subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    tmp = tempfile.gettempdir()
    for entry in os.listdir(tmp):
        parts = entry.split("-")
        if len(parts) == 3 and parts[0] == "pmdns" and parts[1].isdigit() and dead(parts[1]):
            shutil.rmtree(os.path.join(tmp, entry), ignore_errors=True)


def start_or_skip():
    """A started rig, or unittest.SkipTest with the reason it cannot run."""
    reason = why_no_rig()
    if reason:
        raise unittest.SkipTest(reason)
    sweep_leftovers()
    return Rig().start()


def start_for_class(test_class, services, host):
    """Starts the rig for a test class (stopped at the class's clean-up) and
    publishes `services`, tuples (name, TXT items, address), on the hosts
    HOST0.local, HOST1.local, ..."""
    rig = start_or_skip()
    test_class.addClassCleanup(rig.stop)
    rig.publish_many([
        dict(name=n, txt=t, host="%s%d.local" % (host, i), address=a)
        for i, (n, t, a) in enumerate(services)])
    return rig


def list_devices(rig, extra_env=None, timeout=120):
    """Runs `scanimage -f` with the test harness's SANE environment in the
    client namespace; returns (devices, completed process), each device a
    tuple (name, vendor, model, type)."""
    import harness  # needs the build's test environment
    r = rig.run_client(["scanimage", "-f", "%d\t%v\t%m\t%t%n"],
                       env=harness.sane_env(extra_env), timeout=timeout)
    devices = [tuple(l.split("\t")) for l in r.stdout.splitlines() if l.count("\t") == 3]
    return devices, r
