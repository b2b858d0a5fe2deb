# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The records of a recording (docs/recording.md), for tests that cut or
change one: each record's offset, kind, times, result, thread and
arguments, and a way to write one field back."""
import struct

HEADER = 16
CREATE_INSTANCE, INFO, BEGUN, END = 0x100, 0x101, 0x102, 0x103
GET_SCAN_STATUS, READ_IMAGE_DATA = 20, 16


class Record:
    def __init__(self, data, offset):
        self.offset = offset
        self.kind, self.size = struct.unpack_from("<II", data, offset)
        body = offset + 8
        self.t_ns, self.dur_ns, self.result, self.thread, nargs = struct.unpack_from("<QQQII", data, body)
        self.args = list(struct.unpack_from("<%dq" % nargs, data, body + 32))
        self.end = body + self.size

    def __repr__(self):
        return "Record(kind=%#x, offset=%d)" % (self.kind, self.offset)


def records(data):
    """The records of a recording's bytes, in file order."""
    out, pos = [], HEADER
    while pos < len(data):
        r = Record(data, pos)
        out.append(r)
        pos = r.end
    return out


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    return data, records(data)


def with_duration(data, record, dur_ns):
    """The bytes with one record's duration replaced."""
    at = record.offset + 8 + 8
    return data[:at] + struct.pack("<Q", dur_ns) + data[at + 8:]
