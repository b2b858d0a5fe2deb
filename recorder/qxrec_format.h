// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Recordings of a session at the scan-core library's table of operations:
// the file format shared by the recorder (which writes it), the stand-in's
// replay and the qxrec-show reader. docs/recording.md describes the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qxsdk_records.h"

// File header: 8 magic bytes, the format version and the flags.
inline constexpr char kQxrecMagic[8] = {'Q', 'X', 'S', 'C', 'N', 'R', 'E', 'C'};
// Version 2 added the information, call-begun and end records and the
// ScanParam as the library left it; version 3 a CRC-32 of the header and
// of every record's head and body. Versions 1 and 2 are still read.
constexpr uint32_t QXREC_VERSION = 3;
constexpr uint32_t QXREC_VERSION_MIN = 1;
constexpr size_t QXREC_HEADER_SIZE = 16;
constexpr size_t QXREC_HEADER_SIZE_V3 = 20;  // the 16 bytes and their CRC-32
// Flag: the pages' pixels are not in the file, only their sizes and CRC-32.
constexpr uint32_t QXREC_FLAG_SIZES_ONLY = 1u;
// Flag (version 2): the device's name and address and the device
// information were removed (qxrec-strip -a); a replay does not compare them.
constexpr uint32_t QXREC_FLAG_NO_ADDRESSES = 2u;

// Record kinds: 0 .. QX_TABLE_SIZE - 1 are the operations by table
// position; CreateInstance has a kind of its own.
constexpr uint32_t QXREC_CREATE_INSTANCE = 0x100;
// Version 2: what the file is (process, program, libraries, settings).
constexpr uint32_t QXREC_INFO = 0x101;
// Version 2: a call begun, written before the call is forwarded, with the
// operation's position as first argument, the call's input arguments
// after it and the records passed in. Its completion is the operation's
// own record; a call that never returned has only this one.
constexpr uint32_t QXREC_BEGUN = 0x102;
// Version 2: the recording ends here (argument: QxrecEndReason); written
// after every UnInitialize, at the process's exit and at SIGTERM. A file whose last
// record is not an end record was cut short.
constexpr uint32_t QXREC_END = 0x103;
// Version 3: 3 = the process was ended by SIGTERM.
enum QxrecEndReason : int64_t { QXREC_END_UNINITIALIZE = 1, QXREC_END_EXIT = 2, QXREC_END_SIGNAL = 3 };

// Blobs a record carries (tag, then size and bytes).
enum QxrecTag : uint32_t {
  QXREC_SELECT = 1,       // QxDeviceSelect as passed (272)
  QXREC_DEVINFO = 2,      // QxDeviceInfo after the call (280)
  QXREC_CAPS_IN = 3,      // DevCapV1 as the caller filled it (1096)
  QXREC_CAPS = 4,         // DevCapV1 after the call (1096)
  QXREC_PUSHSCAN = 5,     // PushScanParameter after the call (168)
  QXREC_SCANPARAM = 6,    // ScanParam as passed (484)
  QXREC_BLOCK = 7,        // ScannedBmpData after the call (48)
  QXREC_PIXELS = 8,       // u64 size, u32 CRC-32, zlib stream of the page's dataSize bytes
  QXREC_PIXEL_SUM = 9,    // u64 size, u32 CRC-32 (pixels left out)
  QXREC_BITMAP_INFO = 10, // QxBitmapImageInfo returned (32)
  QXREC_SCANPARAM_OUT = 11,  // version 2: ScanParam as the library left it (484)
  QXREC_INFO_TEXT = 12,   // version 2: "key=value" lines of an information record
};

// Fixed sizes of the record heads.
constexpr size_t QXREC_RECORD_HEAD = 8;   // u32 kind, u32 body size
// Version 3: the 8 bytes, the CRC-32 of those 8 bytes, the CRC-32 of the
// body. A damaged size is told from a file cut short by the head's own
// checksum.
constexpr size_t QXREC_RECORD_HEAD_V3 = 16;
constexpr size_t QXREC_CALL_HEAD = 32;    // u64 time, u64 duration, u64 result, u32 thread, u32 argument count
constexpr size_t QXREC_PIXEL_HEAD = 12;   // u64 size, u32 CRC-32
// Bounds the reader enforces.
constexpr uint32_t QXREC_MAX_ARGS = 8;
constexpr uint32_t QXREC_MAX_BLOBS = 8;
constexpr uint64_t QXREC_MAX_PAGE = uint64_t{1} << 31;
constexpr uint32_t QXREC_MAX_INFO = 64 * 1024;
// Times: a call longer than an hour, or a start later than 2^53 ns (104
// days) into the recording, is damage, not a measurement.
constexpr uint64_t QXREC_MAX_DURATION_NS = uint64_t{3600} * 1000000000;
constexpr uint64_t QXREC_MAX_TIME_NS = uint64_t{1} << 53;

// One blob of a record: where its bytes are in the recording.
struct QxrecBlob {
  uint32_t tag = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// One record: an operation called (or CreateInstance).
struct QxrecCall {
  uint32_t kind = 0;
  uint64_t offset = 0;    // of the record in the file
  uint64_t t_ns = 0;      // start of the call, since the recording began
  uint64_t dur_ns = 0;    // how long the call took
  uint64_t result = 0;    // CreateInstance: 1 object, 0 NULL
  uint32_t thread = 0;    // calling thread, numbered in order of first call
  std::vector<int64_t> args;
  std::vector<QxrecBlob> blobs;
};

// A file mapped read-only; unmapped with the record.
struct QxrecMapping {
  const uint8_t* data = nullptr;
  size_t size = 0;
  QxrecMapping() = default;
  QxrecMapping(QxrecMapping&& o) noexcept : data(o.data), size(o.size) { o.data = nullptr, o.size = 0; }
  QxrecMapping& operator=(QxrecMapping&& o) noexcept;
  QxrecMapping(const QxrecMapping&) = delete;
  QxrecMapping& operator=(const QxrecMapping&) = delete;
  ~QxrecMapping();
};

// A recording read into memory (bytes) or mapped (map); the blobs point
// into its bytes. calls holds every record in file order (the completion
// order of the calls; information, begun and end records included).
struct QxrecRecording {
  std::vector<uint8_t> bytes;
  QxrecMapping map;
  uint32_t version = 0;
  uint32_t flags = 0;
  std::vector<QxrecCall> calls;
  bool complete = false;  // version 2: the last record is an end record
  uint64_t cut_at = 0;    // version 2: offset of an incomplete last record, left out (0: none)
  uint64_t cut_bytes = 0; // the bytes of that incomplete record
  const uint8_t* data() const { return map.data ? map.data : bytes.data(); }
  size_t size() const { return map.data ? map.size : bytes.size(); }
};

// Pixel blob contents.
struct QxrecPixels {
  uint64_t size = 0;
  uint32_t crc = 0;
  const uint8_t* z = nullptr;  // zlib stream (QXREC_PIXELS), else null
  size_t z_size = 0;
};

// The name of a record kind ("GetScanStatus", "Unlisted", "CreateInstance").
const char* qxrec_kind_name(uint32_t kind);

// The blob of a tag, or null.
const QxrecBlob* qxrec_blob(const QxrecCall& call, uint32_t tag);

// Splits a pixel blob; false when it is too short.
bool qxrec_pixels(const QxrecBlob& blob, QxrecPixels& out);

// Inflates a QXREC_PIXELS blob into out (pixels.size bytes); false when
// the stream is damaged, too short or too long, or the CRC-32 differs.
bool qxrec_inflate(const QxrecPixels& pixels, uint8_t* out, std::string& error);

// Inflates a QXREC_PIXELS blob in pieces of at most 64 KiB, each handed to
// sink (null: only checked), so that no more than a piece is held; the
// same checks as qxrec_inflate.
using QxrecSink = void (*)(void* ctx, const uint8_t* data, size_t size);
bool qxrec_inflate_stream(const QxrecPixels& pixels, QxrecSink sink, void* ctx, std::string& error);

// Parses and checks a recording held in rec.bytes: header, every record's
// bounds, the blobs each operation must carry and their sizes, and (when
// check_pixels) every page's zlib stream and CRC-32 up to max_page bytes
// per page. On failure: false, with a message naming the byte offset.
bool qxrec_parse(QxrecRecording& rec, std::string& error, bool check_pixels = true,
                 uint64_t max_page = QXREC_MAX_PAGE);

// Maps a regular file into rec.map and parses it, every page's pixels
// checked; error begins with the path.
bool qxrec_load(const std::string& path, QxrecRecording& rec, std::string& error);

// Maps a regular file into rec.map and parses it without inflating the
// pages (each page is checked when it is inflated); error begins with the
// path. Never blocks on a FIFO or a device.
bool qxrec_map(const std::string& path, QxrecRecording& rec, std::string& error);

// Whether a record is an operation's call (or CreateInstance), not an
// information, begun or end record.
inline bool qxrec_is_call(const QxrecCall& c) { return c.kind < QX_TABLE_SIZE || c.kind == QXREC_CREATE_INSTANCE; }

// The bytes of a page that an image block describes, bounded by its own
// fields and its dataSize: lines of 3 x width (24-bit), width (8-bit) or
// bytesPerLine (1-bit, the last line (width + 7) / 8) bytes. 0 when the
// block describes no pixels.
uint64_t qxrec_described_bytes(const ScannedBmpData& block);

// The name of a scan status value ("XFERREADY"), or null.
const char* qxrec_status_name(uint64_t status);

// ---- Writing ----

// A blob to write.
struct QxrecOutBlob {
  uint32_t tag;
  const void* data;
  uint32_t size;
};

// The file header.
std::string qxrec_encode_header(uint32_t flags, uint32_t version = QXREC_VERSION);

// One record, in the layout of a format version.
std::string qxrec_encode_call(uint32_t kind, uint64_t t_ns, uint64_t dur_ns, uint64_t result, uint32_t thread,
                              const std::vector<int64_t>& args, const std::vector<QxrecOutBlob>& blobs,
                              uint32_t version = QXREC_VERSION);

// The size of an end record of the current version, and the record
// itself written into out without taking memory (a signal handler may
// call it).
constexpr size_t QXREC_END_SIZE = QXREC_RECORD_HEAD_V3 + QXREC_CALL_HEAD + 8 + 4;
void qxrec_encode_end(uint8_t (&out)[QXREC_END_SIZE], uint64_t t_ns, uint32_t thread, int64_t reason);

// The bytes of a pixel blob: size, CRC-32 and (unless sizes_only) the
// zlib stream of data, compressed in pieces on up to threads threads.
// False when memory for the stream is short.
bool qxrec_encode_pixels(const uint8_t* data, uint64_t size, bool sizes_only, std::string& out,
                         unsigned threads = 1);

// The information text of a copy made by qxrec-strip: the pixels line
// says the copy holds sizes only; with anonymous, what names the user or
// the machine is left out (process numbers, paths but their base names,
// settings values that are no numbers, comments, unknown keys).
std::string qxrec_strip_info(std::string_view text, bool anonymous);
