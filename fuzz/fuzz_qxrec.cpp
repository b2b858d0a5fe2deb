// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The reader of recordings (recorder/qxrec_format.cpp) as the stand-in's
// replay and qxrec-show use it: header, records, blobs, and every page's
// zlib stream and checksum (pages bounded to 1 MiB here), in pieces as
// the tools inflate them and whole as the replay does; the information
// texts as qxrec-strip rewrites them.
#include <zlib.h>

#include <cstring>
#include <string>

#include <vector>

#include "qxrec_format.h"

namespace {

uint32_t crc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n))); }

// The bytes with the checksums of format 3 made right, so that the fuzzer
// reaches the records' contents behind them.
void reseal(std::vector<uint8_t>& b) {
  uint32_t version;
  if (b.size() < QXREC_HEADER_SIZE_V3) return;
  std::memcpy(&version, b.data() + 8, 4);
  if (version != 3) return;
  uint32_t sum = crc(b.data(), QXREC_HEADER_SIZE);
  std::memcpy(b.data() + QXREC_HEADER_SIZE, &sum, 4);
  for (size_t at = QXREC_HEADER_SIZE_V3; b.size() - at >= QXREC_RECORD_HEAD_V3;) {
    uint32_t body;
    std::memcpy(&body, b.data() + at + 4, 4);
    sum = crc(b.data() + at, QXREC_RECORD_HEAD);
    std::memcpy(b.data() + at + 8, &sum, 4);
    if (b.size() - at - QXREC_RECORD_HEAD_V3 < body) return;
    sum = crc(b.data() + at + QXREC_RECORD_HEAD_V3, body);
    std::memcpy(b.data() + at + 12, &sum, 4);
    at += QXREC_RECORD_HEAD_V3 + body;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QxrecRecording rec;
  rec.bytes.assign(data, data + size);
  std::string error;
  qxrec_parse(rec, error, true, 1 << 20);
  reseal(rec.bytes);
  qxrec_parse(rec, error, true, 1 << 20);
  // The replay's reading: structure only, pages inflated when read.
  if (qxrec_parse(rec, error, false)) {
    for (const QxrecCall& c : rec.calls) {
      // qxrec-strip's reading of the information text.
      if (const QxrecBlob* info = qxrec_blob(c, QXREC_INFO_TEXT)) {
        std::string_view text(reinterpret_cast<const char*>(info->data), info->size);
        qxrec_strip_info(text, false);
        qxrec_strip_info(text, true);
      }
      const QxrecBlob* px = qxrec_blob(c, QXREC_PIXELS);
      QxrecPixels pixels;
      if (!px || !qxrec_pixels(*px, pixels) || pixels.size > (1 << 20)) continue;
      std::vector<uint8_t> page(pixels.size);
      qxrec_inflate(pixels, page.data(), error);
      qxrec_inflate_stream(pixels, nullptr, nullptr, error);
    }
  }
  return 0;
}
