"""The rig of the front-end tests: the project's model catalogue below the
root, the simulated scanner registered in the network device file, a
profile and a trace of the stand-in library, and the images a front end
must receive (qxsim-expect)."""
import os
import shutil

import harness
import qxsim

# A model of the project's catalogue with feeder and duplex; the stand-in
# answers for any address, so no traffic leaves the test.
MODEL = "NX-4000"
FRIENDLY = "sim"
DEVICE = "net1;dev0"
SANE_NAME = "pelora1:" + DEVICE

FLATBED = "FlatBed"
FEEDER = "Automatic Document Feeder(left aligned)"
DUPLEX = "Automatic Document Feeder(left aligned,Duplex)"
CARD = "Card Slot"
CARD_DUPLEX = "Card Slot(Duplex)"


class Rig:
    """A fresh root with the simulated scanner. `profile` holds the stand-in
    library's settings (docs/scancore.md)."""

    def __init__(self, tmpdir, profile=None):
        harness.reset_root()
        models = os.path.join(harness.SOURCE, "models")
        for n in os.listdir(models):
            if n.endswith(".ini"):
                shutil.copy(os.path.join(models, n), harness.MODEL_DIR)
        harness.write_file(harness.NETDEV, 'DEVICE=%s , "%s" , 0xf0a5:0x1400 , IP-ADDRESS=127.0.0.1 \n'
                           % (FRIENDLY, MODEL))
        self.profile = os.path.join(tmpdir, "profile")
        self.trace = os.path.join(tmpdir, "trace")
        harness.write_profile(self.profile, profile or {})
        if os.path.exists(self.trace):
            os.remove(self.trace)

    def env(self, extra=None):
        e = harness.sane_env(qxsim.env(self.profile, self.trace))
        if extra:
            e.update(extra)
        return e

    def expected(self, page, job=None):
        """PNM bytes of a page of the last (or job-th) job, None if none."""
        return qxsim.expected_page(self.trace, page, self.profile, job)

    def jobs(self):
        return [f for op, f in qxsim.trace_ops(self.trace, "StartScanning") if f.get("result") == "0x0"]

    def errors(self):
        return qxsim.trace_errors(self.trace)


def pnm_pixels(data):
    """(magic, width, height, maxval or None, pixel bytes) of one PNM image."""
    fields, pos = [], 0
    need = 3 if data[:2] == b"P4" else 4
    while len(fields) < need:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    magic, w, h = fields[0].decode(), int(fields[1]), int(fields[2])
    maxval = int(fields[3]) if need == 4 else None
    return magic, w, h, maxval, data[pos:]
