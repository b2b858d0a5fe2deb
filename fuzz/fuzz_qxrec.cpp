// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The reader of recordings (recorder/qxrec_format.cpp) as the stand-in's
// replay and qxrec-show use it: header, records, blobs, and every page's
// zlib stream and checksum (pages bounded to 1 MiB here).
#include <string>

#include "qxrec_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QxrecRecording rec;
  rec.bytes.assign(data, data + size);
  std::string error;
  qxrec_parse(rec, error, true, 1 << 20);
  return 0;
}
