# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The Debian packages as dpkg-buildpackage builds them from debian/:
lintian finds nothing to report, every file installed is dpkg's, the dll
meta-backend loads the installed backend through the system's
configuration alone, scanimage finds and scans the simulated scanner, the
autopkgtest passes, and installation, upgrade, dpkg's unwinding and purge
leave the administrator's files and the rest of the system as they were.

dpkg installs into the machine's own system, seen through a private mount
namespace in which /etc, /usr, /opt and /var are overlays (and a network
namespace with only the loopback interface): the test sees the real
system and changes it like an installation does, while every other process
on the machine (other test suites included) goes on seeing the system
without the packages, even if the test is killed half-way. The
installation needs root (skipped otherwise); the builds and lintian run as
any user."""
import filecmp
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import harness
import packaging_support as ps

PACKAGES = ["libsane-pelora1", "libsane-pelora1-common", "orvanescan3config", "libqxscancoreapi3"]
DEBUG_PACKAGES = ["libsane-pelora1-dbgsym", "orvanescan3config-dbgsym", "libqxscancoreapi3-dbgsym"]
# A model of the shipped catalogue; the stand-in answers for any address.
SIM_MODEL = "NX-4000"
SIM_NAME = "net1;dev0"
# The directories the namespace overlays, and those whose file lists are
# compared before the installation and after the purge.
OVERLAID = ["/etc", "/usr", "/opt", "/var"]
WATCHED = ["/etc", "/opt", "/usr", "/var/lib/dpkg/info", ps.DEB_SAVE_DIR]
# Set inside the namespace: the directory of the overlays' upper layers, the
# packages of the previous release, a common package with one model file
# more than this one's.
SANDBOX = "PELORA_DEB_SANDBOX"
PREVIOUS = "PELORA_DEB_PREVIOUS"
EXTRA_MODEL = "PELORA_DEB_EXTRA_MODEL"
EXTRA_MODEL_NAME = "pelora1-renamed.ini"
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


def lintian_policy_suppressions():
    """Debian 12's lintian knows policy releases up to 4.6.2; the packages
    follow Debian 13's (debian/control), which it would call newer than
    current. Lintian releases that know the policy named get no flag."""
    with open(os.path.join(harness.SOURCE, "debian", "control")) as f:
        standards = re.search(r"^Standards-Version: (\S+)", f.read(), re.M).group(1)
    try:
        with open("/usr/share/lintian/data/debian-policy/releases.json") as f:
            known = [r["version"] for r in json.load(f)["releases"]]
    except (OSError, ValueError, KeyError):
        return []
    if any(v == standards or v.startswith(standards + ".") for v in known):
        return []
    return ["--suppress-tags", "newer-standards-version"]


def lintian_complaints(lines):
    """Lintian's tags less the classification tags (overridden tags are not
    shown without --show-overrides)."""
    return [l for l in lines if l.strip() and not l.startswith("C: ")]


def run_dpkg(args, check=True):
    return ps.run(["dpkg"] + args, timeout=600, check=check)


def scanimage(args, env, timeout=120):
    """scanimage of the installed system, with the checks of harness.run:
    the installed backend's checked allocator at its table level, the
    installed stand-in's trace."""
    env = dict(env, zkscan5_memchk="2", QXSIM_TRACE=harness.fresh_trace())
    return harness.run(["scanimage"] + args, env=env, timeout=timeout, text=True)


def status(pkg):
    p = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return p.stdout


def debs(directory=ps.DEB_OUT):
    """The binary packages built in `directory`, by package name."""
    return {os.path.basename(p).split("_")[0]: p for p in glob.glob(os.path.join(directory, "*.deb"))}


def changelog_version(text):
    return re.match(r"\S+ \(([^)]+)\)", text).group(1)


def upstream_version(version):
    """The version less its Debian revision (and epoch)."""
    return re.sub(r"-[^-]*$", "", version.split(":", 1)[-1])


def build_packages():
    """dpkg-buildpackage, source and binaries, from the upstream tarball of
    HEAD with the working tree's debian/: the source tree stays clean and
    everything lands below DEB_OUT."""
    if os.path.isdir(ps.DEB_OUT):
        shutil.rmtree(ps.DEB_OUT)
    ps.unpack_source_package(harness.SOURCE, "HEAD", ps.DEB_OUT, ps.DEB_SOURCE)
    env = dict(clean_env(), DEB_BUILD_OPTIONS="parallel=4")
    p = ps.run(["dpkg-buildpackage", "-us", "-uc"], cwd=ps.DEB_SOURCE, env=env, timeout=900)
    with open(os.path.join(ps.DEB_OUT, "dpkg-buildpackage.log"), "w") as f:
        f.write(p.stdout)


def git(*args):
    return subprocess.run(["git", "-C", harness.SOURCE] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)


def previous_release():
    """The last commit whose packages carry the upstream version before
    this tree's: the parent of the commit that brought the tree's upstream
    version in, or HEAD while that version is not committed yet. None
    without the history."""
    with open(os.path.join(harness.SOURCE, "debian", "changelog")) as f:
        current = upstream_version(changelog_version(f.read()))
    log = git("log", "--format=%H", "--", "debian/changelog")
    if log.returncode != 0:
        return None
    introduced = None
    for commit in log.stdout.split():
        if upstream_version(changelog_version(git("show", commit + ":debian/changelog").stdout)) != current:
            break
        introduced = commit
    rev = git("rev-parse", "--verify", "-q", introduced + "^" if introduced else "HEAD")
    return rev.stdout.strip() if rev.returncode == 0 else None


def build_previous_release(commit):
    """The binary packages of `commit`, built once into a directory of their own."""
    out = os.path.join(harness.BUILD, "pkgdeb-previous", commit)
    marker = os.path.join(out, ".built")
    if not os.path.exists(marker):
        shutil.rmtree(out, ignore_errors=True)
        source = os.path.join(out, "libsane-pelora1")
        os.makedirs(source)
        archive = subprocess.run(["git", "-C", harness.SOURCE, "archive", commit],
                                 stdout=subprocess.PIPE, check=True).stdout
        subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
        env = dict(clean_env(), DEB_BUILD_OPTIONS="parallel=4 nocheck")
        ps.run(["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=source, env=env, timeout=900)
        open(marker, "w").close()
    return out


def repack_with_extra_model(deb, out):
    """The common package as an earlier version of itself with one model
    file more, as a release before a model file was renamed would be."""
    tree = os.path.join(out, "extra-model")
    shutil.rmtree(tree, ignore_errors=True)
    ps.run(["dpkg-deb", "-R", deb, tree])
    models = tree + ps.DEB_MODEL_DIR
    shutil.copy(os.path.join(models, sorted(os.listdir(models))[0]), os.path.join(models, EXTRA_MODEL_NAME))
    md5 = ps.run(["md5sum", (ps.DEB_MODEL_DIR + "/" + EXTRA_MODEL_NAME)[1:]], cwd=tree).stdout
    with open(os.path.join(tree, "DEBIAN", "md5sums"), "a") as f:
        f.write(md5)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    with open(control, "w") as f:
        f.write(re.sub(r"^Version: (.*)$", r"Version: \1~extramodel1", text, flags=re.M))
    target = os.path.join(out, "libsane-pelora1-common_extramodel_all.deb")
    ps.run(["dpkg-deb", "--root-owner-group", "-b", tree, target])
    shutil.rmtree(tree)
    return target


def can_overlay():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--mount", "--net", "true"]).returncode == 0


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

    def listing(self, pkg):
        out = ps.run(["dpkg-deb", "-c", self.debs[pkg]]).stdout
        return [re.sub(r"^\.", "", l.split()[5]) for l in out.splitlines()]

    def control_file(self, pkg, name):
        ctl = os.path.join(ps.DEB_OUT, "control-" + pkg)
        if not os.path.isdir(ctl):
            ps.run(["dpkg-deb", "-e", self.debs[pkg], ctl])
        path = os.path.join(ctl, name)
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def test_lintian_reports_nothing(self):
        # The source package and every binary package of the upload, with
        # the informational tags.
        self.assertEqual(len(self.changes), 1, self.changes)
        p = subprocess.run(["lintian", "--pedantic", "-I", "-E"] + lintian_policy_suppressions() + self.changes,
                           env=clean_env(), text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        said = p.stdout.splitlines() + [l for l in p.stderr.splitlines() if l != LINTIAN_AS_ROOT]
        self.assertEqual(lintian_complaints(said), [])
        self.assertEqual(p.returncode, 0)

    def test_fields(self):
        self.assertEqual(sorted(self.debs), sorted(PACKAGES + DEBUG_PACKAGES))
        self.assertEqual(self.field("libsane-pelora1", "Version"), ps.debian_version())
        self.assertEqual(upstream_version(ps.debian_version()), ps.project_version())
        expected = {  # package: (Architecture, Multi-Arch, Section)
            "libsane-pelora1": ("amd64", "same", "contrib/libs"),
            "libsane-pelora1-common": ("all", "foreign", "contrib/libs"),
            "orvanescan3config": ("amd64", "foreign", "contrib/utils"),
            "libqxscancoreapi3": ("amd64", "same", "contrib/libs"),
        }
        for pkg, fields in expected.items():
            with self.subTest(pkg):
                self.assertEqual((self.field(pkg, "Architecture"), self.field(pkg, "Multi-Arch"),
                                  self.field(pkg, "Section")), fields)
        depends = self.field("libsane-pelora1", "Depends")
        for dep in ("libsane1", "libsane-pelora1-common (= %s)" % ps.debian_version(),
                    "libusb-1.0-0", "libavahi-client3", "libc6"):
            self.assertIn(dep, depends)
        self.assertIn("iputils-ping | ping", self.field("orvanescan3config", "Recommends"))
        # The stand-in is for demonstrations: nothing pulls it in.
        for pkg in ("libsane-pelora1", "libsane-pelora1-common", "orvanescan3config"):
            for name in ("Pre-Depends", "Depends", "Recommends"):
                self.assertNotIn("libqxscancoreapi3", self.field(pkg, name))

    def test_contents(self):
        backend = ps.SANE_BACKEND_DIR + "/libsane-pelora1.so.1"
        where = {
            "libsane-pelora1": [backend, ps.DLL_D_ENTRY],
            "libsane-pelora1-common": [ps.DEB_SETTINGS, ps.UDEV_RULE, ps.MAN5 + ".gz", ps.METAINFO]
                                      + [ps.DEB_MODEL_DIR + "/" + m for m in ps.source_models()],
            "orvanescan3config": [ps.TOOL, ps.MAN8 + ".gz", os.path.dirname(ps.DEB_NETDEV) + "/",
                                  ps.DEB_SAVE_DIR + "/"],
            "libqxscancoreapi3": [ps.SCANCORE],
        }
        conffiles = {"libsane-pelora1": [ps.DLL_D_ENTRY], "libsane-pelora1-common": [ps.DEB_SETTINGS],
                     "orvanescan3config": [], "libqxscancoreapi3": []}
        for pkg in PACKAGES:
            with self.subTest(pkg):
                listing = self.listing(pkg)
                for path in where[pkg]:
                    self.assertIn(path, listing)
                # Lintian forbids /opt and Debian policy /usr/local; no
                # development link in a run-time package.
                self.assertEqual([p for p in listing if re.match(r"/(opt|etc/opt|usr/local)/", p)], [])
                self.assertEqual([p for p in listing if p.endswith(".so")], [])
                self.assertEqual(self.control_file(pkg, "conffiles").split(), conffiles[pkg])
        self.assertEqual([p for p in self.listing("libsane-pelora1") if "QxScanCoreApi" in p], [])

    def test_maintainer_scripts_make_no_files(self):
        for pkg in PACKAGES:
            for script in ("preinst", "postinst", "prerm", "postrm"):
                text = self.control_file(pkg, script)
                with self.subTest(pkg=pkg, script=script):
                    for word in ("addgroup", "--action=add", "install -m", "ln -s", "touch ", "cp "):
                        self.assertNotIn(word, text)
                    if script == "postinst":
                        self.assertNotIn("mkdir", text)

    def test_metainfo_provides_the_usb_modalias(self):
        tree = os.path.join(ps.DEB_OUT, "common-tree")
        ps.run(["dpkg-deb", "-x", self.debs["libsane-pelora1-common"], tree])
        with open(tree + ps.METAINFO) as f:
            text = f.read()
        vendor = ps.vendor_id() if ps.tree_ready() else "f0a5"
        self.assertIn("<modalias>usb:v%sp*</modalias>" % vendor.upper(), text)
        if shutil.which("appstreamcli"):
            p = ps.run(["appstreamcli", "validate", "--no-net", "--pedantic", tree + ps.METAINFO],
                       check=False)
            self.assertNotRegex(p.stdout, r"(?m)^[EW]:", p.stdout)

    @unittest.skipUnless(can_overlay(), "installing the packages needs root (dpkg, mount and network namespaces); not root, skipped")
    def test_install_use_upgrade_purge(self):
        # Install, scan, upgrade and purge in the namespace (class Installed below).
        env = dict(os.environ)
        env[SANDBOX] = os.path.join(ps.DEB_OUT, "sandbox")
        self.addCleanup(shutil.rmtree, env[SANDBOX], True)
        env[EXTRA_MODEL] = repack_with_extra_model(self.debs["libsane-pelora1-common"], ps.DEB_OUT)
        commit = previous_release()
        if commit:
            env[PREVIOUS] = build_previous_release(commit)
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "--net", sys.executable,
                            "-m", "unittest", "-v", "test_install_deb.Installed"],
                           cwd=os.path.dirname(os.path.abspath(__file__)), env=env, text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1200)
        print(p.stdout)
        self.assertEqual(p.returncode, 0, p.stdout[-8000:])
        self.assertRegex(p.stdout, r"\nRan 5 tests in ")
        skipped = re.findall(r"skipped '(.*)'", p.stdout)
        if skipped:
            self.skipTest("; ".join(skipped))


def make_parents(path, made):
    """Creates the missing directories above `path`, noting each in `made`."""
    missing = []
    d = os.path.dirname(path)
    while not os.path.isdir(d):
        missing.append(d)
        d = os.path.dirname(d)
    for d in reversed(missing):
        os.mkdir(d)
        made.append(d)


def remove_made(made):
    """Removes the directories make_parents created, deepest first, and what
    is still in them."""
    while made:
        shutil.rmtree(made.pop(), ignore_errors=True)


@unittest.skipUnless(os.environ.get(SANDBOX), "runs in the mount namespace of DebianPackages")
class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        top = os.environ[SANDBOX]
        ps.run(["ip", "link", "set", "lo", "up"])
        for d in OVERLAID:
            upper = os.path.join(top, "upper" + d)
            work = os.path.join(top, "work" + d)
            os.makedirs(upper)
            os.makedirs(work)
            ps.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=%s,upperdir=%s,workdir=%s" % (d, upper, work), d])
        cls.tmp = os.path.join(top, "files")
        os.makedirs(cls.tmp)
        cls.debs = debs()

    def setUp(self):
        for pkg in PACKAGES:
            if "installed" in status(pkg) or status(pkg).startswith("deinstall"):
                self.skipTest("%s is installed on this machine (outside this test)" % pkg)
        for p in (ps.DEB_NETDEV, ps.DEB_SETTINGS, ps.DEB_MODEL_DIR, ps.DEB_SAVE_DIR, ps.DLL_D_ENTRY,
                  ps.SCANCORE, ps.SETTINGS, ps.NETDEV, ps.TOOL_DIR, ps.MODEL_DIR):
            if os.path.lexists(p):
                self.skipTest("%s exists on this machine (outside any package)" % p)
        self.before = ps.file_list(WATCHED)

    def assertSystemAsBefore(self):
        after = ps.file_list(WATCHED)
        self.assertEqual(sorted(after - self.before), [], "left behind")
        self.assertEqual(sorted(self.before - after), [], "removed")

    def install(self, *pkgs, found=None):
        found = found or self.debs
        return run_dpkg(["-i"] + [found[p] for p in (pkgs or PACKAGES)])

    # ------------------------------------------------------------ the cases

    def test_admin_files_survive_install_use_and_purge(self):
        """The administrator's own files at the upstream paths, present
        before the installation (a settings file, a network device file, a
        link of his own for the tool's, an edited model file), are there
        byte for byte after installation, use, reconfiguration and purge."""
        edited = os.path.join(ps.TOOL_MODEL_DIR, ps.source_models()[0])
        files = {ps.SETTINGS: "LOG=1\n", ps.NETDEV: 'DEVICE=mine , "ABC 100" , Unknown , IP-ADDRESS=127.0.0.1 \n',
                 edited: "[Support Model]\n# edited by the administrator\n"}
        made = []
        self.addCleanup(remove_made, made)
        for path, text in files.items():
            make_parents(path, made)
            with open(path, "w") as f:
                f.write(text)
        make_parents(ps.TOOL_NETDEV, made)
        os.symlink(ps.NETDEV, ps.TOOL_NETDEV)
        self.install()
        try:
            self.check_dpkg_owns_every_file()
            self.check_installed_system()
            self.check_autopkgtests()
            self.check_configure_again_keeps_local_changes()
            self.check_abort_remove_leaves_a_working_driver()
        finally:
            run_dpkg(["--purge"] + PACKAGES)
        for path, text in files.items():
            with open(path) as f:
                self.assertEqual(f.read(), text, path)
        self.assertEqual(os.readlink(ps.TOOL_NETDEV), ps.NETDEV)
        for path in list(files) + [ps.TOOL_NETDEV]:
            os.remove(path)
        remove_made(made)
        self.assertSystemAsBefore()

    def test_install_with_a_read_only_usr_local(self):
        ps.run(["mount", "--bind", "/usr/local", "/usr/local"])
        self.addCleanup(ps.run, ["umount", "/usr/local"])
        ps.run(["mount", "-o", "remount,bind,ro", "/usr/local"])
        self.install()
        for pkg in PACKAGES:
            self.assertEqual(status(pkg), "install ok installed", pkg)
        p = scanimage(["-L"], clean_env())
        self.assertEqual(p.returncode, 0, p.stderr)
        run_dpkg(["--purge"] + PACKAGES)
        self.assertSystemAsBefore()

    @unittest.skipUnless(os.environ.get(PREVIOUS), "the previous release could not be found in the history")
    def test_upgrade_from_the_previous_release_and_purge(self):
        """The previous release made its files with maintainer scripts.
        Whether it is upgraded, removed (not purged) before the new packages
        come, or upgraded without the tool, the new packages take away what
        those scripts made (the settings file as made, known without its
        deleted template; an edited one stays), the backend reads the
        registration at the new path, a saved configuration is there to
        restore, and purge leaves the system as before."""
        old = debs(os.environ[PREVIOUS])
        self.assertNotEqual(sorted(old), sorted(self.debs), "the previous release has the same split")
        without_tool = [p for p in PACKAGES if p != "orvanescan3config"]
        cases = [  # (path, removed before, packages installed, settings edited)
            ("upgrade", False, PACKAGES, True),
            ("removed, not purged", True, PACKAGES, False),
            ("upgrade without the tool", False, without_tool, False),
        ]
        env = clean_env()
        edit = "LOG=1\n"
        for name, removed, packages, edited in cases:
            with self.subTest(name):
                run_dpkg(["-i", old["libsane-pelora1"], old["libqxscancoreapi3"]])
                self.assertTrue(os.path.isfile(ps.SETTINGS))
                if edited:
                    with open(ps.SETTINGS, "a") as f:
                        f.write(edit)
                ps.run([ps.TOOL, "-a", "name=old", "model=" + SIM_MODEL, "ip=127.0.0.1"], env=env)
                ps.run([ps.TOOL, "-s:before"], env=env)
                ps.run([ps.TOOL, "-r", "old"], env=env)
                ps.run([ps.TOOL, "-a", "name=kept", "model=" + SIM_MODEL, "ip=127.0.0.1"], env=env)
                if removed:
                    run_dpkg(["-r", "libsane-pelora1"])
                    self.assertIn("deinstall ok config-files", status("libsane-pelora1"))
                installed = self.install(*packages)
                try:
                    for path in (ps.MODEL_DIR, ps.TOOL_DIR, ps.NETDEV, "/opt/pelora",
                                 "/etc/opt/pelora", "/etc/opt/orvane"):
                        self.assertFalse(os.path.lexists(path), path)
                    if edited:
                        with open(ps.SETTINGS) as f:
                            self.assertTrue(f.read().endswith(edit))
                        self.assertIn(ps.SETTINGS + " is no longer read", installed.stdout)
                    else:
                        self.assertFalse(os.path.lexists(ps.SETTINGS))
                    with open(ps.DEB_NETDEV) as f:
                        self.assertIn('DEVICE=kept , "%s" , ' % SIM_MODEL, f.read())
                    self.assertEqual(os.listdir(ps.DEB_SAVE_DIR), ["before.zksaneconfig5"])
                    p = scanimage(["-L"], env)
                    self.assertIn("device `pelora1:%s' is a Pelora kept %s" % (SIM_NAME, SIM_MODEL), p.stdout)
                    if "orvanescan3config" in packages:
                        ps.run([ps.TOOL, "-l:before"], env=env)
                        p = scanimage(["-L"], env)
                        self.assertIn("device `pelora1:%s' is a Pelora old %s" % (SIM_NAME, SIM_MODEL), p.stdout)
                    else:
                        self.assertIn("purging libsane-pelora1 removes them", installed.stdout)
                finally:
                    run_dpkg(["--purge"] + PACKAGES)
                if edited:  # the administrator's
                    os.remove(ps.SETTINGS)
                    if os.path.dirname(ps.SETTINGS) not in self.before:
                        os.rmdir(os.path.dirname(ps.SETTINGS))
                self.assertSystemAsBefore()

    def test_upgrade_drops_a_model_file_the_new_version_does_not_ship(self):
        extra = os.path.join(ps.DEB_MODEL_DIR, EXTRA_MODEL_NAME)
        run_dpkg(["-i", os.environ[EXTRA_MODEL]])
        self.assertIn("libsane-pelora1-common: " + extra, run_dpkg(["-S", extra]).stdout)
        self.install("libsane-pelora1-common")
        self.assertFalse(os.path.lexists(extra))
        self.assertEqual(sorted(os.listdir(ps.DEB_MODEL_DIR)), ps.source_models())
        run_dpkg(["--purge", "libsane-pelora1-common"])
        self.assertSystemAsBefore()

    def test_tool_files_go_with_purge(self):
        """Purge removes what only the tool writes (the network device file,
        its lock file, saved configurations) and nothing else there."""
        env = clean_env()
        self.install()
        try:
            ps.run([ps.TOOL, "-a", "name=kept", "model=" + SIM_MODEL, "ip=127.0.0.1"], env=env)
            ps.run([ps.TOOL, "-s:kept"], env=env)
            self.assertTrue(os.path.isfile(os.path.join(ps.DEB_SAVE_DIR, "kept.zksaneconfig5")))
            run_dpkg(["-r", "orvanescan3config"])
            # Removal keeps them; the backend still reads the registrations.
            self.assertTrue(os.path.isfile(ps.DEB_NETDEV))
            p = scanimage(["-L"], env)
            self.assertIn("device `pelora1:%s' is a Pelora kept %s" % (SIM_NAME, SIM_MODEL), p.stdout)
        finally:
            run_dpkg(["--purge"] + PACKAGES)
        self.assertSystemAsBefore()

    # ------------------------------------------------------------ checks

    def check_dpkg_owns_every_file(self):
        for m in ps.source_models():
            path = os.path.join(ps.DEB_MODEL_DIR, m)
            self.assertEqual(run_dpkg(["-S", path]).stdout, "libsane-pelora1-common: %s\n" % path)
        p = run_dpkg(["--verify"] + PACKAGES, check=False)
        self.assertEqual((p.returncode, p.stdout), (0, ""))

    def check_installed_system(self):
        env = clean_env()
        # The dll meta-backend finds the backend through /etc/sane.d alone.
        p = scanimage(["-L"], dict(env, SANE_DEBUG_DLL="4"))
        self.assertIn(ps.SANE_BACKEND_DIR + "/libsane-pelora1.so.1", p.stderr)
        self.assertNotIn("dlopen() failed", p.stderr)
        with open(ps.DEB_SETTINGS) as f:
            self.assertIn("#LOG=0", f.read())
        self.assertFalse(os.path.lexists(ps.DEB_NETDEV))

        # Register the simulated scanner with the installed tool: the
        # backend reads the same file.
        p = ps.run([ps.TOOL, "-a", "name=sim", "model=" + SIM_MODEL, "ip=127.0.0.1"], env=env)
        self.assertEqual(p.stdout, "")
        with open(ps.DEB_NETDEV) as f:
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

    def check_configure_again_keeps_local_changes(self):
        """Configuring again (as dpkg does on a reinstallation or after an
        interrupted run) changes nothing the administrator changed."""
        env = clean_env()
        ps.run([ps.TOOL, "-a", "name=kept", "model=" + SIM_MODEL, "ip=127.0.0.1"], env=env)
        with open(ps.DEB_SETTINGS, "a") as f:
            f.write("LOG=0\n")
        kept = {}
        for path in (ps.DEB_NETDEV, ps.DEB_SETTINGS):
            with open(path) as f:
                kept[path] = f.read()
        for pkg in PACKAGES:
            script = "/var/lib/dpkg/info/%s.postinst" % pkg
            if os.path.exists(script):
                ps.run([script, "configure", ps.debian_version()], env=env)
        run_dpkg(["-i", self.debs["libsane-pelora1-common"], self.debs["orvanescan3config"]])
        for path, text in kept.items():
            with open(path) as f:
                self.assertEqual(f.read(), text, path)
        ps.run([ps.TOOL, "-r", "kept"], env=env)

    def check_abort_remove_leaves_a_working_driver(self):
        """dpkg's unwinding of a failed removal: prerm remove, then postinst
        abort-remove; the driver still works."""
        for pkg in PACKAGES:
            for script, args in (("prerm", ["remove"]), ("postinst", ["abort-remove"])):
                path = "/var/lib/dpkg/info/%s.%s" % (pkg, script)
                if os.path.exists(path):
                    ps.run([path] + args, env=dict(clean_env(), DPKG_MAINTSCRIPT_NAME=script,
                                                   DPKG_MAINTSCRIPT_PACKAGE=pkg))
        for pkg in PACKAGES:
            self.assertEqual(status(pkg), "install ok installed", pkg)
        for m in ps.source_models():
            self.assertTrue(filecmp.cmp(os.path.join(harness.SOURCE, "models", m),
                                        os.path.join(ps.DEB_MODEL_DIR, m), shallow=False))
        p = scanimage(["-L"], clean_env())
        self.assertEqual(p.returncode, 0, p.stderr)

    def check_autopkgtests(self):
        """The package's autopkgtests, run as autopkgtest runs them on an
        installed system: each from the source tree, with a scratch
        directory of its own, failing on output to standard error unless
        its stanza allows it."""
        tests = os.path.join(ps.DEB_SOURCE, "debian", "tests")
        with open(os.path.join(tests, "control")) as f:
            stanzas = [dict(re.findall(r"^(\S+):\s*(.*)$", s, re.M)) for s in f.read().split("\n\n")]
        stanzas = [s for s in stanzas if "Tests" in s]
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
        with open(ps.DEB_NETDEV) as f:
            self.assertNotIn("DEVICE=", f.read())
