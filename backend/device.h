// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The SANE device list and the opening of one scanner with its capabilities.
#pragma once

#include <sane/sane.h>

#include <cstdint>

#include "qxsdk_records.h"

struct My_Scanner;

struct MenuEntry {
  char label[64];
  int32_t enabled;
  int32_t code;
};

struct ResolutionEntry {
  int32_t dpi;
  int32_t enabled;
  int32_t code;
};

struct FeatureEntry {
  char label[64];
  int32_t enabled;
};

struct BlankRemovalFeature {
  char label[64];
  int32_t enabled;
  int32_t levelDef;
  int32_t levelMin;
  int32_t levelMax;
};

struct DocSize {
  int32_t width;   // hundredths of a millimetre
  int32_t height;
};

constexpr int NUM_RESOLUTIONS = 11;
constexpr int NUM_SOURCES = 12;
constexpr int NUM_MODES = 5;

// What the device can do and what is selected; one per open handle.
struct DevCap {
  ResolutionEntry resolution[NUM_RESOLUTIONS];
  int32_t curResolution;
  MenuEntry source[NUM_SOURCES];
  int32_t curSource;
  MenuEntry mode[NUM_MODES];
  int32_t curMode;
  DocSize sizeFlatbed;
  DocSize sizeDuplex;
  DocSize sizeAdf;
  FeatureEntry featSizeDetect;
  FeatureEntry featDeskew;
  FeatureEntry featGroundColor;
  FeatureEntry featMultifeed;
  BlankRemovalFeature featBlankRemoval;
  int32_t sizeDetectLinked;
  int64_t marginLeft;
  int64_t marginTop;
  int64_t marginRight;
  int64_t marginBottom;
  uint8_t hasDuplex;
  uint8_t hasAdf;
  int32_t deviceCategory;
};

extern const DevCap TEMPLATE_DEVCAP;

// One record per available scanner.
struct TDevice {
  TDevice* next;
  int32_t index;
  SANE_Device sane;
};

struct TDeviceBase {
  TDevice* first;
  int32_t count;
};

extern TDeviceBase devBase;
extern const SANE_Device** devlist;

int initializeTDevice();
// Names every available scanner by the naming scheme `name_type`, stores the
// names in the available-scanner list and appends one TDevice per scanner;
// the number of records.
int build_tdevice_list(int32_t name_type);
int freeTDevice();
SANE_Status my_get_devices(const SANE_Device*** device_list, SANE_Bool local_only);

SANE_Status open_my_scanner_function(My_Scanner* handle, const char* device_name);
SANE_Status my_get_device_capabilities(My_Scanner* handle);
// Fills `devcap` from the template and the library's capability record.
void map_capabilities(const DevCapV1& cap, DevCap* devcap);
int debug_print_DevCap_ver1(const DevCapV1* record);
int32_t unitmm(int32_t unit, int32_t value);

// Selects the handle's device in the scan-core library again when another
// handle has selected a different device since. 0 on success, -1 when the
// selection fails.
int reselect_device_for_handle(My_Scanner* handle);
