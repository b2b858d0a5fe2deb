// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Jobs and pages of the simulated scan-core library: how a ScanParam record
// becomes a number of pages, their image blocks and their pixels.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "qxsim.h"

namespace {

// Pixels along one axis: the extent in hundredths of a millimetre (unit
// code 0: thousandths of an inch) times the resolution, truncated (or
// rounded to the nearest pixel).
int64_t pixels(int32_t extent, int32_t unit, int32_t dpi, bool nearest = false) {
  int64_t per = unit == 0 ? 1000 : 2540;
  return (static_cast<int64_t>(extent) * dpi + (nearest ? per / 2 : 0)) / per;
}

bool listed(const std::vector<int32_t>& list, int32_t n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

// 0 stands for an unsupported colortype; qxsim_plan_job turns it into an error.
int32_t depth_of(int32_t colortype) {
  switch (colortype) {
    case 5: return 24;
    case 3: return 8;
    case 1:
    case 2: return 1;
    default: return 0;
  }
}

}  // namespace

uint32_t qxsim_plan_job(const QxsimProfile& profile, const ScanParam& param, int32_t feeder_sheets,
                        uint32_t adf_value, QxsimPlan& plan, std::string& reason) {
  plan = QxsimPlan{};
  plan.depth = depth_of(param.colortype);
  if (plan.depth == 0) {
    reason = "colortype";
    return QXSIM_ERR_BAD_ARGUMENT;
  }
  if (param.resolutionX < 1 || param.resolutionX > 9600 || param.resolutionY < 1 || param.resolutionY > 9600) {
    reason = "resolution";
    return QXSIM_ERR_BAD_ARGUMENT;
  }
  const ScanAreaInfo& area = param.scanAreaInfo;
  int64_t w, h;
  const bool nearest = profile.width_nearest == 1;
  if (area.areaSelected == 1) {
    w = pixels(area.selectArea.width, area.selectArea.unit, param.resolutionX, nearest);
    h = pixels(area.selectArea.height, area.selectArea.unit, param.resolutionY);
  } else {
    w = pixels(area.customPaperSize.size.x, area.customPaperSize.unit, param.resolutionX, nearest);
    h = pixels(area.customPaperSize.size.y, area.customPaperSize.unit, param.resolutionY);
  }
  if (profile.width_multiple > 1) w = (w + profile.width_multiple - 1) / profile.width_multiple * profile.width_multiple;
  if (plan.depth == 1) w += profile.mono_width_delta;
  if (w < 1 || h < 1 || w > INT32_MAX / 4 || h > INT32_MAX) {
    reason = "area";
    return QXSIM_ERR_BAD_ARGUMENT;
  }
  plan.width = static_cast<int32_t>(w);
  plan.height = static_cast<int32_t>(h);
  const int64_t line = qxsim_line_bytes(profile, plan.depth, w);
  if (line * h > profile.max_page_bytes) {
    reason = "page-too-large";
    return QXSIM_ERR_BAD_ARGUMENT;
  }
  plan.line_bytes = static_cast<int32_t>(line);

  switch (param.paperSource) {
    case 0: plan.source = adf_value == 2 ? QXSIM_FEEDER : QXSIM_FLATBED; break;
    case 1: plan.source = QXSIM_FLATBED; break;
    case 2: plan.source = QXSIM_FEEDER; break;
    case 3: plan.source = QXSIM_CARD; break;
    default:
      reason = "paperSource";
      return QXSIM_ERR_BAD_ARGUMENT;
  }
  plan.sides = param.duplextype != 0 && plan.source != QXSIM_FLATBED ? 2 : 1;
  if (plan.source == QXSIM_FLATBED) {
    plan.pages = 1;
  } else if (plan.source == QXSIM_CARD) {
    plan.pages = plan.sides;
  } else {
    plan.sheets = feeder_sheets;
    plan.pages = feeder_sheets == 0 ? 1 : feeder_sheets * plan.sides;
  }
  if (int64_t(profile.first_pagenum) + plan.pages - 1 > INT32_MAX) {
    reason = "pagenum";
    return QXSIM_ERR_BAD_ARGUMENT;
  }
  return 0;
}

QxsimPage qxsim_page(const QxsimProfile& profile, const QxsimPlan& plan, int32_t n) {
  QxsimPage page;
  page.pagenum = profile.first_pagenum + (n - 1);  // at most INT32_MAX (the plan checks)
  page.sheet = (n - 1) / plan.sides + 1;
  page.side = (n - 1) % plan.sides;
  if (plan.source == QXSIM_FEEDER && plan.sheets == 0) page.result = QXSIM_RESULT_NO_DOCUMENT;
  for (const QxsimPageResult& r : profile.page_results)
    if (r.page == n) page.result = r.result;
  page.has_image = page.result == 0 || profile.error_page_image == 1;
  page.skip = listed(profile.skip_pages, n);
  page.block.skip = page.skip ? 1 : 0;
  if (!page.has_image) return page;

  page.width = plan.width;
  page.line_bytes = plan.line_bytes;
  int64_t height = plan.height;
  if (page.side == 1) height += profile.back_lines;
  for (const QxsimPageResult& r : profile.page_lines)
    if (r.page == n) height += static_cast<int32_t>(r.result);
  page.height = static_cast<int32_t>(std::clamp<int64_t>(height, 1, INT32_MAX));
  page.data_bytes = static_cast<int64_t>(page.line_bytes) * page.height;
  page.block.dataSize = static_cast<int32_t>(std::min<int64_t>(page.data_bytes, INT32_MAX));
  page.block.depth = plan.depth;
  page.block.width = page.width;
  page.block.height = page.height;
  page.block.bytesPerLine = page.line_bytes;
  page.bogus = listed(profile.bogus_pages, n);
  if (page.bogus) {
    // Overstate one dimension so that the block describes twice the bytes
    // that dataSize and the buffer hold.
    int32_t* field = profile.bogus_field == QXSIM_BOGUS_WIDTH             ? &page.block.width
                     : profile.bogus_field == QXSIM_BOGUS_BYTES_PER_LINE ? &page.block.bytesPerLine
                                                                         : &page.block.height;
    *field = *field > INT32_MAX / 2 ? INT32_MAX : *field * 2;
  }
  return page;
}

// Wraps modulo 256: page 3, side 1 gives 87 + 128 = 215. As 29 is odd, 256 consecutive page
// numbers on one side get different tags.
uint8_t qxsim_page_tag(int32_t pagenum, int32_t side) {
  return static_cast<uint8_t>(29u * static_cast<uint32_t>(pagenum) + 128u * static_cast<uint32_t>(side));
}

int64_t qxsim_line_bytes(const QxsimProfile& profile, int32_t depth, int64_t w) {
  return depth == 24 ? 3 * w : depth == 8 ? w : (w + 7) / 8 + profile.line_padding;
}

void qxsim_render(const QxsimPlan& plan, const QxsimPage& page, uint8_t* out) {
  const uint32_t tag = qxsim_page_tag(page.pagenum, page.side);
  const int32_t w = page.width;
  for (int32_t y = 0; y < page.height; ++y) {
    uint8_t* line = out + static_cast<int64_t>(y) * page.line_bytes;
    const uint32_t uy = static_cast<uint32_t>(y);
    if (plan.depth == 24) {
      for (int32_t x = 0; x < w; ++x) {
        const uint32_t ux = static_cast<uint32_t>(x);
        line[3 * x] = static_cast<uint8_t>(ux + tag);
        line[3 * x + 1] = static_cast<uint8_t>(3u * uy + tag);
        line[3 * x + 2] = static_cast<uint8_t>((ux ^ uy) + tag);
      }
    } else if (plan.depth == 8) {
      for (int32_t x = 0; x < w; ++x) line[x] = static_cast<uint8_t>(static_cast<uint32_t>(x) + 3u * uy + tag);
    } else {
      const int32_t used = (w + 7) / 8;
      for (int32_t i = 0; i < used; ++i) line[i] = static_cast<uint8_t>(5u * static_cast<uint32_t>(i) + 3u * uy + tag);
      std::memset(line + used, 0xA5, static_cast<size_t>(page.line_bytes - used));
    }
  }
}

// Page memory. Outside the address sanitizer each page is mapped for itself
// and unmapped when it is freed, as a device's buffers are, so that the front
// end's resident memory shows the page images held and not the heap's keeping
// of freed pages. With QXSIM_KEEP_PAGES=1 a freed page's mapping is kept (up
// to four) and handed out again for the next page of the same size (a page
// of another size unmaps them): the
// unmapping of a large page then no longer weighs on the FreeImageData that
// the backend calls when the front end reaches the page's end, which is what
// a library with its own buffer pool would do. Under the sanitizer the
// memory comes from the heap, where reads past its end are reported.
#if !defined(__SANITIZE_ADDRESS__)
namespace {

struct KeptPage {
  uint8_t* p = nullptr;
  size_t size = 0;
};

std::mutex g_kept_mu;
KeptPage g_kept[4];

constexpr size_t kHugePageBytes = size_t{2} << 20;

bool keep_pages() {
  const char* v = getenv("QXSIM_KEEP_PAGES");
  return v && v[0] == '1' && v[1] == 0;
}

}  // namespace
#endif

uint8_t* qxsim_page_memory_take(size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  return new (std::nothrow) uint8_t[size];
#else
  {
    // A kept page of this size, else the kept pages of other sizes go: the
    // pages of the job to come are of this size.
    std::lock_guard lock(g_kept_mu);
    for (KeptPage& k : g_kept) {
      if (k.p && k.size == size) {
        uint8_t* p = k.p;
        k = KeptPage{};
        return p;
      }
    }
    for (KeptPage& k : g_kept) {
      if (k.p) munmap(k.p, k.size);
      k = KeptPage{};
    }
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // In huge pages where the system allows it: a device's buffer is not
  // faulted in 4 KiB at a time (16 MiB took 8-10 ms of faults, against the
  // drawing's 3-4 ms) and unmapping it costs a fifth.
  if (size >= kHugePageBytes) (void)madvise(p, size, MADV_HUGEPAGE);
  return static_cast<uint8_t*>(p);
#endif
}

void qxsim_page_memory_give(uint8_t* p, size_t size) {
  if (!p) return;
#if defined(__SANITIZE_ADDRESS__)
  (void)size;
  delete[] p;
#else
  if (keep_pages()) {
    std::lock_guard lock(g_kept_mu);
    for (KeptPage& k : g_kept) {
      if (!k.p) {
        k = KeptPage{p, size};
        return;
      }
    }
  }
  munmap(p, size);
#endif
}
