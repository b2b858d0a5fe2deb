// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Recorder: a libQxScanCoreApi.so.3 of its own that loads the maker's
// library from QXREC_LIBRARY, forwards every operation of the table to it
// unchanged and writes each call, with its arguments, result, records,
// time and (unless QXREC_PIXELS=sizes) the page pixels, to QXREC_FILE.
// A failure of the recorder itself (the file cannot be written, memory for
// the compression is short) only stops or thins the recording: the caller
// always gets what the library answered.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qxrec_format.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Recorder {
  std::mutex mu;  // the file and the thread numbers
  void* handle = nullptr;
  void* real = nullptr;         // the library's object
  void* const* table = nullptr;  // its table
  int fd = -1;
  bool started = false;  // the file has been opened (or its opening failed)
  bool sizes_only = false;
  std::string path;
  Clock::time_point t0;
  std::atomic<uint32_t> threads{0};
  // UnInitialize was forwarded since the last CreateInstance: the caller
  // has closed the library since, and the next CreateInstance follows its
  // opening it again.
  std::atomic<bool> uninitialized{false};
};

Recorder g_rec;

struct Object {
  void* const* table;
};

uint32_t thread_number() {
  thread_local uint32_t number = g_rec.threads.fetch_add(1);
  return number;
}

uint64_t since_start(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - g_rec.t0).count());
}

// Lock held. Stops the recording after a failed write.
void stop_recording(const char* reason) {
  fprintf(stderr, "qxrec: cannot write recording %s: %s; recording stopped, the scan goes on\n", g_rec.path.c_str(),
          reason);
  close(g_rec.fd);
  g_rec.fd = -1;
}

// Lock held.
void write_all(const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (g_rec.fd >= 0 && left > 0) {
    ssize_t n = write(g_rec.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stop_recording(n < 0 ? strerror(errno) : "nothing written");
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// One call being recorded: its start time, and its record written when it
// goes out of scope with what the wrapper added.
struct Call {
  uint32_t kind;
  Clock::time_point start = Clock::now();
  uint64_t result = 0;
  std::vector<int64_t> args;
  std::vector<QxrecOutBlob> blobs;
  std::string pixels;

  explicit Call(uint32_t k) : kind(k) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    Clock::time_point end = Clock::now();
    uint32_t thread = thread_number();
    std::lock_guard lock(g_rec.mu);
    if (g_rec.fd < 0) return;
    try {
      write_all(qxrec_encode_call(kind, since_start(start), static_cast<uint64_t>((end - start).count()), result,
                                  thread, args, blobs));
    } catch (const std::bad_alloc&) {
      stop_recording("out of memory");
    }
  }
};

template <typename Fn>
Fn real_op(int pos) {
  return reinterpret_cast<Fn>(g_rec.table[pos]);
}

// Lock not held. Opens the file at the first CreateInstance of the process
// ("%p" in its name becomes the process number).
void open_recording() {
  std::lock_guard lock(g_rec.mu);
  if (g_rec.started) return;
  g_rec.started = true;
  g_rec.t0 = Clock::now();
  const char* pixels = getenv("QXREC_PIXELS");
  g_rec.sizes_only = pixels && strcmp(pixels, "sizes") == 0;
  const char* file = getenv("QXREC_FILE");
  if (!file || !*file) {
    fprintf(stderr, "qxrec: QXREC_FILE is not set; the library is used without a recording\n");
    return;
  }
  std::string path = file;
  for (size_t at = path.find("%p"); at != std::string::npos; at = path.find("%p", at))
    path.replace(at, 2, std::to_string(getpid()));
  g_rec.path = path;
  // The file may hold a user's documents: only its owner reads it.
  g_rec.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (g_rec.fd < 0) {
    fprintf(stderr, "qxrec: cannot write recording %s: %s; the library is used without a recording\n", path.c_str(),
            strerror(errno));
    return;
  }
  write_all(qxrec_encode_header(g_rec.sizes_only ? QXREC_FLAG_SIZES_ONLY : 0));
}

// ---- The operations: forward, then record ----

uint32_t rec_initialize(void*, void* value, uint8_t flag) {
  Call c(QX_POS_INITIALIZE);
  c.result = real_op<QxFnInitialize>(QX_POS_INITIALIZE)(g_rec.real, value, flag);
  c.args = {static_cast<int64_t>(reinterpret_cast<uintptr_t>(value)), flag};
  return static_cast<uint32_t>(c.result);
}

template <int Pos>
uint32_t rec_no_args(void*) {
  Call c(Pos);
  c.result = real_op<QxFnNoArgs>(Pos)(g_rec.real);
  if (Pos == QX_POS_UNINITIALIZE) g_rec.uninitialized = true;
  return static_cast<uint32_t>(c.result);
}

template <int Pos>
uint32_t rec_two_pointers(void*, void* a, void* b) {
  Call c(Pos);
  c.result = real_op<QxFnTwoPointers>(Pos)(g_rec.real, a, b);
  c.args = {static_cast<int64_t>(reinterpret_cast<uintptr_t>(a)), static_cast<int64_t>(reinterpret_cast<uintptr_t>(b))};
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_select_device(void*, const QxDeviceSelect* sel) {
  Call c(QX_POS_SELECT_DEVICE);
  c.result = real_op<QxFnSelectDevice>(QX_POS_SELECT_DEVICE)(g_rec.real, sel);
  c.blobs = {{QXREC_SELECT, sel, sizeof *sel}};
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_get_selected_dev_info(void*, QxDeviceInfo* info) {
  Call c(QX_POS_GET_SELECTED_DEV_INFO);
  c.result = real_op<QxFnGetSelectedDevInfo>(QX_POS_GET_SELECTED_DEV_INFO)(g_rec.real, info);
  c.blobs = {{QXREC_DEVINFO, info, sizeof *info}};
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_query_device_capabilities(void*, int32_t version, DevCapV1* cap) {
  Call c(QX_POS_QUERY_DEVICE_CAPABILITIES);
  DevCapV1 before{};
  if (cap) before = *cap;
  c.result = real_op<QxFnQueryDeviceCapabilities>(QX_POS_QUERY_DEVICE_CAPABILITIES)(g_rec.real, version, cap);
  c.args = {version};
  c.blobs = {{QXREC_CAPS_IN, cap ? &before : nullptr, sizeof before}, {QXREC_CAPS, cap, sizeof *cap}};
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_get_push_scan_parameter(void*, int32_t version, PushScanParameter* rec) {
  Call c(QX_POS_GET_PUSH_SCAN_PARAMETER);
  c.result = real_op<QxFnGetPushScanParameter>(QX_POS_GET_PUSH_SCAN_PARAMETER)(g_rec.real, version, rec);
  c.args = {version};
  c.blobs = {{QXREC_PUSHSCAN, rec, sizeof *rec}};
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_start_scanning(void*, ScanParam* param) {
  Call c(QX_POS_START_SCANNING);
  ScanParam passed{};
  if (param) passed = *param;
  c.result = real_op<QxFnStartScanning>(QX_POS_START_SCANNING)(g_rec.real, param);
  c.blobs = {{QXREC_SCANPARAM, param ? &passed : nullptr, sizeof passed}};
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_read_image_data(void*, ScannedBmpData* block, int32_t* pagenum) {
  Call c(QX_POS_READ_IMAGE_DATA);
  c.result = real_op<QxFnReadImageData>(QX_POS_READ_IMAGE_DATA)(g_rec.real, block, pagenum);
  c.args = {pagenum ? *pagenum : 0};
  c.blobs = {{QXREC_BLOCK, block, sizeof *block}};
  if (block && block->pDataPtr && block->dataSize > 0) {
    bool ok = false;
    try {
      ok = qxrec_encode_pixels(block->pDataPtr, static_cast<uint64_t>(block->dataSize), g_rec.sizes_only, c.pixels);
    } catch (const std::bad_alloc&) {
    }
    // Short of memory for the compressed page: its size and checksum at
    // least.
    if (!ok && !g_rec.sizes_only) {
      fprintf(stderr, "qxrec: no memory to compress page %d; only its size and checksum are recorded\n",
              pagenum ? *pagenum : 0);
      ok = qxrec_encode_pixels(block->pDataPtr, static_cast<uint64_t>(block->dataSize), true, c.pixels);
      c.blobs.push_back({QXREC_PIXEL_SUM, c.pixels.data(), static_cast<uint32_t>(c.pixels.size())});
    } else {
      c.blobs.push_back({g_rec.sizes_only ? QXREC_PIXEL_SUM : QXREC_PIXELS, c.pixels.data(),
                         static_cast<uint32_t>(c.pixels.size())});
    }
  }
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_free_image_data(void*, int32_t pagenum) {
  Call c(QX_POS_FREE_IMAGE_DATA);
  c.result = real_op<QxFnFreeImageData>(QX_POS_FREE_IMAGE_DATA)(g_rec.real, pagenum);
  c.args = {pagenum};
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_get_current_received_lines(void*, int32_t value) {
  Call c(QX_POS_GET_CURRENT_RECEIVED_LINES);
  c.result = real_op<QxFnGetCurrentReceivedLines>(QX_POS_GET_CURRENT_RECEIVED_LINES)(g_rec.real, value);
  c.args = {value};
  return static_cast<uint32_t>(c.result);
}

QxBitmapImageInfo rec_get_scan_bitmap_image_info(void*) {
  QxBitmapImageInfo info{};
  {
    // The record is written when c goes out of scope, while info lives.
    Call c(QX_POS_GET_SCAN_BITMAP_IMAGE_INFO);
    info = real_op<QxFnGetScanBitmapImageInfo>(QX_POS_GET_SCAN_BITMAP_IMAGE_INFO)(g_rec.real);
    c.blobs = {{QXREC_BITMAP_INFO, &info, sizeof info}};
  }
  return info;
}

// Positions whose arguments are not known: the integer argument registers
// are passed on as they came.
using QxFnUnlisted = uint64_t (*)(void*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
template <int Pos>
uint64_t rec_unlisted(void*, uint64_t a, uint64_t b, uint64_t c2, uint64_t d, uint64_t e) {
  Call c(Pos);
  uint64_t r = real_op<QxFnUnlisted>(Pos)(g_rec.real, a, b, c2, d, e);
  c.result = static_cast<uint32_t>(r);
  return r;
}

template <typename F>
void* entry(F f) {
  return reinterpret_cast<void*>(f);
}

void* const kTable[QX_TABLE_SIZE] = {
    entry(rec_unlisted<0>),
    entry(rec_unlisted<1>),
    entry(rec_initialize),
    entry(rec_no_args<QX_POS_UNINITIALIZE>),
    entry(rec_unlisted<4>),
    entry(rec_unlisted<5>),
    entry(rec_two_pointers<QX_POS_ENUMERATE_DEVICE>),
    entry(rec_select_device),
    entry(rec_get_selected_dev_info),
    entry(rec_no_args<QX_POS_CHECK_CONNECTION>),
    entry(rec_query_device_capabilities),
    entry(rec_two_pointers<QX_POS_GET_ICC_PROFILE>),
    entry(rec_get_push_scan_parameter),
    entry(rec_no_args<QX_POS_IS_ADF_INSERTED>),
    entry(rec_unlisted<14>),
    entry(rec_start_scanning),
    entry(rec_read_image_data),
    entry(rec_no_args<QX_POS_ABORT_SCANNING>),
    entry(rec_unlisted<18>),
    entry(rec_free_image_data),
    entry(rec_no_args<QX_POS_GET_SCAN_STATUS>),
    entry(rec_unlisted<21>),
    entry(rec_unlisted<22>),
    entry(rec_unlisted<23>),
    entry(rec_get_current_received_lines),
    entry(rec_get_scan_bitmap_image_info),
};

Object g_object{kTable};

// Binds the library named by QXREC_LIBRARY. The recorder stays loaded
// when its caller closes it (linked with -z nodelete), so that one
// recording covers every session of the process; the library it forwards
// to is closed and opened again as the caller's closing and opening would
// have done without the recorder.
bool bind_library() {
  if (g_rec.handle && g_rec.uninitialized.exchange(false)) {
    dlclose(g_rec.handle);
    g_rec.handle = nullptr;
  }
  if (g_rec.handle) return true;
  const char* lib = getenv("QXREC_LIBRARY");
  if (!lib || !*lib) {
    fprintf(stderr, "qxrec: QXREC_LIBRARY is not set: it must name the scan-core library to record\n");
    return false;
  }
  void* handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "qxrec: cannot load %s: %s\n", lib, dlerror());
    return false;
  }
  auto factory = reinterpret_cast<QxFnCreateInstance>(dlsym(handle, "CreateInstance"));
  Dl_info theirs{}, ours{};
  bool itself = factory && dladdr(reinterpret_cast<void*>(factory), &theirs) &&
                dladdr(reinterpret_cast<void*>(&bind_library), &ours) && theirs.dli_fbase == ours.dli_fbase;
  if (!factory || itself) {
    fprintf(stderr, "qxrec: %s %s\n", lib, factory ? "is the recorder itself" : "has no CreateInstance");
    dlclose(handle);
    return false;
  }
  g_rec.handle = handle;
  return true;
}

__attribute__((destructor)) void close_recording() {
  std::lock_guard lock(g_rec.mu);
  if (g_rec.fd >= 0) close(g_rec.fd);
  g_rec.fd = -1;
}

}  // namespace

// The factory: binds the library to record, creates its object and hands
// out the recorder's own, whose table forwards to it.
extern "C" __attribute__((visibility("default"))) void* CreateInstance() {
  if (!bind_library()) return nullptr;
  open_recording();
  Call c(QXREC_CREATE_INSTANCE);
  auto factory = reinterpret_cast<QxFnCreateInstance>(dlsym(g_rec.handle, "CreateInstance"));
  void* real = factory();
  c.result = real != nullptr;
  if (!real) return nullptr;
  g_rec.real = real;
  g_rec.table = *static_cast<void* const* const*>(real);
  return &g_object;
}
