// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Page image blocks whose dimensions disagree with their data: the block's
// width, height and bytesPerLine are arbitrary, its pixel data is exactly
// dataSize bytes. The page goes through the page list and sane_read's
// conversion in an arbitrary mode with arbitrary buffer sizes; nothing may be
// read past the data or written past the caller's buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <new>
#include <vector>

#include "pelora1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const int32_t modes[] = {0, 1, 3, 5, 7, 4, -1};
  My_Scanner* h = new My_Scanner{};
  DevCap devcap{};
  h->devcap = &devcap;
  pthread_mutex_init(&h->pagelink_mutex, nullptr);
  h->job_mode = in.PickValueInArray(modes);
  devcap.curMode = h->job_mode;

  std::vector<uint8_t> pixels = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1 << 16));
  ScannedBmpData block{};
  block.pDataPtr = pixels.empty() ? nullptr : pixels.data();
  block.dataSize = static_cast<int32_t>(pixels.size());
  block.width = in.ConsumeIntegral<int32_t>();
  block.height = in.ConsumeIntegral<int32_t>();
  block.bytesPerLine = in.ConsumeIntegral<int32_t>();
  block.depth = in.ConsumeIntegral<int32_t>();
  block.skip = in.ConsumeIntegral<uint8_t>() % 3;
  const int32_t status = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int32_t>();

  initialize_pagelink(h);
  add_page_to_pagelink(h, &block, 1, status);
  unlock_last_pagelink_mutex(h);
  h->scanning = 1;
  int64_t skipped = 0;
  h->current = get_page_from_pagelink(h, 1, &skipped);
  if (h->current) {
    for (int i = 0; i < 64; ++i) {
      const SANE_Int maxlen = in.ConsumeIntegralInRange<SANE_Int>(0, 1 << 17);
      std::vector<SANE_Byte> buf(static_cast<size_t>(maxlen));
      SANE_Int len = -1;
      const SANE_Status st = my_sane_read(h, buf.data(), maxlen, &len);
      if (st == SANE_STATUS_GOOD && (len < 0 || len > maxlen)) __builtin_trap();
      if (st != SANE_STATUS_GOOD && st != SANE_STATUS_NO_MEM) break;
    }
  }
  remove_page_link(h);
  h->pagelink = nullptr;
  h->current = nullptr;
  pthread_mutex_destroy(&h->pagelink_mutex);
  delete h;
  return 0;
}
