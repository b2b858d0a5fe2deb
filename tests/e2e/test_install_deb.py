"""The Debian packages, installed on this machine: the dll meta-backend
loads the backend through the system's configuration alone, scanimage finds
and scans the simulated scanner, and purging leaves nothing behind.

Needs root (dpkg); the packages are removed again whatever happens."""
import fcntl
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
import packaging_support as ps

PACKAGES = ["libsane-pelora1", "pelora-scancore-sim"]
# A model of the shipped catalogue; the stand-in answers for any address.
SIM_MODEL = "NX-4000"
SIM_NAME = "net1;dev0"
# Where the packages put files (compared before and after).
WATCHED = ["/etc", "/opt", "/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/lib/udev",
           "/usr/local", "/usr/share/man", "/usr/share/doc", "/var/lib/dpkg/info"]


def clean_env():
    """The environment of a user's shell: no SANE or loader variables."""
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("SANE_") or k.startswith("LD_") or k.startswith("QXSIM_")
                   or k.startswith("zkscan5_") or k.startswith("ASAN_") or k.startswith("PELORA_"))}
    env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"
    return env


# Several build trees of this project may run their suites on one machine at
# the same time; only one of them may have the packages installed.
MACHINE_LOCK = "/run/lock/pelora-package-test.lock"


def dpkg(args, timeout=600):
    """Runs dpkg, waiting while another dpkg or apt holds its lock."""
    end = time.monotonic() + timeout
    while True:
        p = subprocess.run(["dpkg"] + args, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode == 0 or "lock" not in p.stdout or time.monotonic() > end:
            break
        time.sleep(3)
    if p.returncode != 0:
        raise AssertionError("dpkg %s failed (%d):\n%s" % (" ".join(args), p.returncode, p.stdout[-4000:]))
    return p


def installed(pkg):
    p = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return "installed" in p.stdout


@unittest.skipUnless(os.geteuid() == 0, "installing the packages needs root (dpkg -i); not root, skipped")
@unittest.skipUnless(shutil.which("dpkg") and shutil.which("cpack"), "dpkg or cpack missing")
@unittest.skipUnless(ps.tree_ready(), "the build tree with the real paths was not built (test packaging_tree)")
class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lock = open(MACHINE_LOCK, "w")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)
        try:
            cls.prepare()
        except BaseException:
            cls.release()
            raise

    @classmethod
    def release(cls):
        fcntl.flock(cls.lock, fcntl.LOCK_UN)
        cls.lock.close()

    @classmethod
    def prepare(cls):
        for pkg in PACKAGES:
            if installed(pkg):
                raise unittest.SkipTest("%s is installed on this machine already; not touching it" % pkg)
        for p in (ps.NETDEV, ps.TOOL_DIR, ps.MODEL_DIR, ps.SETTINGS, ps.DLL_D_ENTRY, ps.SCANCORE):
            if os.path.lexists(p):
                raise unittest.SkipTest("%s exists outside any package; not touching it" % p)
        if os.path.isdir(ps.PKG_OUT):
            shutil.rmtree(ps.PKG_OUT)
        ps.run(["cpack", "-G", "DEB", "-B", ps.PKG_OUT], cwd=ps.PKG_TREE)
        cls.debs = {}
        for n in os.listdir(ps.PKG_OUT):
            if n.endswith(".deb"):
                cls.debs[n.split("_")[0]] = os.path.join(ps.PKG_OUT, n)
        cls.before = ps.file_list(WATCHED)
        cls.tmp = tempfile.mkdtemp(prefix="deb", dir=harness.BUILD)

    @classmethod
    def tearDownClass(cls):
        try:
            for pkg in PACKAGES:
                if installed(pkg):
                    dpkg(["--purge", pkg])
            shutil.rmtree(cls.tmp, ignore_errors=True)
        finally:
            cls.release()

    def field(self, pkg, name):
        return ps.run(["dpkg-deb", "-f", self.debs[pkg], name]).stdout.strip()

    def test_packages(self):
        self.assertEqual(sorted(self.debs), sorted(PACKAGES))
        with self.subTest("control fields"):
            depends = self.field("libsane-pelora1", "Depends")
            for dep in ("libsane1 | libsane-common", "libusb-1.0-0", "libavahi-client3", "libc6"):
                self.assertIn(dep, depends)
        with self.subTest("conffiles"):
            ctl = os.path.join(self.tmp, "control")
            ps.run(["dpkg-deb", "-e", self.debs["libsane-pelora1"], ctl])
            with open(os.path.join(ctl, "conffiles")) as f:
                conffiles = f.read().split()
            # The files below /etc/opt and /usr/local/etc are managed by the
            # maintainer scripts.
            self.assertEqual(conffiles, [ps.DLL_D_ENTRY])
            listing = ps.run(["dpkg-deb", "-c", self.debs["libsane-pelora1"]]).stdout
            for top in ("./opt/", "./etc/opt/", "./usr/local/"):
                self.assertNotIn(" " + top, listing)
        with self.subTest("the driver package does not carry the stand-in"):
            listing = ps.run(["dpkg-deb", "-c", self.debs["libsane-pelora1"]]).stdout
            self.assertNotIn("QxScanCoreApi", listing)
            listing = ps.run(["dpkg-deb", "-c", self.debs["pelora-scancore-sim"]]).stdout
            self.assertIn("." + ps.SCANCORE, listing)

        dpkg(["-i", self.debs["libsane-pelora1"], self.debs["pelora-scancore-sim"]])
        try:
            self.check_installed_system()
        finally:
            dpkg(["--purge"] + PACKAGES)
        after = ps.file_list(WATCHED)
        self.assertEqual(sorted(after - self.before), [], "left behind")
        self.assertEqual(sorted(self.before - after), [], "removed")

    def check_installed_system(self):
        env = clean_env()
        # The dll meta-backend finds the backend through /etc/sane.d alone.
        p = subprocess.run(["scanimage", "-L"], env=dict(env, SANE_DEBUG_DLL="4"), text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertIn(ps.SANE_BACKEND_DIR + "/libsane-pelora1.so.1", p.stderr)
        self.assertNotIn("dlopen() failed", p.stderr)
        # The maintainer scripts' files.
        self.assertTrue(os.path.islink(ps.TOOL_NETDEV))
        self.assertTrue(os.path.samefile(ps.TOOL_NETDEV, ps.NETDEV))
        self.assertEqual(os.path.getsize(ps.NETDEV), 0)
        with open(ps.SETTINGS) as f:
            self.assertIn("#LOG=0", f.read())
        for d in (ps.MODEL_DIR, ps.TOOL_MODEL_DIR):
            self.assertEqual(sorted(os.listdir(d)), ps.source_models())

        # Register the simulated scanner with the installed tool: it writes
        # through the link into the backend's network device file.
        p = ps.run([ps.TOOL, "-a", "name=sim", "model=" + SIM_MODEL, "ip=127.0.0.1"], env=env)
        self.assertEqual(p.stdout, "")
        self.assertTrue(os.path.islink(ps.TOOL_NETDEV))
        with open(ps.NETDEV) as f:
            self.assertIn('DEVICE=sim , "%s" , ' % SIM_MODEL, f.read())
        p = subprocess.run(["scanimage", "-L"], env=env, text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("device `pelora1:%s' is a Pelora sim %s" % (SIM_NAME, SIM_MODEL), p.stdout)

        out = os.path.join(self.tmp, "page.pnm")
        p = subprocess.run(["scanimage", "-d", "pelora1:" + SIM_NAME, "--format=pnm", "-o", out],
                           env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(out, "rb") as f:
            self.assertIn(f.read(2), (b"P4", b"P5", b"P6"))
