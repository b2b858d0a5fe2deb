// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Binding of the closed scan-core library libQxScanCoreApi.so.3.
//
// The library is loaded at run time; its factory CreateInstance gives an
// object whose first word points to a table of operations, each taking the
// object as its first argument. Every wrapper calls one table position and
// fails with QX_ERR_NOT_BOUND while the library is not bound.
#include "qxsdkwrapper.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>

#include "ini.h"

static constexpr const char kUnit[] = "qxsdkwrapper";

namespace {

constexpr const char kLibraryName[] = "libQxScanCoreApi.so.3";

void* dlhandle = nullptr;  // the loaded library
void* pp = nullptr;        // the scan-core object

// The operation at a table position, or NULL while nothing is bound.
template <typename Fn>
Fn operation(int pos) {
  if (!pp) return nullptr;
  void* const* table = *static_cast<void* const* const*>(pp);
  if (!table) return nullptr;
  return reinterpret_cast<Fn>(table[pos]);
}

// Calls the operation at pos with the object and args, or gives the
// not-bound code.
template <typename Fn, typename... Args>
uint32_t call(int pos, Args... args) {
  const Fn fn = operation<Fn>(pos);
  if (!fn) return QX_ERR_NOT_BOUND;
  return fn(pp, args...);
}

// Says why the library cannot be used: on standard error once in the
// process (a front end may initialise the backend again and again), in the
// log every time.
void report_bind_failure(const char* text) {
  static std::atomic<bool> said{false};
  const char* reason = text ? text : "it gives no scan-core object";
  if (!said.exchange(true)) {
    std::fprintf(stderr, "pelora1: cannot load the scan-core library %s: %s\n", kLibraryName, reason);
  }
  LOG_LINE(0, "cannot load the scan-core library %s: %s", kLibraryName, reason);
}

// A library that loads but will not start offers no scanner either: said
// as a load failure is.
void report_initialize_failure(uint32_t result) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    std::fprintf(stderr, "pelora1: the scan-core library %s failed to initialise: error 0x%x\n", kLibraryName,
                 static_cast<unsigned>(result));
  }
  LOG_LINE(0, "the scan-core library %s failed to initialise: error 0x%x", kLibraryName, static_cast<unsigned>(result));
}

void unbind() {
  if (dlhandle) dlclose(dlhandle);
  dlhandle = nullptr;
  pp = nullptr;
}

// Loads the library and creates the object; false (message on standard
// error) when the library, its factory or the object is missing.
bool bind_library() {
  if (pp) return true;
  dlerror();
  dlhandle = dlopen(kLibraryName, RTLD_LAZY);
  if (!dlhandle) {
    report_bind_failure(dlerror());
    return false;
  }
  dlerror();
  auto create = reinterpret_cast<QxFnCreateInstance>(dlsym(dlhandle, "CreateInstance"));
  if (!create) {
    report_bind_failure(dlerror());
    unbind();
    return false;
  }
  pp = create();
  if (!pp || !*static_cast<void* const*>(pp)) {
    pp = nullptr;
    report_bind_failure(nullptr);
    unbind();
    return false;
  }
  return true;
}

}  // namespace

uint32_t qxsdkwrapper_Initialize(void* value, uint8_t flag) {
  if (!bind_library()) return QX_ERR_NOT_BOUND;
  const uint32_t result = call<QxFnInitialize>(QX_POS_INITIALIZE, value, flag);
  if (result != 0) report_initialize_failure(result);
  return result;
}

uint32_t qxsdkwrapper_UnInitialize() {
  if (!pp) return 0;
  const uint32_t result = call<QxFnNoArgs>(QX_POS_UNINITIALIZE);
  unbind();
  return result;
}

uint32_t qxsdkwrapper_EnumerateDevice(void* a, void* b) {
  return call<QxFnTwoPointers>(QX_POS_ENUMERATE_DEVICE, a, b);
}

uint32_t qxsdkwrapper_ReleaseDeviceList() { return 0; }

uint32_t qxsdkwrapper_SelectDevice(const QxDeviceSelect* sel) {
  return call<QxFnSelectDevice>(QX_POS_SELECT_DEVICE, sel);
}

uint32_t qxsdkwrapper_GetSelectedDevInfo(QxDeviceInfo* info) {
  return call<QxFnGetSelectedDevInfo>(QX_POS_GET_SELECTED_DEV_INFO, info);
}

uint32_t qxsdkwrapper_CheckConnection() { return call<QxFnNoArgs>(QX_POS_CHECK_CONNECTION); }

uint32_t qxsdkwrapper_QueryDeviceCapabilities(int32_t version, DevCapV1* cap) {
  return call<QxFnQueryDeviceCapabilities>(QX_POS_QUERY_DEVICE_CAPABILITIES, version, cap);
}

uint32_t qxsdkwrapper_GetIccProfile(void* a, void* b) {
  return call<QxFnTwoPointers>(QX_POS_GET_ICC_PROFILE, a, b);
}

uint32_t qxsdkwrapper_GetPushScanParameter(int32_t version, PushScanParameter* rec) {
  return call<QxFnGetPushScanParameter>(QX_POS_GET_PUSH_SCAN_PARAMETER, version, rec);
}

uint32_t qxsdkwrapper_IsAdfInserted() {
  const QxFnNoArgs fn = operation<QxFnNoArgs>(QX_POS_IS_ADF_INSERTED);
  if (!fn) return 0;
  return fn(pp) == 2 ? 1 : 0;
}

uint32_t qxsdkwrapper_StartScanning(ScanParam* param) {
  return call<QxFnStartScanning>(QX_POS_START_SCANNING, param);
}

uint32_t qxsdkwrapper_ReadImageData(ScannedBmpData* block, int32_t* pagenum) {
  return call<QxFnReadImageData>(QX_POS_READ_IMAGE_DATA, block, pagenum);
}

uint32_t qxsdkwrapper_AbortScanning() { return call<QxFnNoArgs>(QX_POS_ABORT_SCANNING); }

uint32_t qxsdkwrapper_FreeImageData(int32_t pagenum) {
  return call<QxFnFreeImageData>(QX_POS_FREE_IMAGE_DATA, pagenum);
}

uint32_t qxsdkwrapper_GetScanStatus() { return call<QxFnNoArgs>(QX_POS_GET_SCAN_STATUS); }

uint32_t qxsdkwrapper_GetCurrentReceivedLines(int32_t value) {
  return call<QxFnGetCurrentReceivedLines>(QX_POS_GET_CURRENT_RECEIVED_LINES, value);
}

QxBitmapImageInfo qxsdkwrapper_GetScanBitmapImageInfo() {
  const auto fn = operation<QxFnGetScanBitmapImageInfo>(QX_POS_GET_SCAN_BITMAP_IMAGE_INFO);
  if (!fn) return {};
  return fn(pp);
}
