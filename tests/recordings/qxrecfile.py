# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The records of a recording (docs/recording.md), for tests that cut or
change one: each record's offset, kind, times, result, thread and
arguments, and a way to write one field back (with the checksums of
format version 3 made again)."""
import struct
import zlib

CREATE_INSTANCE, INFO, BEGUN, END = 0x100, 0x101, 0x102, 0x103
GET_SCAN_STATUS, READ_IMAGE_DATA, START_SCANNING = 20, 16, 15


def version(data):
    return struct.unpack_from("<I", data, 8)[0]


def header_size(data):
    return 20 if version(data) >= 3 else 16


def head_size(data):
    """The size of a record's head: kind and size (and their CRC-32 and the
    body's from version 3)."""
    return 16 if version(data) >= 3 else 8


class Record:
    def __init__(self, data, offset):
        self.offset = offset
        self.kind, self.size = struct.unpack_from("<II", data, offset)
        self.body = offset + head_size(data)
        self.t_ns, self.dur_ns, self.result, self.thread, nargs = struct.unpack_from("<QQQII", data, self.body)
        if nargs > 8 or self.body + self.size > len(data):
            raise ValueError("a record cut short or damaged at byte %d" % offset)
        self.args = list(struct.unpack_from("<%dq" % nargs, data, self.body + 32))
        self.end = self.body + self.size

    def __repr__(self):
        return "Record(kind=%#x, offset=%d)" % (self.kind, self.offset)


def records(data):
    """The records of a recording's bytes, in file order."""
    out, pos = [], header_size(data)
    while pos < len(data):
        r = Record(data, pos)
        out.append(r)
        pos = r.end
    return out


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    return data, records(data)


def resealed(data, record):
    """The bytes with one record's checksums made again (version 3)."""
    if version(data) < 3:
        return data
    head = struct.pack("<II", record.kind, record.size)
    sums = struct.pack("<II", zlib.crc32(head), zlib.crc32(data[record.body:record.end]))
    return data[:record.offset + 8] + sums + data[record.offset + 16:]


def with_duration(data, record, dur_ns):
    """The bytes with one record's duration replaced."""
    at = record.body + 8
    return resealed(data[:at] + struct.pack("<Q", dur_ns) + data[at + 8:], record)


def encode(kind, args=(), blobs=(), t_ns=0, dur_ns=0, result=0, thread=0):
    """One record of format version 3; blobs are (tag, bytes)."""
    body = struct.pack("<QQQII", t_ns, dur_ns, result, thread, len(args))
    body += b"".join(struct.pack("<q", a) for a in args)
    body += struct.pack("<I", len(blobs)) + b"".join(struct.pack("<II", t, len(b)) + b for t, b in blobs)
    head = struct.pack("<II", kind, len(body))
    return head + struct.pack("<II", zlib.crc32(head), zlib.crc32(body)) + body


def header(flags=0):
    """The header of format version 3."""
    h = b"QXSCNREC" + struct.pack("<II", 3, flags)
    return h + struct.pack("<I", zlib.crc32(h))
