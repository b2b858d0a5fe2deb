// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The 17 SANE options: descriptors, values, and the scan settings derived
// from them.
#pragma once

#include <sane/sane.h>

#include <cstdint>

#include "device.h"

// Declares the option layer that the SANE entry points call on an open handle. sane_open runs
// InitOptions once the device is open, control_option then reads and writes single values, and
// sane_close runs clearOptions before the handle is released. The options and their values live in
// the handle, so calls on one handle share that state.
struct My_Scanner;

// The numbers index both opt and val in My_Scanner; the entry points accept 0 to 16 and reject
// NUM_OPTIONS itself.
enum OptionNumber : int {
  optCount = 0,
  optGroupMode = 1,
  optMode = 2,
  optResolution = 3,
  optScanSrc = 4,
  optBrightness = 5,
  optContrast = 6,
  optMultiFeedDetect = 7,
  optSizeDetect = 8,
  optSkewAdjust = 9,
  optBlankRemoval = 10,
  optBlankRemovalLvl = 11,
  optGroupGeometry = 12,
  optTLX = 13,
  optTLY = 14,
  optBRX = 15,
  optBRY = 16,
  NUM_OPTIONS = 17,
};

// A value slot: a word, or a string owned by the handle (options 2 and 4).
union Option_Value {
  SANE_Word w;
  SANE_String s;
  // Spans all eight bytes, while w covers only four.
  uint64_t raw;
};
static_assert(sizeof(Option_Value) == 8);

struct BlankRemovalSetting {
  uint8_t remove;
  int32_t level;
};

SANE_Status InitOptions(My_Scanner* handle);
// Has to cope with partly built options, since sane_open also calls it after a failed InitOptions.
// release_handle follows and frees devcap if it is still set.
void clearOptions(My_Scanner* handle);
SANE_String_Const* get_option_menu(const MenuEntry* table, int count);
SANE_Word* get_option_menu_reso(const ResolutionEntry* table, int count);
SANE_Status get_id_from_label(const MenuEntry* table, const char* label, int count, int32_t* code_out);
int32_t get_scanmode_id(My_Scanner* handle, const char* label);
int32_t get_scansrc_id(My_Scanner* handle, const char* label);
int32_t get_reso_id(My_Scanner* handle, int32_t dpi);
int32_t get_reso_from_id(My_Scanner* handle, int32_t code);
int32_t get_colortype_from_scanmode(int32_t mode_code);
int SetupScanMode(My_Scanner* handle, int32_t mode);
const char* debug_option_string(int number);

SANE_Status my_control_get_option(My_Scanner* handle, SANE_Int option, void* value);
// The caller has checked option and value and zeroed info, which may still be null.
SANE_Status my_control_set_option(My_Scanner* handle, SANE_Int option, void* value, SANE_Int* info);

int SetupInternalParameters(My_Scanner* handle);
// Runs before my_sane_get_parameters and before my_sane_start.
int my_get_actual_scanarea(My_Scanner* handle);
SANE_Status my_sane_get_parameters(My_Scanner* handle, SANE_Parameters* p);

int get_current_skewAdjust_setting(My_Scanner* handle);
int get_current_sizeDetect_setting(My_Scanner* handle);
int get_current_multiFeedDetect_setting(My_Scanner* handle);
int get_current_autocrop_setting(My_Scanner* handle);
BlankRemovalSetting get_current_blankremoval_setting(My_Scanner* handle);
int32_t get_current_brightness_level(My_Scanner* handle);
int32_t get_current_contrast_level(My_Scanner* handle);
int32_t get_selected_duplex_type(My_Scanner* handle);
int32_t get_selected_paper_align_type(My_Scanner* handle);
int32_t get_selected_papersource(My_Scanner* handle);
