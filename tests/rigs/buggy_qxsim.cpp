// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// A misbehaving maker's library for the recording tests: a
// libQxScanCoreApi.so.3 that loads the stand-in from QXBUG_LIBRARY and
// forwards every operation to it, with the faults that QXBUG names (a
// comma-separated list):
//   stale-jam    a failed ReadImageData hands back a pointer to memory that
//                is no longer mapped, with a dataSize
//   overstate    a page's pixels lie at the end of their mapping, followed
//                by an unmapped page, and dataSize claims 64 KiB more
//   slow         SelectDevice takes 1 s, QueryDeviceCapabilities 0.5 s,
//                StartScanning 1.5 s
//   scanparam    StartScanning writes 1200 into the ScanParam's
//                resolutionX and resolutionY
//   errno        every operation returns with errno 77
// and positions the backend does not use, with signatures of their own:
//   0  double (object, double x, int32 n): x * n
//   1  int64 (object, a, b, c, d, e, f): a + 2b + 3c + 4d + 5e + 6f, the
//      last two on the stack
//   4  a 16-byte record by value (object, int64 v): {v, ~v}
//   5  a 40-byte record by hidden pointer (object, int64 v): five words v+i
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "qxsdk_records.h"

namespace {

struct Object {
  void* const* table;
};

void* g_real = nullptr;
void* const* g_real_table = nullptr;
void* g_table[QX_TABLE_SIZE];
Object g_object{g_table};
std::string g_faults;

bool fault(const char* name) {
  std::string list = "," + g_faults + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

template <typename Fn>
Fn real(int pos) {
  return reinterpret_cast<Fn>(g_real_table[pos]);
}

void set_errno() {
  if (fault("errno")) errno = 77;
}

// Pages moved to the end of a mapping of their own (overstate), by page
// number: the mapping and the stand-in's own pointer.
struct Moved {
  uint8_t* map;
  size_t map_size;
  uint8_t* original;
};
std::mutex g_mu;
std::map<int32_t, Moved> g_moved;

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Memory that was mapped and is no longer.
uint8_t* stale_pointer() {
  void* p = mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(p, page_size());
  return static_cast<uint8_t*>(p);
}

void move_to_end_of_mapping(ScannedBmpData* block, int32_t pagenum) {
  size_t bytes = static_cast<size_t>(block->dataSize);
  size_t ps = page_size();
  size_t body = (bytes + ps - 1) / ps * ps;
  auto* map = static_cast<uint8_t*>(
      mmap(nullptr, body + ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (map == MAP_FAILED) return;
  mprotect(map + body, ps, PROT_NONE);
  uint8_t* at = map + body - bytes;
  std::memcpy(at, block->pDataPtr, bytes);
  std::lock_guard lock(g_mu);
  g_moved[pagenum] = {map, body + ps, block->pDataPtr};
  block->pDataPtr = at;
  block->dataSize += 64 * 1024;
}

uint32_t bug_read_image_data(void*, ScannedBmpData* block, int32_t* pagenum) {
  uint32_t r = real<QxFnReadImageData>(QX_POS_READ_IMAGE_DATA)(g_real, block, pagenum);
  if (block && pagenum) {
    if (r != 0 && fault("stale-jam")) {
      block->pDataPtr = stale_pointer();
      block->dataSize = 1 << 20;
    }
    if (r == 0 && block->pDataPtr && block->dataSize > 0 && fault("overstate")) move_to_end_of_mapping(block, *pagenum);
  }
  set_errno();
  return r;
}

uint32_t bug_free_image_data(void*, int32_t pagenum) {
  {
    std::lock_guard lock(g_mu);
    auto it = g_moved.find(pagenum);
    if (it != g_moved.end()) {
      munmap(it->second.map, it->second.map_size);
      g_moved.erase(it);
    }
  }
  uint32_t r = real<QxFnFreeImageData>(QX_POS_FREE_IMAGE_DATA)(g_real, pagenum);
  set_errno();
  return r;
}

uint32_t bug_select_device(void*, const QxDeviceSelect* sel) {
  if (fault("slow")) usleep(1000000);
  uint32_t r = real<QxFnSelectDevice>(QX_POS_SELECT_DEVICE)(g_real, sel);
  set_errno();
  return r;
}

uint32_t bug_query_device_capabilities(void*, int32_t version, DevCapV1* cap) {
  if (fault("slow")) usleep(500000);
  uint32_t r = real<QxFnQueryDeviceCapabilities>(QX_POS_QUERY_DEVICE_CAPABILITIES)(g_real, version, cap);
  set_errno();
  return r;
}

uint32_t bug_start_scanning(void*, ScanParam* param) {
  if (fault("slow")) usleep(1500000);
  uint32_t r = real<QxFnStartScanning>(QX_POS_START_SCANNING)(g_real, param);
  if (param && fault("scanparam")) param->resolutionX = param->resolutionY = 1200;
  set_errno();
  return r;
}

uint32_t bug_get_scan_status(void*) {
  uint32_t r = real<QxFnNoArgs>(QX_POS_GET_SCAN_STATUS)(g_real);
  set_errno();
  return r;
}

// The unlisted positions.
double bug_scale(void*, double x, int32_t n) { return x * n; }
int64_t bug_seven(void*, int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}
struct Pair {
  int64_t v, w;
};
Pair bug_pair(void*, int64_t v) { return {v, ~v}; }
struct Five {
  int64_t w[5];
};
Five bug_five(void* self, int64_t v) {
  Five out{};
  // The object must be this library's: a caller that passed another
  // object gets zeros.
  if (self != &g_object) return out;
  for (int i = 0; i < 5; ++i) out.w[i] = v + i;
  return out;
}

template <typename F>
void* entry(F f) {
  return reinterpret_cast<void*>(f);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* CreateInstance() {
  const char* path = getenv("QXBUG_LIBRARY");
  void* handle = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  auto factory = handle ? reinterpret_cast<QxFnCreateInstance>(dlsym(handle, "CreateInstance")) : nullptr;
  if (!factory) {
    fprintf(stderr, "buggy library: cannot load QXBUG_LIBRARY %s\n", path ? path : "(unset)");
    return nullptr;
  }
  g_real = factory();
  if (!g_real) return nullptr;
  const char* faults = getenv("QXBUG");
  g_faults = faults ? faults : "";
  g_real_table = *static_cast<void* const* const*>(g_real);
  // Every other operation goes straight to the stand-in with its object:
  // this library's object is only ever passed to the entries below.
  for (int i = 0; i < QX_TABLE_SIZE; ++i) g_table[i] = g_real_table[i];
  g_table[QX_POS_READ_IMAGE_DATA] = entry(bug_read_image_data);
  g_table[QX_POS_FREE_IMAGE_DATA] = entry(bug_free_image_data);
  g_table[QX_POS_SELECT_DEVICE] = entry(bug_select_device);
  g_table[QX_POS_QUERY_DEVICE_CAPABILITIES] = entry(bug_query_device_capabilities);
  g_table[QX_POS_START_SCANNING] = entry(bug_start_scanning);
  g_table[QX_POS_GET_SCAN_STATUS] = entry(bug_get_scan_status);
  g_table[0] = entry(bug_scale);
  g_table[1] = entry(bug_seven);
  g_table[4] = entry(bug_pair);
  g_table[5] = entry(bug_five);
  return &g_object;
}
