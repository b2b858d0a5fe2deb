#!/usr/bin/env python3
"""End-to-end benchmark: scanimage scanning a duplex feeder batch at 300 dpi
in colour from the simulated scanner, against scanimage scanning the same
number and size of frames from SANE's own `test` backend, in the same run.

Prints CPU time per page (user + system of the scanimage process, which
holds the backend, its reader thread and the simulated library) and peak
memory (maximum resident set size), each as a ratio to the test backend,
and the peak memory above a one-frame scan of the same backend compared with
the size of one page image.

    bench/e2e_bench.py BUILD_DIR [SHEETS] [PAGE_MS]

BUILD_DIR is a build tree configured with PELORA_ROOT=BUILD_DIR/root
(scripts/bench.sh makes one). PAGE_MS is the simulated device's time per
page (default 100 ms, a fast document scanner); the reader thread takes each
page when the device has it ready, so a device faster than the front end
lets finished pages queue up.
"""
import os
import shutil
import subprocess
import sys
import tempfile

build = os.path.abspath(sys.argv[1])
sheets = int(sys.argv[2]) if len(sys.argv) > 2 else 20
page_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 100
source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
root = os.path.join(build, "root")
work = tempfile.mkdtemp(prefix="e2e-bench", dir=build)

# The backend's fixed files below the root.
models = os.path.join(root, "opt/pelora/scanner/pelora1/models")
netdev = os.path.join(root, "etc/opt/pelora/scanner/pelora1/zksanenetdevice.cfg")
settings = os.path.join(root, "usr/local/etc/sane.d/pelora1.ini")
for d in (models, os.path.dirname(netdev), os.path.dirname(settings)):
    os.makedirs(d, exist_ok=True)
for name in os.listdir(os.path.join(source, "models")):
    if name.endswith(".ini"):
        shutil.copy(os.path.join(source, "models", name), models)
with open(netdev, "w") as f:
    f.write('DEVICE=bench , "ABC100" , Unknown , IP-ADDRESS=127.0.0.1 \n')
with open(settings, "w") as f:
    f.write("")
profile = os.path.join(work, "profile")
with open(profile, "w") as f:
    f.write("sheets=%d\npage_ms=%d\n" % (sheets, page_ms))

conf = os.path.join(work, "sane.d")
os.makedirs(conf)
with open(os.path.join(conf, "dll.conf"), "w") as f:
    f.write("pelora1\ntest\n")
env = dict(os.environ)
env.update(SANE_CONFIG_DIR=conf, QXSIM_PROFILE=profile,
           LD_LIBRARY_PATH=os.path.join(build, "backend") + ":" + os.path.join(build, "scancore"))

# 300 dpi colour frames of the same size from both backends.
WIDTH_MM, HEIGHT_MM, DPI = "200", "200", "300"  # the test backend's largest area


def device_cpu(trace):
    """Processor seconds the simulated device spent making page images, from
    the last ReadImageData line of its trace."""
    value = 0
    if os.path.exists(trace):
        for line in open(trace):
            if line.startswith("ReadImageData ") and "device_cpu_us=" in line:
                value = int(line.split("device_cpu_us=")[1].split()[0])
        os.remove(trace)
    return value / 1e6


def measure(args):
    """(user + system seconds less the simulated device's, peak RSS in KiB,
    files written, size of a file, standard error) of scanimage."""
    out = tempfile.mkdtemp(dir=work)
    trace = os.path.join(work, "trace")
    p = subprocess.Popen(["scanimage"] + args + ["--batch=" + os.path.join(out, "p%d.pnm")],
                         env=dict(env, QXSIM_TRACE=trace), stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    err = p.stderr.read().decode(errors="replace")
    pages = sorted(os.listdir(out))
    size = os.path.getsize(os.path.join(out, pages[0])) if pages else 0
    shutil.rmtree(out)
    cpu = usage.ru_utime + usage.ru_stime
    return cpu, cpu - device_cpu(trace), usage.ru_maxrss, len(pages), size, err


pelora = ["-d", "pelora1:net1;dev0", "--source", "Automatic Document Feeder(left aligned,Duplex)",
          "--mode", "24bit Color[Fast]", "--resolution", DPI, "-x", WIDTH_MM, "-y", HEIGHT_MM]
frames = 2 * sheets
test = ["-d", "test", "--mode", "Color", "--resolution", DPI, "-x", WIDTH_MM, "-y", HEIGHT_MM,
        "--source", "Flatbed", "--batch-count=%d" % frames]

raw_p, cpu_p, rss_p, n_p, size_p, err_p = measure(pelora)
raw_t, cpu_t, rss_t, n_t, size_t, err_t = measure(test)
with open(profile, "w") as f:
    f.write("sheets=1\npage_ms=%d\n" % page_ms)
one = ["-d", "pelora1:net1;dev0", "--source", "Automatic Document Feeder(left aligned)",
       "--mode", "24bit Color[Fast]", "--resolution", DPI, "-x", WIDTH_MM, "-y", HEIGHT_MM]
_, _, rss_1, n_1, _, _ = measure(one)

if n_p != frames or n_t != frames:
    print("page counts differ: pelora1 %d, test %d, expected %d" % (n_p, n_t, frames))
    print(err_p[-2000:], err_t[-2000:])
    sys.exit(1)
print("scanimage, %d-sheet duplex batch (%d frames of %d bytes), 200 x 200 mm %s dpi colour" % (sheets, frames, size_p, DPI))
print("  %-28s %10s %12s %12s" % ("", "CPU s/page", "(with device)", "peak RSS MiB"))
print("  %-28s %10.4f %12.4f %12.1f" % ("pelora1 (simulated scanner)", cpu_p / n_p, raw_p / n_p, rss_p / 1024))
print("  %-28s %10.4f %12.4f %12.1f" % ("test backend", cpu_t / n_t, raw_t / n_t, rss_t / 1024))
print("  ratio CPU per page pelora1/test: %.2f   (target <= 1; %.2f with the simulated device's"
      " drawing of the pages)" % ((cpu_p / n_p) / (cpu_t / n_t), (raw_p / n_p) / (raw_t / n_t)))
print("  ratio peak RSS pelora1/test:     %.2f" % (rss_p / rss_t))
page = size_p
above = (rss_p - rss_1) * 1024
print("  peak RSS of the batch above a one-page scan: %.1f MiB = %.2f page images"
      " (one-page scan itself: %.1f MiB)" % (above / 2**20, above / page, rss_1 / 1024))
shutil.rmtree(work)
