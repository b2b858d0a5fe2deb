// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Capability records of the test devices, and handles opened on them
// without a scan-core library.
#pragma once

#include <cstring>
#include <new>

#include "bugchk.h"
#include "device.h"
#include "option.h"
#include "pelora1.h"

namespace options_test {

// A document scanner with flatbed, feeder and duplex, every mode, 100 to
// 600 dpi, every optional feature with blank levels 5 (1..9).
inline DevCapV1 full_device() {
  DevCapV1 c;
  std::memset(&c, 0, sizeof c);
  c.deviceCategory = 2;
  const int32_t dpi[11] = {100, 150, 200, 300, 600};
  std::memcpy(c.resolutions, dpi, sizeof dpi);
  c.modeBlackWhite = c.modeGrayErrorDiffusion = c.modeTrueGray = c.modeColor24 = 1;
  c.maxSize.pair[0][0] = 21590;  // flatbed
  c.maxSize.pair[0][1] = 29700;
  c.maxSize.pair[1][0] = 21000;  // feeder
  c.maxSize.pair[1][1] = 86360;
  c.maxSize.pair[2][0] = 21000;  // duplex
  c.maxSize.pair[2][1] = 86360;
  c.maxSize.unit = 1;
  c.paperSizes[0] = 4;
  c.paperSizes[1] = 0;
  c.paperSizeCount = 2;
  c.srcFlatbed = c.srcAdf = c.srcDuplex = 1;
  c.adfAlignment = 1;
  c.margins[0] = 100;
  c.margins[1] = 200;
  c.margins[2] = 300;
  c.margins[3] = 400;
  c.marginUnit = 1;
  c.deskew[0] = 2;
  c.multifeedDetect = 2;
  c.blankRemovalCap = 2;
  c.blankLevelCap = 2;
  c.blankLevelDef = 5;
  c.blankLevelMin = 1;
  c.blankLevelMax = 9;
  return c;
}

// A handle as sane_open leaves it once the capabilities are read.
inline My_Scanner* new_handle(const DevCapV1& cap) {
  auto* h = new My_Scanner{};
  h->devcap = static_cast<DevCap*>(bugchk_calloc(1, sizeof(DevCap), __LINE__, "test"));
  map_capabilities(cap, h->devcap);
  return h;
}

// The handle with its options built; NULL when InitOptions fails.
inline My_Scanner* open_handle(const DevCapV1& cap) {
  My_Scanner* h = new_handle(cap);
  if (InitOptions(h) != SANE_STATUS_GOOD) {
    clearOptions(h);
    delete h;
    return nullptr;
  }
  return h;
}

inline void close_handle(My_Scanner* h) {
  clearOptions(h);
  delete h;
}

}  // namespace options_test
