"""Shared helpers of the end-to-end tests.

The tests run against the build tree: the backend and the stand-in
scan-core library are found through LD_LIBRARY_PATH, the SANE dll
meta-backend through a private SANE_CONFIG_DIR whose dll.conf names
pelora1, and every fixed path of the backend and the tool lies below
PELORA_ROOT_DIR (the build's PELORA_ROOT).
"""
import os
import shutil
import subprocess
import tempfile

SOURCE = os.environ["PELORA_SOURCE_DIR"]
BUILD = os.environ["PELORA_BUILD_DIR"]
ROOT = os.environ["PELORA_ROOT_DIR"]
BACKEND = os.environ["PELORA_BACKEND"]
BACKEND_DIR = os.environ["PELORA_BACKEND_DIR"]
SCANCORE_DIR = os.environ["PELORA_SCANCORE_DIR"]
TOOL = os.environ["PELORA_TOOL"]
SANITIZE = os.environ.get("PELORA_SANITIZE", "")

# Fixed paths below the root (the backend's and the tool's).
SETTINGS = ROOT + "/usr/local/etc/sane.d/pelora1.ini"
LOG = ROOT + "/tmp/pelora1.log"
MODEL_DIR = ROOT + "/opt/pelora/scanner/pelora1/models"
NETDEV = ROOT + "/etc/opt/pelora/scanner/pelora1/zksanenetdevice.cfg"
TOOL_DIR = ROOT + "/etc/opt/orvane/scanner/orvane3/bin"
TOOL_NETDEV = TOOL_DIR + "/zksanenetdevice.cfg"
TOOL_MODEL_DIR = TOOL_DIR + "/models"
TOOL_EXTRA_MODEL = TOOL_DIR + "/Zksane.ini"
TOOL_PROGRAM_DIR = ROOT + "/opt/orvane/scanner/orvane3/bin"
ROOT_TMP = ROOT + "/tmp"


def reset_root():
    """Empties the root and creates its directories."""
    if os.path.isdir(ROOT):
        shutil.rmtree(ROOT)
    for d in (os.path.dirname(SETTINGS), ROOT_TMP, MODEL_DIR,
              os.path.dirname(NETDEV), TOOL_MODEL_DIR, TOOL_PROGRAM_DIR):
        os.makedirs(d, exist_ok=True)


def write_file(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


def write_settings(values):
    """Writes the backend settings file from a dict (KEY=VALUE lines)."""
    write_file(SETTINGS, "".join("%s=%s\n" % kv for kv in values.items()))


def write_plain_model_file(name, lines, directory=MODEL_DIR):
    """A plain model file: "[Support Model]" and the given model lines."""
    write_file(os.path.join(directory, name),
               "[Support Model]\n" + "".join(l + "\n" for l in lines))


def write_profile(path, values):
    """A stand-in library profile (KEY=VALUE lines) from a dict."""
    write_file(path, "".join("%s=%s\n" % kv for kv in values.items()))


_sane_config = None


def sane_config_dir():
    """A private SANE configuration directory whose dll.conf names pelora1."""
    global _sane_config
    if _sane_config is None:
        _sane_config = tempfile.mkdtemp(prefix="sanecfg", dir=BUILD)
        write_file(os.path.join(_sane_config, "dll.conf"), "pelora1\n")
    return _sane_config


def sane_env(extra=None):
    """Environment for a SANE front end that loads the built backend."""
    env = dict(os.environ)
    env["SANE_CONFIG_DIR"] = sane_config_dir()
    env["LD_LIBRARY_PATH"] = BACKEND_DIR + ":" + SCANCORE_DIR + (
        ":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    preload = sanitizer_preload()
    if preload:
        env["LD_PRELOAD"] = preload + (
            " " + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
        # The front end itself is not instrumented: its own leaks are not
        # ours (the backend's are caught by the checked allocator and
        # valgrind); every other report stops the process.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0:abort_on_error=0")
    if extra:
        env.update(extra)
    return env


def sanitizer_preload():
    """The sanitizer runtime that an uninstrumented front end must preload
    to load an instrumented backend, or "" for a plain build."""
    lib = {"address": "libasan.so", "thread": "libtsan.so"}.get(SANITIZE)
    if not lib:
        return ""
    return subprocess.run(["gcc", "-print-file-name=" + lib],
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def run(args, env=None, timeout=120, input=None, check=False):
    """Runs a program; returns the CompletedProcess (bytes)."""
    return subprocess.run(args, env=env, timeout=timeout, input=input,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=check)


def scanimage(args, extra_env=None, timeout=120):
    return run(["scanimage"] + list(args), env=sane_env(extra_env), timeout=timeout)
