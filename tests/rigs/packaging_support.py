# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Helpers of the installation and package tests.

PKG_TREE is a build tree of this source with the real paths (PELORA_ROOT
empty), configured for /usr as Debian packages are; the test
test_install_tree.py builds it and test_install.py installs from it.
DEB_OUT is where test_install_deb.py builds the Debian packages: from a copy
of the source tree in DEB_SOURCE, since dpkg-buildpackage writes them into
the directory above the tree it builds.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

import harness

PKG_TREE = os.path.join(harness.BUILD, "pkgtree")
DEB_OUT = os.path.join(harness.BUILD, "pkgdeb")
DEB_SOURCE = os.path.join(DEB_OUT, "libsane-pelora1")

# Real paths of an installation (the programs' fixed paths with an empty root).
SANE_BACKEND_DIR = "/usr/lib/x86_64-linux-gnu/sane"
DLL_D_ENTRY = "/etc/sane.d/dll.d/pelora1"
SETTINGS = "/usr/local/etc/sane.d/pelora1.ini"
MODEL_DIR = "/opt/pelora/scanner/pelora1/models"
NETDEV = "/etc/opt/pelora/scanner/pelora1/zksanenetdevice.cfg"
TOOL_DIR = "/etc/opt/orvane/scanner/orvane3/bin"
TOOL_NETDEV = TOOL_DIR + "/zksanenetdevice.cfg"
TOOL_MODEL_DIR = TOOL_DIR + "/models"
TOOL = "/usr/bin/orvanescan3config"
UDEV_RULE = "/usr/lib/udev/rules.d/60-libsane-pelora1.rules"
MAN5 = "/usr/share/man/man5/sane-pelora1.5"
MAN8 = "/usr/share/man/man8/orvanescan3config.8"
SCANCORE = "/usr/lib/x86_64-linux-gnu/libQxScanCoreApi.so.3"
METAINFO = "/usr/share/metainfo/example.pelora.libsane_pelora1.metainfo.xml"

# The paths the Debian packages give the programs (debian/rules).
DEB_SETTINGS = "/etc/sane.d/pelora1.ini"
DEB_MODEL_DIR = "/usr/share/libsane-pelora1/models"
DEB_NETDEV = "/etc/pelora1/zksanenetdevice.cfg"
DEB_SAVE_DIR = "/var/lib/orvanescan3config"

# Every key of the backend settings file with its default.
SETTINGS_DEFAULTS = [("LOG", "0"), ("MEMCHK", "0"), ("name_type", "0"),
                     ("Other", "0"), ("Browse", "0"), ("SKEYAPP", ""),
                     ("SKEYDSENABLE", "0")]


def sane_backend_dir():
    out = subprocess.run(["pkg-config", "--variable=libdir", "sane-backends"],
                         stdout=subprocess.PIPE, text=True).stdout.strip()
    return out + "/sane" if out else SANE_BACKEND_DIR


def run(args, cwd=None, env=None, timeout=900, check=True):
    p = subprocess.run(args, cwd=cwd, env=env, timeout=timeout, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check and p.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(args), p.returncode, p.stdout[-4000:]))
    return p


def copy_tracked_files(source, dest, *paths):
    """Copies the files git tracks in `source` (as they are in the working
    tree; files deleted there are left out), or those below `paths`, to
    `dest`."""
    names = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--"] + list(paths),
                           check=True, stdout=subprocess.PIPE).stdout.decode().split("\0")
    for name in filter(None, names):
        src = os.path.join(source, name)
        if not os.path.lexists(src):
            continue
        dst = os.path.join(dest, name)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)
        else:
            shutil.copy2(src, dst)


def fixed_paths(build):
    """The fixed paths a build tree was configured with (its paths.h), by
    macro name, without the PELORA_ROOT prefix."""
    with open(os.path.join(build, "generated", "paths.h")) as f:
        return dict(re.findall(r'^#define (PATH_\w+) PELORA_ROOT "([^"]*)"', f.read(), re.M))


def project_version():
    """The version in the top CMakeLists.txt's project()."""
    with open(os.path.join(harness.SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(\S+ VERSION (\S+)", f.read()).group(1)


def debian_version():
    """The packages' version: the top entry of debian/changelog."""
    with open(os.path.join(harness.SOURCE, "debian", "changelog")) as f:
        return re.match(r"\S+ \(([^)]+)\)", f.read()).group(1)


def unpack_source_package(source, ref, out, dest):
    """The Debian source tree as a packager has it: the release tarball of
    `ref` (scripts/release-tarball.sh, which also leaves the .orig.tar.gz
    link for dpkg-source in `out`) unpacked into `dest`, with the files git
    tracks in debian/ as they are in the working tree. Changes of the
    working tree outside debian/ are not in the tarball: they are named on
    standard error."""
    os.makedirs(out, exist_ok=True)
    tarball = run([os.path.join(source, "scripts", "release-tarball.sh"), ref, out],
                  cwd=source).stdout.strip().splitlines()[-1]
    unpacked = os.path.join(out, os.path.basename(tarball)[:-len(".tar.gz")])
    shutil.rmtree(unpacked, ignore_errors=True)
    shutil.rmtree(dest, ignore_errors=True)
    run(["tar", "-x", "-C", out, "-f", tarball])
    os.rename(unpacked, dest)
    copy_tracked_files(source, dest, "debian")
    changed = subprocess.run(["git", "-C", source, "status", "--porcelain", "--untracked-files=no",
                              "--", ".", ":(exclude)debian"], stdout=subprocess.PIPE, text=True).stdout
    if changed.strip():
        print("Not in the packages (not committed):\n" + changed, file=sys.stderr)


def tree_ready():
    return os.path.exists(os.path.join(PKG_TREE, ".pelora-pkgtree-built"))


def vendor_id():
    """The USB vendor identifier configured into the build, as udev writes it."""
    with open(os.path.join(PKG_TREE, "generated", "paths.h")) as f:
        m = re.search(r"#define PELORA_USB_VENDOR_ID (0x[0-9a-fA-F]+)", f.read())
    return "%04x" % int(m.group(1), 16)


def source_models():
    d = os.path.join(harness.SOURCE, "models")
    if not os.path.isdir(d):
        return []
    return sorted(n for n in os.listdir(d) if n.endswith(".ini"))


def file_list(tops):
    """Every path below the given directories (files, links and directories)."""
    out = set()
    for top in tops:
        if not os.path.lexists(top):
            continue
        out.add(top)
        for d, dirs, files in os.walk(top):
            for n in dirs + files:
                out.add(os.path.join(d, n))
    return out


# ---------------------------------------------------------------- chroots
# Clean Debian systems made with debootstrap from the mirror apt uses on this
# machine, kept below the build tree (one tarball per suite, made once).
CHROOTS = os.path.join(harness.BUILD, "chroots")
DEBIAN13 = "trixie"


def apt_mirror():
    """The first Debian archive (not the security archive) in apt's sources."""
    files = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*"))
    for path in files:
        if not os.path.isfile(path):
            continue
        with open(path) as f:
            text = f.read()
        uris = re.findall(r"^URIs:\s*(\S+)", text, re.M)
        uris += re.findall(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)", text, re.M)
        for uri in uris:
            if "security" not in uri:
                return uri
    return "http://deb.debian.org/debian"


def base_tarball(suite, arch=None):
    """A debootstrap (variant buildd) of `suite`, of this machine's
    architecture or of `arch`, as a tarball below CHROOTS."""
    name = suite + ("-" + arch if arch else "")
    tarball = os.path.join(CHROOTS, name + "-buildd.tar.gz")
    if os.path.exists(tarball):
        return tarball
    tree = os.path.join(CHROOTS, name + "-debootstrap")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(CHROOTS, exist_ok=True)
    run(["debootstrap", "--variant=buildd"] + (["--arch=" + arch] if arch else []) +
        [suite, tree, apt_mirror()], timeout=1200)
    # apt fetches again what it needs; the downloaded packages are not kept.
    for deb in glob.glob(os.path.join(tree, "var", "cache", "apt", "archives", "*.deb")):
        os.remove(deb)
    run(["tar", "-C", tree, "-czf", tarball + ".part", "."], timeout=600)
    os.rename(tarball + ".part", tarball)
    shutil.rmtree(tree)
    return tarball


def unpack_chroot(suite, root, arch=None):
    """A fresh system of `suite` (of `arch`) in `root` (replacing what was there)."""
    tarball = base_tarball(suite, arch)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    run(["tar", "-C", root, "-xzf", tarball], timeout=600)
    shutil.copy("/etc/resolv.conf", os.path.join(root, "etc", "resolv.conf"))


def in_chroot(root, script, network=False, timeout=1800, check=True):
    """Runs the shell script `script` as root in the system at `root`, in a
    private mount namespace (/proc and /dev mounted there vanish with it)
    and, without `network`, in a network namespace of its own with only the
    loopback interface."""
    setup = ("set -e; mount -t proc proc \"$1/proc\"; mount --rbind /dev \"$1/dev\"; "
             "mount -t tmpfs tmpfs \"$1/tmp\"; ")
    if not network:
        setup = "ip link set lo up; " + setup
    args = ["unshare", "--mount", "--propagation", "private"]
    if not network:
        args.append("--net")
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8", "HOME": "/root",
           "DEBIAN_FRONTEND": "noninteractive"}
    return run(args + ["sh", "-c", setup + 'exec chroot "$1" /bin/sh -ec "$2"', "sh", root, script],
               env=env, timeout=timeout, check=check)
