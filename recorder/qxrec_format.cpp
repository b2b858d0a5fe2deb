// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Recordings of the scan-core library's operations: encoding and the
// checked reader.
#include "qxrec_format.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <algorithm>
#include <system_error>
#include <thread>

namespace {

// What a record of each kind must carry.
struct KindRule {
  uint32_t kind;
  const char* name;
  uint32_t args;
  uint32_t tags[2];  // required blobs (0: none)
};

// Table positions without a row are still accepted, as unlisted operations that carry nothing (see
// check_call). QXREC_BEGUN has no row because its arguments depend on the operation it announces;
// check_begun works them out from that operation's row.
const KindRule kRules[] = {
    {QX_POS_INITIALIZE, "Initialize", 2, {}},
    {QX_POS_UNINITIALIZE, "UnInitialize", 0, {}},
    {QX_POS_ENUMERATE_DEVICE, "EnumerateDevice", 2, {}},
    {QX_POS_SELECT_DEVICE, "SelectDevice", 0, {QXREC_SELECT}},
    {QX_POS_GET_SELECTED_DEV_INFO, "GetSelectedDevInfo", 0, {QXREC_DEVINFO}},
    {QX_POS_CHECK_CONNECTION, "CheckConnection", 0, {}},
    {QX_POS_QUERY_DEVICE_CAPABILITIES, "QueryDeviceCapabilities", 1, {QXREC_CAPS_IN, QXREC_CAPS}},
    {QX_POS_GET_ICC_PROFILE, "GetIccProfile", 2, {}},
    {QX_POS_GET_PUSH_SCAN_PARAMETER, "GetPushScanParameter", 1, {QXREC_PUSHSCAN}},
    {QX_POS_IS_ADF_INSERTED, "IsAdfInserted", 0, {}},
    {QX_POS_START_SCANNING, "StartScanning", 0, {QXREC_SCANPARAM}},
    {QX_POS_READ_IMAGE_DATA, "ReadImageData", 1, {QXREC_BLOCK}},
    {QX_POS_ABORT_SCANNING, "AbortScanning", 0, {}},
    {QX_POS_FREE_IMAGE_DATA, "FreeImageData", 1, {}},
    {QX_POS_GET_SCAN_STATUS, "GetScanStatus", 0, {}},
    {QX_POS_GET_CURRENT_RECEIVED_LINES, "GetCurrentReceivedLines", 1, {}},
    {QX_POS_GET_SCAN_BITMAP_IMAGE_INFO, "GetScanBitmapImageInfo", 0, {QXREC_BITMAP_INFO}},
    {QXREC_CREATE_INSTANCE, "CreateInstance", 0, {}},
    {QXREC_INFO, "Info", 0, {QXREC_INFO_TEXT}},
    {QXREC_END, "End", 1, {}},
};

const KindRule* rule_of(uint32_t kind) {
  for (const KindRule& r : kRules)
    if (r.kind == kind) return &r;
  return nullptr;
}

// Size of a fixed-size blob; 0 for the pixel blobs (checked apart).
uint32_t blob_size(uint32_t tag) {
  // The sizes are those of the structures in memory, so a change to the size of one makes its
  // blobs in existing recordings fail in parse_body. QXREC_INFO_TEXT also lands in the default, as
  // its length varies.
  switch (tag) {
    case QXREC_SELECT: return sizeof(QxDeviceSelect);
    case QXREC_DEVINFO: return sizeof(QxDeviceInfo);
    case QXREC_CAPS_IN:
    case QXREC_CAPS: return sizeof(DevCapV1);
    case QXREC_PUSHSCAN: return sizeof(PushScanParameter);
    case QXREC_SCANPARAM:
    case QXREC_SCANPARAM_OUT: return sizeof(ScanParam);
    case QXREC_BLOCK: return sizeof(ScannedBmpData);
    case QXREC_BITMAP_INFO: return sizeof(QxBitmapImageInfo);
    default: return 0;
  }
}

// Copies the bytes, since fields in the file lie at offsets that need not suit T's alignment.
// Values are in the byte order of the machine, here and in put().
template <typename T>
T get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// A cursor over the file's bytes that fails instead of reading past them.
struct Cursor {
  const uint8_t* base;
  size_t pos;
  size_t end;
  bool take(size_t n, const uint8_t*& at) {
    // Subtracting keeps a huge n from wrapping, which pos + n could do; it relies on pos never
    // passing end. On failure neither pos nor at changes.
    if (end - pos < n) return false;
    at = base + pos;
    pos += n;
    return true;
  }
};

std::string at_byte(const char* what, size_t offset, const std::string& detail = "") {
  return std::string(what) + " at byte " + std::to_string(offset) + (detail.empty() ? "" : ": " + detail);
}

// The record at cur (its head already read), into call.
bool parse_body(Cursor body, QxrecCall& call, std::string& error) {
  const uint8_t* p;
  // The fixed fields take 32 bytes: time, duration and result of 8 each, thread and argument count
  // of 4 each. body is a copy of the cursor, so the caller's position does not move.
  if (!body.take(QXREC_CALL_HEAD, p)) {
    error = "record shorter than its head";
    return false;
  }
  call.t_ns = get<uint64_t>(p);
  call.dur_ns = get<uint64_t>(p + 8);
  call.result = get<uint64_t>(p + 16);
  call.thread = get<uint32_t>(p + 24);
  if (call.dur_ns > QXREC_MAX_DURATION_NS || call.t_ns > QXREC_MAX_TIME_NS) {
    error = "time of " + std::to_string(call.t_ns) + " ns, duration of " + std::to_string(call.dur_ns) + " ns";
    return false;
  }
  uint32_t nargs = get<uint32_t>(p + 28);
  if (nargs > QXREC_MAX_ARGS) {
    error = std::to_string(nargs) + " arguments";
    return false;
  }
  for (uint32_t i = 0; i < nargs; ++i) {
    if (!body.take(8, p)) {
      error = "arguments past the record's end";
      return false;
    }
    call.args.push_back(get<int64_t>(p));
  }
  if (!body.take(4, p)) {
    error = "no blob count";
    return false;
  }
  uint32_t nblobs = get<uint32_t>(p);
  if (nblobs > QXREC_MAX_BLOBS) {
    error = std::to_string(nblobs) + " blobs";
    return false;
  }
  for (uint32_t i = 0; i < nblobs; ++i) {
    QxrecBlob blob;
    if (!body.take(8, p)) {
      error = "blob head past the record's end";
      return false;
    }
    blob.tag = get<uint32_t>(p);
    blob.size = get<uint32_t>(p + 4);
    // blob.data points into the recording's own bytes; nothing is copied. A call's blobs are
    // therefore usable only as long as those bytes stay in place.
    if (!body.take(blob.size, blob.data)) {
      error = "blob of " + std::to_string(blob.size) + " bytes past the record's end";
      return false;
    }
    uint32_t want = blob_size(blob.tag);
    bool pixels = blob.tag == QXREC_PIXELS || blob.tag == QXREC_PIXEL_SUM;
    if (blob.tag == QXREC_INFO_TEXT) {
      if (blob.size > QXREC_MAX_INFO) {
        error = "information of " + std::to_string(blob.size) + " bytes";
        return false;
      }
    } else if (!want && !pixels) {
      error = "unknown blob tag " + std::to_string(blob.tag);
      return false;
    }
    // Size 0: the caller passed no record.
    if (want && blob.size != 0 && blob.size != want) {
      error = "blob " + std::to_string(blob.tag) + " of " + std::to_string(blob.size) + " bytes, expected " +
              std::to_string(want);
      return false;
    }
    // With duplicates refused here, the first match that qxrec_blob finds is the only one.
    if (qxrec_blob(call, blob.tag)) {
      error = "blob " + std::to_string(blob.tag) + " twice";
      return false;
    }
    call.blobs.push_back(blob);
  }
  if (body.pos != body.end) {
    error = "bytes after the last blob";
    return false;
  }
  return true;
}

// The kind's rules: argument count, required blobs, and for ReadImageData
// pixels that agree with the image block.
// A call-begun record: the operation's position, its input arguments and
// the records passed in.
bool check_begun(const QxrecCall& call, std::string& error) {
  if (call.args.empty() || call.args[0] < 0 || call.args[0] >= QX_TABLE_SIZE) {
    error = "no operation position";
    return false;
  }
  const KindRule* rule = rule_of(static_cast<uint32_t>(call.args[0]));
  // The position plus the operation's own arguments: a begun ReadImageData has 2, an operation
  // without a rule exactly 1.
  if (call.args.size() != 1 + (rule ? rule->args : 0)) {
    error = std::to_string(call.args.size()) + " arguments";
    return false;
  }
  for (const QxrecBlob& b : call.blobs)
    if (b.tag != QXREC_SELECT && b.tag != QXREC_CAPS_IN && b.tag != QXREC_SCANPARAM) {
      error = "blob " + std::to_string(b.tag) + " in a call begun";
      return false;
    }
  return true;
}

// Checks a parsed record against its kind: version, argument count, required blobs, allowed blobs,
// then pixels. error must be empty on entry, since several exits return error.empty(). With
// check_pixels false, compressed data is not inflated, so damage inside it goes unnoticed until a
// caller inflates it.
bool check_call(const QxrecCall& call, uint32_t version, uint32_t flags, bool check_pixels, uint64_t max_page,
                std::string& error) {
  bool later = call.kind == QXREC_INFO || call.kind == QXREC_BEGUN || call.kind == QXREC_END;
  if (later && version < 2) {
    error = "record kind " + std::to_string(call.kind) + " in a recording of format version 1";
    return false;
  }
  if (call.kind == QXREC_BEGUN) return check_begun(call, error);
  const KindRule* rule = rule_of(call.kind);
  if (call.kind >= QX_TABLE_SIZE && !rule) {
    error = "unknown record kind " + std::to_string(call.kind);
    return false;
  }
  if (!rule) {
    if (!call.args.empty() || !call.blobs.empty()) error = "arguments or blobs for an unlisted position";
    return error.empty();
  }
  const char* name = rule->name;
  if (call.args.size() != rule->args) {
    error = std::string(name) + " with " + std::to_string(call.args.size()) + " arguments";
    return false;
  }
  // Presence is what counts here: a required blob of size 0 passes, as when the caller gave no
  // record.
  for (uint32_t tag : rule->tags)
    if (tag && !qxrec_blob(call, tag)) {
      error = std::string(name) + " lacks blob " + std::to_string(tag);
      return false;
    }
  for (const QxrecBlob& b : call.blobs) {
    bool allowed = b.tag == QXREC_PIXELS || b.tag == QXREC_PIXEL_SUM;
    for (uint32_t tag : rule->tags) allowed = allowed || tag == b.tag;
    allowed = allowed || (b.tag == QXREC_SCANPARAM_OUT && call.kind == QX_POS_START_SCANNING && version >= 2);
    if (!allowed) {
      error = std::string(name) + " with blob " + std::to_string(b.tag);
      return false;
    }
  }
  const QxrecBlob* px = qxrec_blob(call, QXREC_PIXELS);
  const QxrecBlob* sum = qxrec_blob(call, QXREC_PIXEL_SUM);
  if (call.kind != QX_POS_READ_IMAGE_DATA) {
    if (px || sum) error = std::string(name) + " with pixels";
    return error.empty();
  }
  const QxrecBlob* bb = qxrec_blob(call, QXREC_BLOCK);
  ScannedBmpData block{};
  // bb cannot be null, because the required-blob loop found QXREC_BLOCK. An empty one leaves block
  // zeroed, which describes no image. pDataPtr is an address of the recorded process and is only
  // compared with null.
  if (bb->size) std::memcpy(&block, bb->data, sizeof block);
  // Version 1 took the pixels of every block with a pointer; version 2
  // those of a page delivered (result 0) that describes any.
  bool has_image = version < 2 ? block.pDataPtr != nullptr && block.dataSize > 0
                               : call.result == 0 && qxrec_described_bytes(block) > 0;
  if (px && sum) error = "ReadImageData with both pixels and a pixel sum";
  else if (has_image && !px && !sum) error = "ReadImageData of a page without its pixels";
  else if (!has_image && (px || sum)) error = "ReadImageData with pixels for a page without image";
  else if (px && (flags & QXREC_FLAG_SIZES_ONLY)) error = "pixels in a recording of sizes only";
  if (!error.empty() || !has_image) return error.empty();
  QxrecPixels pixels;
  if (!qxrec_pixels(px ? *px : *sum, pixels)) {
    error = "pixel blob shorter than its head";
    return false;
  }
  // Version 1 stored all of dataSize, later versions just the bytes that the page's dimensions
  // describe.
  uint64_t want = version < 2 ? static_cast<uint64_t>(block.dataSize) : qxrec_described_bytes(block);
  if (pixels.size != want) {
    error = "pixels of " + std::to_string(pixels.size) + " bytes for a page of " + std::to_string(want);
    return false;
  }
  if (!px || !check_pixels) return true;
  // zlib's deflate makes at most about 1032 bytes of one: a page larger
  // than that is damaged, whatever its stream holds.
  if (px && pixels.size / 1032 > pixels.z_size + 64) {
    // The test divides the page size instead of multiplying z_size, which keeps it clear of
    // overflow; the 64 leaves room for small pages. A page of 10,000,000 bytes needs at least
    // 9,625 compressed bytes: 10,000,000 / 1032 is 9,689, less 64.
    error = "pixel data of " + std::to_string(pixels.z_size) + " bytes for a page of " + std::to_string(pixels.size);
    return false;
  }
  if (pixels.size > max_page) {
    error = "page of " + std::to_string(pixels.size) + " bytes";
    return false;
  }
  return qxrec_inflate_stream(pixels, nullptr, nullptr, error);
}

}  // namespace

QxrecMapping& QxrecMapping::operator=(QxrecMapping&& o) noexcept {
  if (this != &o) {
    if (data) munmap(const_cast<uint8_t*>(data), size);
    data = o.data, size = o.size;
    // The source is emptied so that its destructor does not unmap the memory a second time.
    o.data = nullptr, o.size = 0;
  }
  return *this;
}

QxrecMapping::~QxrecMapping() {
  if (data) munmap(const_cast<uint8_t*>(data), size);
}

const char* qxrec_kind_name(uint32_t kind) {
  // Answered first because kRules has no row for it. The result is never null, which qxrec_parse
  // relies on when it appends the name to its error texts.
  if (kind == QXREC_BEGUN) return "Begun";
  const KindRule* rule = rule_of(kind);
  return rule ? rule->name : "Unlisted";
}

// Counts from the first row's start to the end of the last row's pixels, without the padding after
// that row. For depth 1, width 2550, bytesPerLine 320 and height 100, a row has 319 bytes, so 320
// * 99 + 319 = 31,999. Depths 8 and 24 take the rows as packed and ignore bytesPerLine. 0 means no
// image.
uint64_t qxrec_described_bytes(const ScannedBmpData& b) {
  if (!b.pDataPtr || b.dataSize <= 0 || b.width <= 0 || b.height <= 0) return 0;
  int64_t out = 0, stride = 0;
  switch (b.depth) {
    case 24: out = stride = 3 * int64_t(b.width); break;
    case 8: out = stride = int64_t(b.width); break;
    case 1:
      out = (int64_t(b.width) + 7) / 8;
      stride = b.bytesPerLine;
      break;
    default: return 0;
  }
  if (stride < out) return 0;
  int64_t bytes = stride * (int64_t(b.height) - 1) + out;
  // dataSize caps the result, so the bytes described never exceed the block's stated size.
  return static_cast<uint64_t>(std::min<int64_t>(bytes, b.dataSize));
}

const char* qxrec_status_name(uint64_t status) {
  switch (status) {
    case QX_STANDBY: return "STANDBY";
    case QX_WAITINGNEXTPAGE: return "WAITINGNEXTPAGE";
    case QX_RECEIVING: return "RECEIVING";
    case QX_XFERREADY: return "XFERREADY";
    case QX_WAITINGDOCUMENTINSERTION: return "WAITINGDOCUMENTINSERTION";
    case QX_ALLEND: return "ALLEND";
    default: return nullptr;
  }
}

const QxrecBlob* qxrec_blob(const QxrecCall& call, uint32_t tag) {
  for (const QxrecBlob& b : call.blobs)
    if (b.tag == tag) return &b;
  return nullptr;
}

bool qxrec_pixels(const QxrecBlob& blob, QxrecPixels& out) {
  // The head is the page's size (8 bytes) and the CRC-32 of its uncompressed bytes (4); in a
  // QXREC_PIXELS blob the zlib stream follows. For a pixel sum z is null, which
  // qxrec_inflate_stream refuses. z points into the blob, without a copy.
  if (blob.size < QXREC_PIXEL_HEAD) return false;
  out.size = get<uint64_t>(blob.data);
  out.crc = get<uint32_t>(blob.data + 8);
  out.z = blob.tag == QXREC_PIXELS ? blob.data + QXREC_PIXEL_HEAD : nullptr;
  out.z_size = blob.size - QXREC_PIXEL_HEAD;
  return true;
}

// Inflates through a 64 KiB buffer, so memory use does not grow with the page. The sink gets its
// pieces before the final checks, so whatever it received must be discarded when the result is
// false. A null sink just verifies the stream.
bool qxrec_inflate_stream(const QxrecPixels& pixels, QxrecSink sink, void* ctx, std::string& error) {
  if (!pixels.z || pixels.z_size > std::numeric_limits<uInt>::max()) {
    error = "no pixel data of that size";
    return false;
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    error = "zlib cannot start";
    return false;
  }
  constexpr size_t kPiece = 64 * 1024;
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPiece]);
  // inflateInit has allocated its state by now, so each exit from here on must pass inflateEnd.
  if (!piece) {
    inflateEnd(&zs);
    error = "no memory to inflate a page";
    return false;
  }
  zs.next_in = const_cast<Bytef*>(pixels.z);
  zs.avail_in = static_cast<uInt>(pixels.z_size);
  uLong crc = crc32(0L, nullptr, 0);
  uint64_t total = 0;
  int r = Z_OK;
  // Never more than the page's size is asked for: a stream that holds
  // more stops there and fails.
  while (r == Z_OK) {
    uint64_t want = std::min<uint64_t>(kPiece, pixels.size - total);
    zs.next_out = piece.get();
    // Once the whole page is out, want is 0 and one byte of room is offered, because inflate may
    // still have to read the stream's end and checksum. A page of 100,000 bytes is asked for as
    // 65,536, then 34,464, then 1 if the end has not been reached.
    zs.avail_out = static_cast<uInt>(want ? want : 1);
    r = inflate(&zs, Z_NO_FLUSH);
    size_t got = (want ? want : 1) - zs.avail_out;
    if (total + got > pixels.size) break;
    crc = crc32(crc, piece.get(), static_cast<uInt>(got));
    if (sink && got) sink(ctx, piece.get(), got);
    total += got;
    if (r == Z_OK && got == 0 && zs.avail_in == 0) break;
  }
  // Three things must hold together: the stream's own end reached, no bytes left after it, and
  // exactly the announced size.
  bool whole = r == Z_STREAM_END && zs.avail_in == 0 && total == pixels.size;
  inflateEnd(&zs);
  if (!whole) {
    error = "damaged pixel data";
    return false;
  }
  if (static_cast<uint32_t>(crc) != pixels.crc) {
    error = "pixel data that fails its CRC-32";
    return false;
  }
  return true;
}

// out must have room for pixels.size bytes; the stream function hands the sink no more than that.
// The lambda captures nothing: the write position travels in ctx and moves on with each piece.
bool qxrec_inflate(const QxrecPixels& pixels, uint8_t* out, std::string& error) {
  struct At {
    uint8_t* p;
  } at{out};
  return qxrec_inflate_stream(
      pixels,
      [](void* ctx, const uint8_t* data, size_t size) {
        auto* a = static_cast<At*>(ctx);
        std::memcpy(a->p, data, size);
        a->p += size;
      },
      &at, error);
}

namespace {

// n must fit zlib's uInt; the cast would drop higher bits and give the checksum of fewer bytes.
uint32_t crc_of(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(crc32(0L, nullptr, 0), p, static_cast<uInt>(n)));
}

// The largest body a record of a kind without pixels can have: a larger
// size announced in a file without checksums is a damaged size, not a
// record the process did not finish writing.
constexpr uint32_t kMaxPlainBody = QXREC_CALL_HEAD + 8 * QXREC_MAX_ARGS + 4 + QXREC_MAX_BLOBS * (8 + sizeof(DevCapV1));

// Tells a record cut off by the end of the file from one whose size field is damaged, where no
// checksum can. ReadImageData passes with any size because of its pixels. kMaxPlainBody counts
// each blob as a DevCapV1, so a larger structure added to the format would have to take its place
// there.
bool plausible_size(uint32_t kind, uint32_t size) {
  if (kind == QX_POS_READ_IMAGE_DATA) return true;
  if (kind == QXREC_INFO) return size <= QXREC_CALL_HEAD + 4 + 8 + QXREC_MAX_INFO;
  if (kind >= QX_TABLE_SIZE && kind != QXREC_CREATE_INSTANCE && kind != QXREC_BEGUN && kind != QXREC_END) return false;
  return size <= kMaxPlainBody;
}

}  // namespace

// Reads the header, then record after record until the end, a cut or an error. The blobs in
// rec.calls point into rec's bytes, which must stay in place while they are used. After false,
// calls holds just the records before the bad one. True with complete false means that the last
// record read is no end record; a cut_bytes above 0 then says that an unfinished record was left
// out.
bool qxrec_parse(QxrecRecording& rec, std::string& error, bool check_pixels, uint64_t max_page) {
  rec.calls.clear();
  rec.complete = false;
  rec.cut_at = 0;
  rec.cut_bytes = 0;
  Cursor cur{rec.data(), 0, rec.size()};
  const uint8_t* p;
  if (!cur.take(QXREC_HEADER_SIZE, p)) {
    error = "truncated recording: " + std::to_string(rec.size()) + " bytes, shorter than the header";
    return false;
  }
  if (std::memcmp(p, kQxrecMagic, sizeof kQxrecMagic) != 0) {
    error = "not a recording (no QXSCNREC header)";
    return false;
  }
  rec.version = get<uint32_t>(p + 8);
  rec.flags = get<uint32_t>(p + 12);
  if (rec.version < QXREC_VERSION_MIN || rec.version > QXREC_VERSION) {
    error = "recording of format version " + std::to_string(rec.version) + ", this reader knows versions " +
            std::to_string(QXREC_VERSION_MIN) + " to " + std::to_string(QXREC_VERSION);
    return false;
  }
  bool sums = rec.version >= 3;
  if (sums) {
    const uint8_t* c;
    if (!cur.take(4, c)) {
      error = "truncated recording: " + std::to_string(rec.size()) + " bytes, shorter than the header";
      return false;
    }
    if (get<uint32_t>(c) != crc_of(p, QXREC_HEADER_SIZE)) {
      error = "corrupt recording at byte 0: the header fails its CRC-32";
      return false;
    }
  }
  uint32_t known = rec.version >= 2 ? QXREC_FLAG_SIZES_ONLY | QXREC_FLAG_NO_ADDRESSES : QXREC_FLAG_SIZES_ONLY;
  if (rec.flags & ~known) {
    error = "corrupt recording: unknown flags " + std::to_string(rec.flags);
    return false;
  }
  size_t head_size = sums ? QXREC_RECORD_HEAD_V3 : QXREC_RECORD_HEAD;
  // Set by the first CreateInstance. Until then a cut-off file is an error and not a short
  // recording.
  bool opened = false;
  while (cur.pos < cur.end) {
    QxrecCall call;
    call.offset = cur.pos;
    std::string number = "record " + std::to_string(rec.calls.size() + 1);
    // A process that ended while it wrote a record leaves it incomplete:
    // a file of version 2 or later is read up to it (the end record
    // missing says the file was cut short).
    bool cut_short_allowed = rec.version >= 2 && opened;
    auto cut = [&]() {
      rec.cut_at = call.offset;
      rec.cut_bytes = cur.end - call.offset;
    };
    if (!cur.take(head_size, p)) {
      if (cut_short_allowed) {
        cut();
        break;
      }
      error = at_byte("truncated recording", call.offset, number + ": incomplete record head");
      return false;
    }
    call.kind = get<uint32_t>(p);
    uint32_t size = get<uint32_t>(p + 4);
    // The head has its own checksum so that a damaged size is caught before it is used: an intact
    // head with too few bytes behind it then means a file cut short, not damage.
    if (sums && get<uint32_t>(p + 8) != crc_of(p, QXREC_RECORD_HEAD)) {
      error = at_byte("corrupt recording", call.offset, number + ": its head fails its CRC-32");
      return false;
    }
    const uint8_t* body;
    if (!cur.take(size, body)) {
      // Without checksums, a size no record of its kind can have is a
      // damaged size: the bytes after it are not left out unsaid.
      if (cut_short_allowed && (sums || plausible_size(call.kind, size))) {
        cut();
        break;
      }
      // "Corrupt" is said where a cut would have been accepted but the size is impossible for the
      // kind; otherwise the file counts as truncated.
      error = at_byte(cut_short_allowed ? "corrupt recording" : "truncated recording", call.offset,
                      number + ": " + std::to_string(size) + " bytes announced, " + std::to_string(cur.end - cur.pos) +
                          " left");
      return false;
    }
    if (sums && get<uint32_t>(p + 12) != crc_of(body, size)) {
      error = at_byte("corrupt recording", call.offset,
                      number + " (" + qxrec_kind_name(call.kind) + "): the record fails its CRC-32");
      return false;
    }
    std::string detail;
    // check_call runs only on a record that parse_body took whole, since it copies structures
    // whose sizes were verified there. detail starts empty for each record, as check_call
    // requires.
    if (!parse_body(Cursor{body, 0, size}, call, detail) ||
        !check_call(call, rec.version, rec.flags, check_pixels, max_page, detail)) {
      error = at_byte("corrupt recording", call.offset, number + " (" + qxrec_kind_name(call.kind) + "): " + detail);
      return false;
    }
    // Only information records come before the first CreateInstance.
    if (!opened && call.kind != QXREC_CREATE_INSTANCE && call.kind != QXREC_INFO) {
      error = at_byte("corrupt recording", call.offset, "the first record is not CreateInstance");
      return false;
    }
    opened = opened || call.kind == QXREC_CREATE_INSTANCE;
    rec.calls.push_back(std::move(call));
  }
  // Also met when the file holds information records only. Past this point calls has at least one
  // record, so back() is valid.
  if (!opened) {
    error = "truncated recording: a header and no record";
    return false;
  }
  // An end record counts only as the last one: records after it leave complete false.
  rec.complete = rec.calls.back().kind == QXREC_END;
  return true;
}

namespace {

// Maps a regular file and parses it.
bool map_and_parse(const std::string& path, QxrecRecording& rec, std::string& error, bool check_pixels) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = path + ": cannot read recording: " + strerror(errno);
    return false;
  }
  struct stat st{};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // mmap fails for a length of 0, so an empty file is not mapped; it goes on to qxrec_parse, which
  // reports it as shorter than the header.
  void* at = regular && st.st_size > 0 ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                                       : MAP_FAILED;
  // Kept because close() may change errno. The mapping outlives the descriptor.
  int saved = errno;
  close(fd);
  if (!regular) {
    error = path + ": cannot read recording: not a regular file";
    return false;
  }
  if (st.st_size > 0 && at == MAP_FAILED) {
    error = path + ": cannot read recording: " + strerror(saved);
    return false;
  }
  rec.bytes.clear();
  // Releases the mapping of an earlier load into the same rec; blob pointers taken from its old
  // calls end here.
  rec.map = QxrecMapping{};
  if (at != MAP_FAILED) {
    rec.map.data = static_cast<const uint8_t*>(at);
    rec.map.size = static_cast<size_t>(st.st_size);
  }
  if (!qxrec_parse(rec, error, check_pixels)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace

// Inflates each compressed page once to verify it, which takes time on long recordings; qxrec_map
// skips that and leaves damaged pixels to be found when they are inflated.
bool qxrec_load(const std::string& path, QxrecRecording& rec, std::string& error) {
  return map_and_parse(path, rec, error, true);
}

bool qxrec_map(const std::string& path, QxrecRecording& rec, std::string& error) {
  return map_and_parse(path, rec, error, false);
}

std::string qxrec_encode_header(uint32_t flags, uint32_t version) {
  std::string out(kQxrecMagic, sizeof kQxrecMagic);
  put<uint32_t>(out, version);
  put<uint32_t>(out, flags);
  if (version >= 3) put<uint32_t>(out, crc_of(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  return out;
}

std::string qxrec_encode_call(uint32_t kind, uint64_t t_ns, uint64_t dur_ns, uint64_t result, uint32_t thread,
                              const std::vector<int64_t>& args, const std::vector<QxrecOutBlob>& blobs,
                              uint32_t version) {
  size_t head = version >= 3 ? QXREC_RECORD_HEAD_V3 : QXREC_RECORD_HEAD;
  // The head needs the body's size before the body exists, so this sum must match the writes below
  // field by field. One argument and no blob make 32 + 8 + 4 = 44 bytes.
  size_t body = QXREC_CALL_HEAD + 8 * args.size() + 4;
  for (const QxrecOutBlob& b : blobs) body += 8 + (b.data ? b.size : 0);
  std::string out;
  out.reserve(head + body);
  put<uint32_t>(out, kind);
  put<uint32_t>(out, static_cast<uint32_t>(body));
  if (version >= 3) {
    put<uint32_t>(out, crc_of(reinterpret_cast<const uint8_t*>(out.data()), QXREC_RECORD_HEAD));
    put<uint32_t>(out, 0);  // the body's CRC-32, set below
  }
  put<uint64_t>(out, t_ns);
  put<uint64_t>(out, dur_ns);
  put<uint64_t>(out, result);
  put<uint32_t>(out, thread);
  put<uint32_t>(out, static_cast<uint32_t>(args.size()));
  for (int64_t a : args) put<int64_t>(out, a);
  put<uint32_t>(out, static_cast<uint32_t>(blobs.size()));
  for (const QxrecOutBlob& b : blobs) {
    put<uint32_t>(out, b.tag);
    // A null record is written with size 0 whatever b.size says, and parse_body accepts size 0 for
    // each of the structures.
    put<uint32_t>(out, b.data ? b.size : 0);
    if (b.data) out.append(static_cast<const char*>(b.data), b.size);
  }
  if (version >= 3) {
    // The body's checksum can be set only now that the body is complete. Its place, offset 12,
    // follows kind, size and head checksum of 4 bytes each.
    uint32_t sum = crc_of(reinterpret_cast<const uint8_t*>(out.data()) + head, out.size() - head);
    std::memcpy(out.data() + 12, &sum, sizeof sum);
  }
  return out;
}

// Writes the same bytes as qxrec_encode_call would for QXREC_END in version 3 with reason as the
// one argument, but into the caller's array and without allocating. put_at writes as many bytes as
// its argument's type has, so the types of the literals fix the layout: 16 bytes of head and 44 of
// body.
void qxrec_encode_end(uint8_t (&out)[QXREC_END_SIZE], uint64_t t_ns, uint32_t thread, int64_t reason) {
  uint8_t* p = out;
  auto put_at = [&p](auto v) {
    std::memcpy(p, &v, sizeof v);
    p += sizeof v;
  };
  put_at(uint32_t{QXREC_END});
  put_at(static_cast<uint32_t>(QXREC_END_SIZE - QXREC_RECORD_HEAD_V3));
  put_at(crc_of(out, QXREC_RECORD_HEAD));
  put_at(uint32_t{0});
  put_at(t_ns);
  put_at(uint64_t{0});
  put_at(uint64_t{0});
  put_at(thread);
  put_at(uint32_t{1});
  put_at(reason);
  put_at(uint32_t{0});
  uint32_t sum = crc_of(out + QXREC_RECORD_HEAD_V3, QXREC_END_SIZE - QXREC_RECORD_HEAD_V3);
  std::memcpy(out + 12, &sum, sizeof sum);
}

namespace {

// One piece of a page compressed on its own: raw deflate data that ends
// on a byte (the last piece ends the stream), and its checksums.
struct Piece {
  // Not owned; the page must stay in place until the threads are joined.
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool last = false;
  // Stays false on any failure; qxrec_encode_pixels reads it after the join, as a thread's
  // function returns nothing.
  bool ok = false;
  std::string z;
  uLong crc = 0, adler = 0;
};

void deflate_piece(Piece& p) {
  p.crc = crc32(crc32(0L, nullptr, 0), p.data, static_cast<uInt>(p.size));
  p.adler = adler32(adler32(0L, nullptr, 0), p.data, static_cast<uInt>(p.size));
  z_stream zs{};
  // Negative window bits give raw deflate without header or trailer, so that the pieces can be
  // joined into one stream. Level 1 is the fastest.
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  try {
    // The 16 extra bytes leave room for the flush marker. The exception is caught here because one
    // that leaves a thread's function ends the program.
    p.z.resize(deflateBound(&zs, static_cast<uLong>(p.size)) + 16);
  } catch (const std::bad_alloc&) {
    deflateEnd(&zs);
    return;
  }
  zs.next_in = const_cast<Bytef*>(p.data);
  zs.avail_in = static_cast<uInt>(p.size);
  zs.next_out = reinterpret_cast<Bytef*>(p.z.data());
  zs.avail_out = static_cast<uInt>(p.z.size());
  // A sync flush ends on a whole byte without closing the stream, so the next piece can follow;
  // the last piece alone writes the final block.
  int r = deflate(&zs, p.last ? Z_FINISH : Z_SYNC_FLUSH);
  // Room left in the buffer shows that the flush came to its end; with none, more output could be
  // waiting.
  p.ok = p.last ? r == Z_STREAM_END : r == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
  p.z.resize(zs.total_out);
  deflateEnd(&zs);
}

}  // namespace

bool qxrec_encode_pixels(const uint8_t* data, uint64_t size, bool sizes_only, std::string& out, unsigned threads) {
  out.clear();
  // zlib takes these lengths as uInt. out stays empty on a false result, since nothing is appended
  // before the pieces have all been found good.
  if (size > std::numeric_limits<uInt>::max()) return false;
  if (sizes_only) {
    put<uint64_t>(out, size);
    put<uint32_t>(out, static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(size))));
    return true;
  }
  // The page in pieces of at least 1 MiB, compressed side by side on up to
  // threads threads: one zlib stream, as one deflate would have made it
  // but for the pieces' seams.
  constexpr uint64_t kMinPiece = uint64_t{1} << 20;
  // At most one piece per whole MiB and per thread, and at least one: 2.5 MiB with 8 threads make
  // 2 pieces, an empty page makes 1.
  uint64_t count = std::max<uint64_t>(1, std::min<uint64_t>(std::max(threads, 1u), size / kMinPiece));
  std::vector<Piece> pieces(count);
  // Rounded up, so that the last piece is the short one: 4,000,000 bytes in 3 pieces make
  // 1,333,334 twice and then 1,333,332.
  uint64_t step = (size + count - 1) / count;
  for (uint64_t i = 0; i < count; ++i) {
    pieces[i].data = data + i * step;
    pieces[i].size = static_cast<size_t>(std::min(step, size - std::min(size, i * step)));
    pieces[i].last = i + 1 == count;
  }
  std::vector<std::thread> helpers;
  for (uint64_t i = 1; i < count; ++i) {
    try {
      helpers.emplace_back(deflate_piece, std::ref(pieces[i]));
    } catch (const std::system_error&) {
      // When a thread cannot be started, its piece is compressed on the calling thread with the
      // same result.
      deflate_piece(pieces[i]);
    }
  }
  deflate_piece(pieces[0]);
  // The join must come before the returns below: destroying a joinable std::thread ends the
  // program, and the pieces may be read only once their threads are done.
  for (std::thread& t : helpers) t.join();
  uLong crc = pieces[0].crc, adler = pieces[0].adler;
  size_t total = 2 + 4;
  for (uint64_t i = 0; i < count; ++i) {
    if (!pieces[i].ok) return false;
    if (i) {
      // The combine functions need the length of the second part, and the pieces in page order.
      crc = crc32_combine(crc, pieces[i].crc, static_cast<z_off_t>(pieces[i].size));
      adler = adler32_combine(adler, pieces[i].adler, static_cast<z_off_t>(pieces[i].size));
    }
    total += pieces[i].z.size();
  }
  out.reserve(QXREC_PIXEL_HEAD + total);
  put<uint64_t>(out, size);
  put<uint32_t>(out, static_cast<uint32_t>(crc));
  out += "\x78\x01";  // zlib's header: deflate, 32 KiB window, fastest level
  for (const Piece& p : pieces) out += p.z;
  // zlib's trailer is the Adler-32 of the uncompressed page, high byte first; inflate checks it at
  // the stream's end.
  const char trailer[4] = {char(adler >> 24), char(adler >> 16), char(adler >> 8), char(adler)};
  out.append(trailer, 4);
  return true;
}

namespace {

// The file name at the end of a path.
std::string base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_number(std::string_view v) {
  // One minus sign may lead 1 to 12 digits; "0x10" and "1.5" do not count as numbers.
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  return !v.empty() && v.size() <= 12 && v.find_first_not_of("0123456789") == std::string_view::npos;
}

// A backend settings line ("KEY=VALUE") of the information record as a
// stripped copy keeps it: the key, and the value only when it is a
// number (a path or a text may name the user); comments and lines that
// are no setting are dropped ("").
std::string strip_setting(std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return "";
  line.remove_prefix(start);
  size_t eq = line.find('=');
  if (line[0] == '#' || line[0] == ';' || eq == std::string_view::npos || eq == 0 || eq > 32) return "";
  std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
  if (key.empty() || key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
                         std::string_view::npos)
    return "";
  // "Dpi = 300" gives "Dpi=300" and "Folder=/data/x" gives "Folder=(removed)"; an empty value
  // stays empty.
  return std::string(key) + "=" + (value.empty() || is_number(value) ? std::string(value) : std::string("(removed)"));
}

// The information text of a copy: what says which software recorded
// (versions, file names, sizes, build-ids) stays; with anonymous, what
// names the user or the machine goes (process numbers, paths, settings
// texts, comments, keys this tool does not know). The pixels line says
// what the copy holds.
}  // namespace

// Works line by line. In an anonymous copy a line stays only when a rule below names it: kKept
// lines stay whole, kBaseName lines lose the directory, and keys in neither list disappear.
std::string qxrec_strip_info(std::string_view text, bool anonymous) {
  static const char* const kKept[] = {"recorder_version", "library_size", "library_build_id", "library_crc32",
                                      "backend_size", "backend_build_id", "backend_crc32", "settings_file",
                                      "parent_records"};
  static const char* const kBaseName[] = {"program", "exe", "library", "backend", "parent_file"};
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    at = eol + 1;
    size_t eq = line.find('=');
    std::string_view key = line.substr(0, eq == std::string_view::npos ? line.size() : eq);
    // Both are left out here, as the end of the function writes them for the new copy; a copy of a
    // copy thus does not hold them twice.
    if (key == "pixels" || key == "stripped") continue;
    if (!anonymous) {
      out += std::string(line) + "\n";
      continue;
    }
    // Comes before the general tests, because the key of such a line would read "settings: KEY";
    // 10 is the length of the prefix.
    if (line.rfind("settings: ", 0) == 0) {
      std::string kept = strip_setting(line.substr(10));
      if (!kept.empty()) out += "settings: " + kept + "\n";
      continue;
    }
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    bool known = false;
    for (const char* k : kKept) known = known || key == k;
    if (known) {
      out += std::string(line) + "\n";
      continue;
    }
    for (const char* k : kBaseName)
      if (key == k) out += std::string(key) + "=" + base_name(value) + "\n";
  }
  out += "pixels=sizes\n";
  out += anonymous ? "stripped=pixels,page-checksums,addresses,identity\n" : "stripped=pixels\n";
  return out;
}
