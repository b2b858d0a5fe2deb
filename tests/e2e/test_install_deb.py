# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The Debian packages as dpkg-buildpackage builds them from debian/: lintian
finds nothing to report, the dll meta-backend loads the installed backend
through the system's configuration alone, scanimage finds and scans the
simulated scanner, the autopkgtest passes, and purging leaves nothing
behind.

dpkg installs into the machine's own system, seen through a private mount
namespace in which /etc, /usr, /opt and /var are overlays: the test sees the
real system and changes it like an installation does, while every other
process on the machine (other test suites included) goes on seeing the
system without the packages, even if the test is killed half-way. The
installation needs root (skipped otherwise); the build and lintian run as
any user."""
import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

import harness
import packaging_support as ps

PACKAGES = ["libsane-pelora1", "libqxscancoreapi3"]
DEBUG_PACKAGES = [p + "-dbgsym" for p in PACKAGES]
# A model of the shipped catalogue; the stand-in answers for any address.
SIM_MODEL = "NX-4000"
SIM_NAME = "net1;dev0"
# The directories the namespace overlays, and those whose file lists are
# compared before the installation and after the purge.
OVERLAID = ["/etc", "/usr", "/opt", "/var"]
WATCHED = ["/etc", "/opt", "/usr", "/var/lib/dpkg/info"]
# Set, to the directory of the overlays' upper layers, inside the namespace.
SANDBOX = "PELORA_DEB_SANDBOX"
# What lintian says on standard error when it runs as root.
LINTIAN_AS_ROOT = "running with root privileges is not recommended!"


def clean_env():
    """The environment of a user's shell: no SANE, loader or build variables."""
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("SANE_") or k.startswith("LD_") or k.startswith("QXSIM_")
                   or k.startswith("zkscan5_") or k.startswith("ASAN_") or k.startswith("PELORA_")
                   or k.startswith("DEB_") or k in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS"))}
    env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"
    return env


def run_dpkg(args):
    return ps.run(["dpkg"] + args, timeout=600)


def scanimage(args, env, timeout=120):
    """scanimage of the installed system, with the checks of harness.run:
    the installed backend's checked allocator at its table level, the
    installed stand-in's trace."""
    env = dict(env, zkscan5_memchk="2", QXSIM_TRACE=harness.fresh_trace())
    return harness.run(["scanimage"] + args, env=env, timeout=timeout, text=True)


def installed(pkg):
    p = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return "installed" in p.stdout


def debs():
    """The binary packages built, by package name."""
    return {os.path.basename(p).split("_")[0]: p
            for p in glob.glob(os.path.join(ps.DEB_OUT, "*.deb"))}


def build_packages():
    """dpkg-buildpackage, source and binaries, from a copy of the tracked
    files: the source tree stays clean and everything lands below DEB_OUT."""
    if os.path.isdir(ps.DEB_OUT):
        shutil.rmtree(ps.DEB_OUT)
    ps.copy_tracked_files(harness.SOURCE, ps.DEB_SOURCE)
    env = dict(clean_env(), DEB_BUILD_OPTIONS="parallel=4")
    p = ps.run(["dpkg-buildpackage", "-us", "-uc"], cwd=ps.DEB_SOURCE, env=env, timeout=600)
    with open(os.path.join(ps.DEB_OUT, "dpkg-buildpackage.log"), "w") as f:
        f.write(p.stdout)


def can_overlay():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--mount", "true"]).returncode == 0


@unittest.skipUnless(shutil.which("dpkg-buildpackage") and shutil.which("dh") and shutil.which("lintian"),
                     "dpkg-buildpackage, debhelper or lintian missing (scripts/setup-deps.sh installs them)")
@unittest.skipIf(os.environ.get(SANDBOX), "the packages are built outside the namespace")
class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build_packages()
        cls.debs = debs()
        cls.changes = glob.glob(os.path.join(ps.DEB_OUT, "*.changes"))

    def field(self, pkg, name):
        return ps.run(["dpkg-deb", "-f", self.debs[pkg], name]).stdout.strip()

    def test_lintian_reports_nothing(self):
        # The source package and every binary package of the upload.
        self.assertEqual(len(self.changes), 1, self.changes)
        p = subprocess.run(["lintian", "--pedantic"] + self.changes, env=clean_env(), text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        said = p.stdout.splitlines() + [l for l in p.stderr.splitlines() if l != LINTIAN_AS_ROOT]
        self.assertEqual(said, [])
        self.assertEqual(p.returncode, 0)

    def test_packages(self):
        self.assertEqual(sorted(self.debs), sorted(PACKAGES + DEBUG_PACKAGES))
        with self.subTest("version"):
            self.assertEqual(self.field("libsane-pelora1", "Version"), ps.project_version())
        with self.subTest("dependencies"):
            depends = self.field("libsane-pelora1", "Depends")
            for dep in ("libsane1 | libsane-common", "libusb-1.0-0", "libavahi-client3", "libc6"):
                self.assertIn(dep, depends)
            # The stand-in is for demonstrations: the driver never pulls it in.
            for name in ("Pre-Depends", "Depends", "Recommends"):
                self.assertNotIn("libqxscancoreapi3", self.field("libsane-pelora1", name))
        with self.subTest("conffiles"):
            ctl = os.path.join(ps.DEB_OUT, "control")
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
            listing = ps.run(["dpkg-deb", "-c", self.debs["libqxscancoreapi3"]]).stdout
            self.assertIn("." + ps.SCANCORE, listing)

    @unittest.skipUnless(can_overlay(), "installing the packages needs root (dpkg, a mount namespace); not root, skipped")
    def test_install_use_purge(self):
        # Install, scan and purge in the namespace (class Installed below).
        env = dict(os.environ)
        env[SANDBOX] = os.path.join(ps.DEB_OUT, "sandbox")
        self.addCleanup(shutil.rmtree, env[SANDBOX], True)
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                            "-m", "unittest", "-v", "test_install_deb.Installed"],
                           cwd=os.path.dirname(os.path.abspath(__file__)), env=env, text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        print(p.stdout)
        self.assertEqual(p.returncode, 0, p.stdout[-6000:])
        skipped = re.search(r"test_install_scan_purge .*\.\.\. skipped '(.*)'", p.stdout)
        if skipped:
            self.skipTest(skipped.group(1))
        self.assertRegex(p.stdout, r"test_install_scan_purge .*\.\.\. ok")


@unittest.skipUnless(os.environ.get(SANDBOX), "runs in the mount namespace of DebianPackages")
class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        top = os.environ[SANDBOX]
        for d in OVERLAID:
            upper = os.path.join(top, "upper" + d)
            work = os.path.join(top, "work" + d)
            os.makedirs(upper)
            os.makedirs(work)
            ps.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=%s,upperdir=%s,workdir=%s" % (d, upper, work), d])
        cls.tmp = os.path.join(top, "files")
        os.makedirs(cls.tmp)

    def test_install_scan_purge(self):
        for pkg in PACKAGES:
            if installed(pkg):
                self.skipTest("%s is installed on this machine (outside this test)" % pkg)
        for p in (ps.NETDEV, ps.TOOL_DIR, ps.MODEL_DIR, ps.SETTINGS, ps.DLL_D_ENTRY, ps.SCANCORE):
            if os.path.lexists(p):
                self.skipTest("%s exists on this machine (outside any package)" % p)
        found = debs()
        before = ps.file_list(WATCHED)
        run_dpkg(["-i"] + [found[p] for p in PACKAGES])
        try:
            self.check_installed_system()
            self.check_autopkgtests()
            self.check_reinstall_keeps_configuration(found["libsane-pelora1"])
        finally:
            run_dpkg(["--purge"] + PACKAGES)
        after = ps.file_list(WATCHED)
        self.assertEqual(sorted(after - before), [], "left behind")
        self.assertEqual(sorted(before - after), [], "removed")

    def check_installed_system(self):
        env = clean_env()
        # The dll meta-backend finds the backend through /etc/sane.d alone.
        p = scanimage(["-L"], dict(env, SANE_DEBUG_DLL="4"))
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
        p = scanimage(["-L"], env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("device `pelora1:%s' is a Pelora sim %s" % (SIM_NAME, SIM_MODEL), p.stdout)

        out = os.path.join(self.tmp, "page.pnm")
        p = scanimage(["-d", "pelora1:" + SIM_NAME, "--format=pnm", "-o", out], env, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(out, "rb") as f:
            self.assertIn(f.read(2), (b"P4", b"P5", b"P6"))
        ps.run([ps.TOOL, "-r", "sim"], env=env)

    def check_reinstall_keeps_configuration(self, deb):
        """Installing the package again (as an upgrade does) keeps the
        administrator's files; purging later removes them, the saved
        configurations included."""
        env = clean_env()
        ps.run([ps.TOOL, "-a", "name=kept", "model=" + SIM_MODEL, "ip=127.0.0.1"], env=env)
        ps.run([ps.TOOL, "-s:kept"], env=env)
        with open(ps.SETTINGS, "a") as f:
            f.write("LOG=0\n")
        ours = (ps.NETDEV, ps.SETTINGS, os.path.join(ps.TOOL_DIR, "kept.zksaneconfig5"))
        kept = {}
        for path in ours:
            with open(path) as f:
                kept[path] = f.read()
        for d in (ps.MODEL_DIR, ps.TOOL_MODEL_DIR):
            os.remove(os.path.join(d, ps.source_models()[0]))
        run_dpkg(["-i", deb])
        for path in ours:
            with open(path) as f:
                self.assertEqual(f.read(), kept[path], path)
        self.assertTrue(os.path.samefile(ps.TOOL_NETDEV, ps.NETDEV))
        # The model catalogue is the package's and comes back whole.
        for d in (ps.MODEL_DIR, ps.TOOL_MODEL_DIR):
            self.assertEqual(sorted(os.listdir(d)), ps.source_models())

    def check_autopkgtests(self):
        """The package's autopkgtests, run as autopkgtest runs them on an
        installed system: each from the source tree, with a scratch
        directory of its own, failing on output to standard error unless
        its stanza allows it."""
        tests = os.path.join(ps.DEB_SOURCE, "debian", "tests")
        with open(os.path.join(tests, "control")) as f:
            stanzas = [dict(re.findall(r"^(\S+):\s*(.*)$", s, re.M)) for s in f.read().split("\n\n")]
        self.assertEqual([s["Tests"] for s in stanzas], ["scan"])
        for stanza in stanzas:
            restrictions = re.split(r"[\s,]+", stanza.get("Restrictions", ""))
            for name in stanza["Tests"].split():
                with self.subTest(autopkgtest=name):
                    scratch = os.path.join(self.tmp, "autopkgtest-" + name)
                    os.makedirs(scratch)
                    p = subprocess.run([os.path.join(tests, name)], cwd=ps.DEB_SOURCE, text=True,
                                       env=dict(clean_env(), AUTOPKGTEST_TMP=scratch),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    if "allow-stderr" not in restrictions:
                        self.assertEqual(p.stderr, "")
        # The tests take their registrations away again.
        with open(ps.NETDEV) as f:
            self.assertNotIn("DEVICE=", f.read())
