// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Records exchanged with the scan-core library libQxScanCoreApi.so.3.
// Fixed layouts (x86-64, little-endian): every offset and size is pinned.
#pragma once

#include <cstddef>
#include <cstdint>

// Positions of the operations in the scan-core object's table.
enum QxOperation : int {
  QX_POS_INITIALIZE = 2,
  QX_POS_UNINITIALIZE = 3,
  QX_POS_ENUMERATE_DEVICE = 6,
  QX_POS_SELECT_DEVICE = 7,
  QX_POS_GET_SELECTED_DEV_INFO = 8,
  QX_POS_CHECK_CONNECTION = 9,
  QX_POS_QUERY_DEVICE_CAPABILITIES = 10,
  QX_POS_GET_ICC_PROFILE = 11,
  QX_POS_GET_PUSH_SCAN_PARAMETER = 12,
  QX_POS_IS_ADF_INSERTED = 13,
  QX_POS_START_SCANNING = 15,
  QX_POS_READ_IMAGE_DATA = 16,
  QX_POS_ABORT_SCANNING = 17,
  QX_POS_FREE_IMAGE_DATA = 19,
  QX_POS_GET_SCAN_STATUS = 20,
  QX_POS_GET_CURRENT_RECEIVED_LINES = 24,
  QX_POS_GET_SCAN_BITMAP_IMAGE_INFO = 25,
  QX_TABLE_SIZE = 26,
};

// Result code of a library that cannot be bound.
constexpr uint32_t QX_ERR_NOT_BOUND = 0x70210002u;

// Scan status values of GetScanStatus.
enum QxScanStatus : uint32_t {
  QX_STANDBY = 0,
  QX_WAITINGNEXTPAGE = 1,
  QX_RECEIVING = 2,
  QX_XFERREADY = 3,
  QX_WAITINGDOCUMENTINSERTION = 4,
  QX_ALLEND = 5,
};

// Device conditions in the low byte of a ReadImageData result whose top
// byte is non-zero.
constexpr uint32_t QX_COND_NO_DOCUMENT = 0x90;
constexpr uint32_t QX_COND_PAPER_JAM = 0x91;
constexpr uint32_t QX_COND_COVER_OPEN = 0xa0;

// Device-selection record (SelectDevice).
struct QxDeviceSelect {
  uint32_t connection_type;  // 1 USB, 2 network
  uint32_t connection_kind;  // 2 USB, 3 network
  char name[128];
  char address[128];
  uint16_t usb_vendor_id;
  uint16_t usb_product_id;
  uint32_t reserved;
};
static_assert(sizeof(QxDeviceSelect) == 272);
static_assert(offsetof(QxDeviceSelect, connection_type) == 0);
static_assert(offsetof(QxDeviceSelect, connection_kind) == 4);
static_assert(offsetof(QxDeviceSelect, name) == 8);
static_assert(offsetof(QxDeviceSelect, address) == 136);
static_assert(offsetof(QxDeviceSelect, usb_vendor_id) == 264);
static_assert(offsetof(QxDeviceSelect, usb_product_id) == 266);
static_assert(offsetof(QxDeviceSelect, reserved) == 268);

// Device-information record (GetSelectedDevInfo); the backend never reads it.
struct QxDeviceInfo {
  unsigned char bytes[280];
};
static_assert(sizeof(QxDeviceInfo) == 280);

// Maximum-size record inside DevCapV1: three (width, height) pairs and a unit
// code (0 = thousandths of an inch, other = hundredths of a millimetre).
struct QxSizeRecord {
  int32_t pair[3][2];  // flatbed, feeder, feeder duplex
  int32_t reserved[2];
  int32_t unit;
};
static_assert(sizeof(QxSizeRecord) == 36);
static_assert(offsetof(QxSizeRecord, pair) == 0);
static_assert(offsetof(QxSizeRecord, unit) == 32);

// Capability value meaning "supported".
constexpr int32_t QX_CAP_SUPPORTED = 2;

// Capability record, version 1 (QueryDeviceCapabilities).
struct DevCapV1 {
  unsigned char reserved0[136];
  int32_t deviceCategory;  // 136; 2 = document scanner
  unsigned char reserved1[40];
  int32_t resolutions[11];  // 180
  uint8_t modeBlackWhite;   // 224
  uint8_t modeGrayErrorDiffusion;  // 225
  uint8_t modeTrueGray;     // 226
  uint8_t reserved2;
  uint8_t modeColor24;      // 228
  uint8_t reserved3[3];
  QxSizeRecord maxSize;     // 232
  QxSizeRecord maxSize2;    // 268, not used
  int32_t paperSizes[27];   // 304
  uint32_t paperSizeCount;  // 412
  unsigned char reserved4[20];
  uint8_t srcFlatbed;       // 436
  uint8_t srcAdf;           // 437
  uint8_t srcDuplex;        // 438
  uint8_t srcCardSlot;      // 439
  unsigned char reserved5[16];
  int32_t adfAlignment;     // 456
  unsigned char reserved6[12];
  int32_t margins[4];       // 472: left, right, top, bottom
  int32_t marginUnit;       // 488
  int32_t autoCrop;         // 492
  int32_t deskew[3];        // 496
  unsigned char reserved7[136];
  int32_t groundColor0;     // 644
  int32_t reserved8;
  int32_t groundColor1;     // 652
  int32_t reserved9;
  int32_t groundColor2;     // 660
  int32_t reserved10;
  int32_t groundColor3;     // 668
  unsigned char reserved11[264];
  int32_t blankRemovalCap;  // 936
  int32_t reserved12;
  int32_t blankLevelCap;    // 944
  int32_t reserved13;
  int32_t blankLevelMax;    // 952
  int32_t blankLevelMin;    // 956
  int32_t blankLevelDef;    // 960
  unsigned char reserved14[12];
  int32_t multifeedDetect;  // 976
  unsigned char reserved15[116];
};
static_assert(sizeof(DevCapV1) == 1096);
static_assert(offsetof(DevCapV1, deviceCategory) == 136);
static_assert(offsetof(DevCapV1, resolutions) == 180);
static_assert(offsetof(DevCapV1, modeBlackWhite) == 224);
static_assert(offsetof(DevCapV1, modeGrayErrorDiffusion) == 225);
static_assert(offsetof(DevCapV1, modeTrueGray) == 226);
static_assert(offsetof(DevCapV1, modeColor24) == 228);
static_assert(offsetof(DevCapV1, maxSize) == 232);
static_assert(offsetof(DevCapV1, maxSize2) == 268);
static_assert(offsetof(DevCapV1, paperSizes) == 304);
static_assert(offsetof(DevCapV1, paperSizeCount) == 412);
static_assert(offsetof(DevCapV1, srcFlatbed) == 436);
static_assert(offsetof(DevCapV1, srcAdf) == 437);
static_assert(offsetof(DevCapV1, srcDuplex) == 438);
static_assert(offsetof(DevCapV1, srcCardSlot) == 439);
static_assert(offsetof(DevCapV1, adfAlignment) == 456);
static_assert(offsetof(DevCapV1, margins) == 472);
static_assert(offsetof(DevCapV1, marginUnit) == 488);
static_assert(offsetof(DevCapV1, autoCrop) == 492);
static_assert(offsetof(DevCapV1, deskew) == 496);
static_assert(offsetof(DevCapV1, groundColor0) == 644);
static_assert(offsetof(DevCapV1, groundColor1) == 652);
static_assert(offsetof(DevCapV1, groundColor2) == 660);
static_assert(offsetof(DevCapV1, groundColor3) == 668);
static_assert(offsetof(DevCapV1, blankRemovalCap) == 936);
static_assert(offsetof(DevCapV1, blankLevelCap) == 944);
static_assert(offsetof(DevCapV1, blankLevelMax) == 952);
static_assert(offsetof(DevCapV1, blankLevelMin) == 956);
static_assert(offsetof(DevCapV1, blankLevelDef) == 960);
static_assert(offsetof(DevCapV1, multifeedDetect) == 976);

// Image block of one page (ReadImageData).
struct ScannedBmpData {
  uint8_t* pDataPtr;       // 0: owned by the library until the page is freed
  int32_t dataSize;        // 8
  unsigned char reserved0[8];
  int32_t depth;           // 20
  int32_t width;           // 24
  int32_t height;          // 28
  int32_t bytesPerLine;    // 32: length of one line of 1-bit data
  uint8_t skip;            // 36: 1 = pass the page over
  unsigned char reserved1[11];
};
static_assert(sizeof(ScannedBmpData) == 48);
static_assert(offsetof(ScannedBmpData, pDataPtr) == 0);
static_assert(offsetof(ScannedBmpData, dataSize) == 8);
static_assert(offsetof(ScannedBmpData, depth) == 20);
static_assert(offsetof(ScannedBmpData, width) == 24);
static_assert(offsetof(ScannedBmpData, height) == 28);
static_assert(offsetof(ScannedBmpData, bytesPerLine) == 32);
static_assert(offsetof(ScannedBmpData, skip) == 36);

// Scan-parameter record (StartScanning). Sizes in hundredths of a millimetre.
struct ScanAreaSize {
  int32_t x;
  int32_t y;
};
struct ScanCustomPaperSize {
  ScanAreaSize size;
  int32_t unit;
};
struct ScanSelectArea {
  int32_t offsetX;
  int32_t offsetY;
  int32_t width;
  int32_t height;
  int32_t unit;
};
struct ScanAreaInfo {
  int32_t papertype;  // 0 = detected by the device, 26 = area given
  ScanCustomPaperSize customPaperSize;
  uint8_t areaSelected;
  uint8_t reserved[3];
  ScanSelectArea selectArea;
};
struct ScanBlankRemoval {
  uint8_t remove;
  uint8_t reserved[3];
  int32_t level;
};
struct ScanParam {
  int32_t resolutionX;   // 0
  int32_t resolutionY;   // 4
  int32_t colortype;     // 8
  ScanAreaInfo scanAreaInfo;  // 12
  int32_t brightness;    // 52
  int32_t contrast;      // 56
  int32_t duplextype;    // 60
  int32_t paperSource;   // 64: 0 device, 1 flatbed, 2 feeder, 3 card slot
  uint8_t landscapeMode; // 68
  uint8_t reserved0[3];
  uint8_t enhanced_autoCrop;  // 72
  uint8_t enhanced_deskew;    // 73
  uint8_t reserved1[150];
  int32_t enhanced_imageMerge;  // 224
  uint8_t reserved2[96];
  ScanBlankRemoval blankRemoval;  // 324
  uint8_t reserved3[8];
  uint8_t enhanced_multifeedDetect;  // 340
  uint8_t reserved4[143];
};
static_assert(sizeof(ScanParam) == 484);
static_assert(offsetof(ScanParam, resolutionX) == 0);
static_assert(offsetof(ScanParam, resolutionY) == 4);
static_assert(offsetof(ScanParam, colortype) == 8);
static_assert(offsetof(ScanParam, scanAreaInfo.papertype) == 12);
static_assert(offsetof(ScanParam, scanAreaInfo.customPaperSize.size.x) == 16);
static_assert(offsetof(ScanParam, scanAreaInfo.customPaperSize.size.y) == 20);
static_assert(offsetof(ScanParam, scanAreaInfo.customPaperSize.unit) == 24);
static_assert(offsetof(ScanParam, scanAreaInfo.areaSelected) == 28);
static_assert(offsetof(ScanParam, scanAreaInfo.selectArea.offsetX) == 32);
static_assert(offsetof(ScanParam, scanAreaInfo.selectArea.offsetY) == 36);
static_assert(offsetof(ScanParam, scanAreaInfo.selectArea.width) == 40);
static_assert(offsetof(ScanParam, scanAreaInfo.selectArea.height) == 44);
static_assert(offsetof(ScanParam, scanAreaInfo.selectArea.unit) == 48);
static_assert(offsetof(ScanParam, brightness) == 52);
static_assert(offsetof(ScanParam, contrast) == 56);
static_assert(offsetof(ScanParam, duplextype) == 60);
static_assert(offsetof(ScanParam, paperSource) == 64);
static_assert(offsetof(ScanParam, landscapeMode) == 68);
static_assert(offsetof(ScanParam, enhanced_autoCrop) == 72);
static_assert(offsetof(ScanParam, enhanced_deskew) == 73);
static_assert(offsetof(ScanParam, enhanced_imageMerge) == 224);
static_assert(offsetof(ScanParam, blankRemoval.remove) == 324);
static_assert(offsetof(ScanParam, blankRemoval.level) == 328);
static_assert(offsetof(ScanParam, enhanced_multifeedDetect) == 340);

// Push-scan parameter record (GetPushScanParameter); the library owns its
// layout, the backend provides 168 bytes and reads two fields.
struct PushScanParameter {
  unsigned char reserved0[16];
  uint8_t valid;         // 16
  unsigned char reserved1[3];
  int32_t duplextype;    // 20
  unsigned char reserved2[144];
};
static_assert(sizeof(PushScanParameter) == 168);
static_assert(offsetof(PushScanParameter, valid) == 16);
static_assert(offsetof(PushScanParameter, duplextype) == 20);

// 32-byte record returned by value from GetScanBitmapImageInfo (not called).
struct QxBitmapImageInfo {
  unsigned char bytes[32];
};
static_assert(sizeof(QxBitmapImageInfo) == 32);

// Signatures of the table entries; every operation takes the object first.
using QxFnInitialize = uint32_t (*)(void* self, void* value, uint8_t flag);
using QxFnNoArgs = uint32_t (*)(void* self);
using QxFnTwoPointers = uint32_t (*)(void* self, void* a, void* b);
using QxFnSelectDevice = uint32_t (*)(void* self, const QxDeviceSelect* sel);
using QxFnGetSelectedDevInfo = uint32_t (*)(void* self, QxDeviceInfo* info);
using QxFnQueryDeviceCapabilities = uint32_t (*)(void* self, int32_t version, DevCapV1* cap);
using QxFnGetPushScanParameter = uint32_t (*)(void* self, int32_t version, PushScanParameter* rec);
using QxFnStartScanning = uint32_t (*)(void* self, ScanParam* param);
using QxFnReadImageData = uint32_t (*)(void* self, ScannedBmpData* block, int32_t* pagenum);
using QxFnFreeImageData = uint32_t (*)(void* self, int32_t pagenum);
using QxFnGetCurrentReceivedLines = uint32_t (*)(void* self, int32_t value);
using QxFnGetScanBitmapImageInfo = QxBitmapImageInfo (*)(void* self);

// Factory exported by the library: an object whose first word points to the
// table of QX_TABLE_SIZE operations.
using QxFnCreateInstance = void* (*)();
