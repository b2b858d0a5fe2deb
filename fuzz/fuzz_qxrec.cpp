// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The reader of recordings (recorder/qxrec_format.cpp) as the stand-in's
// replay and qxrec-show use it: header, records, blobs, and every page's
// zlib stream and checksum (pages bounded to 1 MiB here).
#include <string>

#include <vector>

#include "qxrec_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QxrecRecording rec;
  rec.bytes.assign(data, data + size);
  std::string error;
  qxrec_parse(rec, error, true, 1 << 20);
  // The replay's reading: structure only, pages inflated when read.
  if (qxrec_parse(rec, error, false)) {
    for (const QxrecCall& c : rec.calls) {
      const QxrecBlob* px = qxrec_blob(c, QXREC_PIXELS);
      QxrecPixels pixels;
      if (!px || !qxrec_pixels(*px, pixels) || pixels.size > (1 << 20)) continue;
      std::vector<uint8_t> page(pixels.size);
      qxrec_inflate(pixels, page.data(), error);
    }
  }
  return 0;
}
