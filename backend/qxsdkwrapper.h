// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Binding of the closed scan-core library libQxScanCoreApi.so.3.
#pragma once

#include <cstdint>

#include "qxsdk_records.h"

// Exports the calls through which the backend reaches the scan-core library, with C linkage and
// default visibility. Initialize loads the library and creates its object, so it comes before the
// others.
#define QX_EXPORT extern "C" __attribute__((visibility("default")))

QX_EXPORT uint32_t qxsdkwrapper_Initialize(void* value, uint8_t flag);
// Unloads the library even when its own shutdown operation returns an error; gives 0 when nothing
// is bound.
QX_EXPORT uint32_t qxsdkwrapper_UnInitialize();
QX_EXPORT uint32_t qxsdkwrapper_EnumerateDevice(void* a, void* b);
// Returns 0 without calling the library.
QX_EXPORT uint32_t qxsdkwrapper_ReleaseDeviceList();
QX_EXPORT uint32_t qxsdkwrapper_SelectDevice(const QxDeviceSelect* sel);
QX_EXPORT uint32_t qxsdkwrapper_GetSelectedDevInfo(QxDeviceInfo* info);
QX_EXPORT uint32_t qxsdkwrapper_CheckConnection();
QX_EXPORT uint32_t qxsdkwrapper_QueryDeviceCapabilities(int32_t version, DevCapV1* cap);
QX_EXPORT uint32_t qxsdkwrapper_GetIccProfile(void* a, void* b);
QX_EXPORT uint32_t qxsdkwrapper_GetPushScanParameter(int32_t version, PushScanParameter* rec);
// 1 when paper lies in the feeder (library value 2), else 0.
QX_EXPORT uint32_t qxsdkwrapper_IsAdfInserted();
QX_EXPORT uint32_t qxsdkwrapper_StartScanning(ScanParam* param);
QX_EXPORT uint32_t qxsdkwrapper_ReadImageData(ScannedBmpData* block, int32_t* pagenum);
QX_EXPORT uint32_t qxsdkwrapper_AbortScanning();
// Takes the page number that ReadImageData stored; the scan engine marks a page released so that
// its image goes back once.
QX_EXPORT uint32_t qxsdkwrapper_FreeImageData(int32_t pagenum);
QX_EXPORT uint32_t qxsdkwrapper_GetScanStatus();
QX_EXPORT uint32_t qxsdkwrapper_GetCurrentReceivedLines(int32_t value);
QX_EXPORT QxBitmapImageInfo qxsdkwrapper_GetScanBitmapImageInfo();
