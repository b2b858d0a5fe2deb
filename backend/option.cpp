// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The 17 SANE options of an open scanner: descriptors, value tables,
// get and set, and the scan settings and frame derived from the values.
#include "option.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "bugchk.h"
#include "ini.h"
#include "pelora1.h"
#include "sanei.h"
#include "scan.h"

// Turns the device's capability record, devcap, into the option tables of a My_Scanner, and the
// values set there into a scan frame. InitOptions comes first, with devcap in place: it fills opt,
// val and the lists the descriptors point to; clearOptions frees those lists, the strings and
// devcap. A set goes through my_control_set_option, which constrains the value, stores it, and has
// SetupInternalParameters derive curMode, curResolution, curSource and the area in millimetres and
// pixels. The frame parameters and the source accessors read these derived fields, so a value
// written straight into val needs a new derivation before they show it.
static constexpr const char kUnit[] = "option";

namespace {

// Step of the percentage options: values stay whole percents, which is why the level accessors can
// drop the low 16 bits without losing anything.
constexpr SANE_Word kFixedOne = SANE_FIX(1.0);
constexpr SANE_Word kStartTLX = 0;
constexpr SANE_Word kStartTLY = 0;
constexpr SANE_Word kStartBRX = SANE_FIX(297.0);
constexpr SANE_Word kStartBRY = SANE_FIX(420.0);
// Just under 0.1 mm as SANE_Fixed: 0.1 * 65536 is 6553.6, cut to 6553. Whole millimetres therefore
// rarely lie on the grid, and start values have to pass through on_area_grid.
constexpr SANE_Word kAreaStep = 6553;
constexpr SANE_Word kMinimalEdge = SANE_FIX(10.0);

const SANE_Range kLevelRange = {SANE_FIX(-50.0), SANE_FIX(50.0), kFixedOne};
const SANE_Range kSensitivityRange = {0, SANE_FIX(100.0), kFixedOne};

// Option labels of the log, each 19 characters wide.
const char* const kOptionLabels[NUM_OPTIONS] = {
    "optCount           ", "optGroupMode       ", "optMode            ", "optResolution      ",
    "optScanSrc         ", "optBrightness      ", "optContrast        ", "optMultiFeedDetect ",
    "optSizeDetect      ", "optSkewAdjust      ", "optBlankRemoval    ", "optBlankRemovalLvl",
    "optGroupGeometry   ", "optTLX             ", "optTLY             ", "optBRX             ",
    "optBRY             ",
};
constexpr const char kUnknownLabel[] = "optUNKNOWN         ";

// Guards every index into opt, val and kOptionLabels that comes from a caller.
bool valid_option(SANE_Int option) { return option >= 0 && option < NUM_OPTIONS; }
// The options whose value slot holds an owned string in `s`; the others keep a word in `w`.
// Reading or freeing the wrong member would treat a number as a pointer.
bool string_option(SANE_Int option) { return option == optMode || option == optScanSrc; }

// A real number narrowed to 32 bits, held to the range of the type (a
// device's size or level record may hold anything).
template <typename Real>
int32_t clamp_to_int32(Real value) {
  // The negated comparisons matter: a NaN fails them and ends here as INT32_MIN instead of
  // reaching the cast, which is undefined for values outside the type.
  if (!(value > static_cast<Real>(INT32_MIN))) return INT32_MIN;
  if (!(value < static_cast<Real>(INT32_MAX))) return INT32_MAX;
  return static_cast<int32_t>(value);
}

// Largest of two sizes in hundredths of a millimetre as SANE_Fixed mm; a
// size beyond the SANE_Fixed range gives the largest SANE_Fixed value.
// A scan-area value on the options' quantisation grid (from 0 in steps of
// kAreaStep), rounded down: defaults and maxima lie on the grid, so that a
// front end that checks them against the constraint finds nothing to round.
SANE_Word on_area_grid(SANE_Word w) { return w < 0 ? 0 : w / kAreaStep * kAreaStep; }

// Takes the larger of the flatbed and feeder sizes, so one range serves both sources. For example
// 21590 (215.9 mm) becomes 14149222 in SANE_Fixed and 14147927, or 2159 steps, on the grid; two
// negative sizes give 0.
SANE_Word area_maximum(int32_t a, int32_t b) {
  const int32_t larger = a > b ? a : b;
  return on_area_grid(clamp_to_int32(larger / 100.0 * 65536.0));
}

// Leaves size, cap and the constraint alone: the first two must already hold the defaults
// InitOptions sets, and the constraint stays "none" from its memset unless a constrain function
// follows.
void describe(SANE_Option_Descriptor& d, const char* name, const char* title, const char* desc,
              SANE_Value_Type type, SANE_Unit unit) {
  d.name = name;
  d.title = title;
  d.desc = desc;
  d.type = type;
  d.unit = unit;
}

// Only the pointer is kept, so `range` must live as long as the descriptor: either a constant of
// this file or a range inside the handle.
void constrain_range(SANE_Option_Descriptor& d, const SANE_Range* range) {
  d.constraint_type = SANE_CONSTRAINT_RANGE;
  d.constraint.range = range;
}

void constrain_strings(SANE_Option_Descriptor& d, const SANE_String_Const* list) {
  d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
  d.constraint.string_list = list;
}

// A feature switch (options 7 to 10), inactive unless the feature is offered.
void feature_switch(My_Scanner* h, int option, const char* name, const char* title,
                    const FeatureEntry& feature) {
  SANE_Option_Descriptor& d = h->opt[option];
  describe(d, name, title, "", SANE_TYPE_BOOL, SANE_UNIT_NONE);
  // Only the value 1 counts as offered, as in the menus. The bits are added to the default
  // capabilities, so InitOptions must have set those before.
  if (feature.enabled != 1) d.cap |= SANE_CAP_INACTIVE;
  d.cap |= SANE_CAP_ADVANCED;
  h->val[option].w = SANE_FALSE;
}

// Clearing the pointer after the free makes a second call harmless. Meant for the two string
// options only.
void free_string_slot(My_Scanner* h, int option) {
  if (h->val[option].s != nullptr) BUGCHK_FREE(h->val[option].s);
  h->val[option].s = nullptr;
}

// Frees the handle's constraint lists and string values.
void free_option_lists(My_Scanner* h) {
  // The descriptors borrow these lists, so they must not be used between this call and the next
  // successful InitOptions.
  if (h->scanModeList != nullptr) BUGCHK_FREE(h->scanModeList);
  if (h->scanSrcList != nullptr) BUGCHK_FREE(h->scanSrcList);
  if (h->scanResoList != nullptr) BUGCHK_FREE(h->scanResoList);
  h->scanModeList = nullptr;
  h->scanSrcList = nullptr;
  h->scanResoList = nullptr;
  free_string_slot(h, optMode);
  free_string_slot(h, optScanSrc);
}

// The starting label of a menu: the first of `preferred` entries that is
// enabled, else the entry `fallback`, enabled or not.
const char* starting_label(const MenuEntry* table, std::initializer_list<int> preferred, int fallback) {
  for (int i : preferred)
    if (table[i].enabled == 1) return table[i].label;
  return table[fallback].label;
}

// A string option offering the enabled labels of `table`, starting at
// `start`. The list is kept in `*list`, owned by the handle.
SANE_Status build_menu_option(My_Scanner* h, int option, SANE_String_Const** list, const MenuEntry* table,
                              int count, const char* start) {
  // Releases the list of an earlier build. When the new allocation fails, *list is null, so the
  // cleanup in InitOptions does not free it twice.
  if (*list != nullptr) BUGCHK_FREE(*list);
  *list = get_option_menu(table, count);
  if (*list == nullptr) {
    ERROR_POINT();
    return SANE_STATUS_NO_MEM;
  }
  constrain_strings(h->opt[option], *list);
  // The slot needs a copy of its own, since store_string and free_string_slot later free whatever
  // it holds; a label inside the device table could not be freed.
  h->val[option].s = BUGCHK_STRDUP(start);
  if (h->val[option].s == nullptr) {
    ERROR_POINT();
    return SANE_STATUS_NO_MEM;
  }
  return SANE_STATUS_GOOD;
}

SANE_Status build_mode_option(My_Scanner* h) {
  SANE_Option_Descriptor& d = h->opt[optMode];
  describe(d, "mode", "Scan mode", "Select the scan mode", SANE_TYPE_STRING, SANE_UNIT_NONE);
  // Buffer size in bytes with the terminator, so at most 29 characters pass string_fits on a set,
  // and a longer text is cut to that on a get.
  d.size = 30;
  // The numbers are rows of the mode table, not mode codes: row 1 if offered, then row 0, else row
  // 2.
  const char* start = starting_label(h->devcap->mode, {1, 0}, 2);
  const SANE_Status status = build_menu_option(h, optMode, &h->scanModeList, h->devcap->mode, NUM_MODES, start);
  if (status == SANE_STATUS_GOOD) LOG_LINE(3, "MODE : default = %s\n", start);
  return status;
}

// 100 dpi, or when the device does not offer it the nearest offered
// resolution above (else the highest): a default the list holds.
SANE_Word default_resolution(const SANE_Word* list) {
  constexpr SANE_Word kDefault = 100;
  SANE_Word best = 0;
  // Element 0 is the count, so the values start at 1. With 75, 150 and 200 offered, best goes 75,
  // then 150, and stays there because 200 is farther above 100; with 50 and 75 it ends at 75. An
  // empty list gives 100.
  for (SANE_Word i = 1; i <= list[0]; ++i) {
    const SANE_Word r = list[i];
    if (r == kDefault) return r;
    if (best == 0 || (r > kDefault && (best < kDefault || r < best)) || (best < kDefault && r > best)) best = r;
  }
  return best != 0 ? best : kDefault;
}

SANE_Status build_resolution_option(My_Scanner* h) {
  SANE_Option_Descriptor& d = h->opt[optResolution];
  describe(d, "resolution", "Scan resolution", "Sets the resolution of the scanned image.", SANE_TYPE_INT,
           SANE_UNIT_DPI);
  if (h->scanResoList != nullptr) BUGCHK_FREE(h->scanResoList);
  h->scanResoList = get_option_menu_reso(h->devcap->resolution, NUM_RESOLUTIONS);
  if (h->scanResoList == nullptr) {
    ERROR_POINT();
    return SANE_STATUS_NO_MEM;
  }
  // A SANE word list carries its length in element 0, the layout get_option_menu_reso produces.
  d.constraint_type = SANE_CONSTRAINT_WORD_LIST;
  d.constraint.word_list = h->scanResoList;
  h->val[optResolution].w = default_resolution(h->scanResoList);
  return SANE_STATUS_GOOD;
}

SANE_Status build_source_option(My_Scanner* h) {
  SANE_Option_Descriptor& d = h->opt[optScanSrc];
  describe(d, "source", "Scan source", "Selects the scan source (such as a document-feeder).",
           SANE_TYPE_STRING, SANE_UNIT_NONE);
  d.size = 64;
  return build_menu_option(h, optScanSrc, &h->scanSrcList, h->devcap->source, NUM_SOURCES,
                           starting_label(h->devcap->source, {4}, 0));
}

// `start` must already lie on the grid and within the range, because it is stored without passing
// through sanei_constrain_value. Both x edges share rangeXmm and both y edges rangeYmm.
void build_area_option(My_Scanner* h, int option, const char* name, const char* title, const char* desc,
                       const SANE_Range* range, SANE_Word start) {
  SANE_Option_Descriptor& d = h->opt[option];
  describe(d, name, title, desc, SANE_TYPE_FIXED, SANE_UNIT_MM);
  constrain_range(d, range);
  h->val[option].w = start;
}

// The options other than the three lists.
void build_fixed_options(My_Scanner* h, SANE_Word brx, SANE_Word bry) {
  SANE_Option_Descriptor* o = h->opt;
  const DevCap& cap = *h->devcap;

  describe(o[optCount], "", "Number of options",
           "Read-only option that specifies how many options a specific devices supports.", SANE_TYPE_INT,
           SANE_UNIT_NONE);
  // Without SANE_CAP_SOFT_SELECT, my_control_set_option refuses to change the count, which front
  // ends read first to learn how many options to ask for.
  o[optCount].cap = SANE_CAP_SOFT_DETECT;
  h->val[optCount].w = NUM_OPTIONS;

  // A group only names the options after it: it has no value and no
  // capabilities, as SANE requires.
  describe(o[optGroupMode], nullptr, "", "", SANE_TYPE_GROUP, SANE_UNIT_NONE);
  o[optGroupMode].cap = 0;

  // Brightness and contrast get no start value here: the memset in InitOptions leaves them at 0,
  // the middle of the range.
  describe(o[optBrightness], "brightness", "Brightness", "Controls the brightness of the acquired image.",
           SANE_TYPE_FIXED, SANE_UNIT_PERCENT);
  constrain_range(o[optBrightness], &kLevelRange);
  describe(o[optContrast], "contrast", "Contrast", "Controls the contrast of the acquired image.",
           SANE_TYPE_FIXED, SANE_UNIT_PERCENT);
  constrain_range(o[optContrast], &kLevelRange);

  feature_switch(h, optMultiFeedDetect, "MultifeedDetection", "Multifeed Detection", cap.featMultifeed);
  feature_switch(h, optSizeDetect, "AutoDocumentSize", "Auto Document Size", cap.featSizeDetect);
  feature_switch(h, optSkewAdjust, "AutoDeskew", "Auto Deskew", cap.featDeskew);
  const BlankRemovalFeature& blank = cap.featBlankRemoval;
  // Blank removal has a record type of its own with three levels, so only its enabled flag is
  // carried over into the type feature_switch takes.
  FeatureEntry blank_switch{};
  blank_switch.enabled = blank.enabled;
  feature_switch(h, optBlankRemoval, "SkipBlankPage", "Skip Blank Page", blank_switch);

  SANE_Option_Descriptor& lvl = o[optBlankRemovalLvl];
  describe(lvl, "SkipBlankPageSensitivity", "Skip Blank Page sensitivity", "", SANE_TYPE_FIXED,
           SANE_UNIT_PERCENT);
  // The sensitivity is turned into a device level from all three levels, so a single -1 among them
  // is enough to make the option inactive.
  if (blank.enabled != 1 || blank.levelDef == -1 || blank.levelMin == -1 || blank.levelMax == -1)
    lvl.cap |= SANE_CAP_INACTIVE;
  lvl.cap |= SANE_CAP_ADVANCED;
  constrain_range(lvl, &kSensitivityRange);
  // 50 percent is the point that get_current_blankremoval_setting maps exactly to the device's
  // default level.
  h->val[optBlankRemovalLvl].w = SANE_FIX(50.0);

  describe(o[optGroupGeometry], nullptr, "Geometry", "", SANE_TYPE_GROUP, SANE_UNIT_NONE);
  o[optGroupGeometry].cap = 0;

  build_area_option(h, optTLX, "tl-x", "Top-left x", "Top-left x position of scan area.", &h->rangeXmm,
                    kStartTLX);
  build_area_option(h, optTLY, "tl-y", "Top-left y", "Top-left y position of scan area.", &h->rangeYmm,
                    kStartTLY);
  build_area_option(h, optBRX, "br-x", "Bottom-right x", "Bottom-right x position of scan area.", &h->rangeXmm,
                    brx);
  build_area_option(h, optBRY, "br-y", "Bottom-right y", "Bottom-right y position of scan area.", &h->rangeYmm,
                    bry);
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptors and value tables

SANE_Status InitOptions(My_Scanner* handle) {
  LOG_LINE(3, "InitOptions (My_Scanner *this)");
  // Has to come before the memset, which would otherwise wipe the only pointers to the old
  // strings. The handle's list and string pointers must be null or owned even on the first call.
  free_option_lists(handle);
  std::memset(handle->opt, 0, sizeof handle->opt);
  std::memset(handle->val, 0, sizeof handle->val);

  const DevCap& cap = *handle->devcap;
  handle->rangeXmm = {0, area_maximum(cap.sizeFlatbed.width, cap.sizeAdf.width), kAreaStep};
  handle->rangeYmm = {0, area_maximum(cap.sizeFlatbed.height, cap.sizeAdf.height), kAreaStep};
  // Starts at 297 by 420 mm, or at the device's maximum when that is smaller. 297 mm is 19464192,
  // which the grid lowers to 19462410, about 296.97 mm; whole_mm later brings it back to 297.
  const SANE_Word brx = handle->rangeXmm.max < kStartBRX ? handle->rangeXmm.max : on_area_grid(kStartBRX);
  const SANE_Word bry = handle->rangeYmm.max < kStartBRY ? handle->rangeYmm.max : on_area_grid(kStartBRY);

  // Defaults for all options, set before the builders run: these add bits to cap, and the string
  // and group options then replace size or cap where they differ.
  for (SANE_Option_Descriptor& d : handle->opt) {
    d.size = sizeof(SANE_Word);
    d.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
  }
  build_fixed_options(handle, brx, bry);
  SANE_Status status = build_mode_option(handle);
  if (status == SANE_STATUS_GOOD) status = build_resolution_option(handle);
  if (status == SANE_STATUS_GOOD) status = build_source_option(handle);
  if (status != SANE_STATUS_GOOD) {
    // Nothing of a failed build outlives it: the open fails.
    free_option_lists(handle);
    return status;
  }
  SetupScanMode(handle, 0);
  LOG_LINE(3, "InitOptions (My_Scanner *this) end");
  return SANE_STATUS_GOOD;
}

// The handle owns devcap, so it goes too. Most functions here read devcap without a check and must
// not be called afterwards; a second clearOptions does nothing.
void clearOptions(My_Scanner* handle) {
  free_option_lists(handle);
  if (handle->devcap != nullptr) BUGCHK_FREE(handle->devcap);
  handle->devcap = nullptr;
}

namespace {

// Sizes the allocations of both menu builders, so its test for an offered entry must stay the same
// as in their fill loops, or they would write past the end.
template <typename Entry>
int count_offered(const Entry* table, int count) {
  int offered = 0;
  for (int i = 0; i < count; ++i)
    if (table[i].enabled == 1) ++offered;
  return offered;
}

}  // namespace

// The caller owns the array but not the labels, which still lie in `table`; the table must outlive
// the list. The extra element holds the closing null, and with nothing offered it is the only one.
SANE_String_Const* get_option_menu(const MenuEntry* table, int count) {
  const int offered = count_offered(table, count);
  auto* list = static_cast<SANE_String_Const*>(BUGCHK_MALLOC((offered + 1) * sizeof(SANE_String_Const)));
  if (list == nullptr) return nullptr;
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (table[i].enabled == 1) list[n++] = table[i].label;
  list[n] = nullptr;
  return list;
}

// The caller owns the result. Offered values of 100, 200 and 300 give {3, 100, 200, 300}; with
// nothing offered the list is just {0}.
SANE_Word* get_option_menu_reso(const ResolutionEntry* table, int count) {
  const int offered = count_offered(table, count);
  auto* list = static_cast<SANE_Word*>(BUGCHK_MALLOC((offered + 1) * sizeof(SANE_Word)));
  if (list == nullptr) return nullptr;
  list[0] = offered;
  int n = 1;
  for (int i = 0; i < count; ++i)
    if (table[i].enabled == 1) list[n++] = table[i].dpi;
  return list;
}

// Matches labels whether or not they are enabled; keeping to offered ones is left to the string
// list constraint. On failure *code_out is untouched, so callers preset it.
SANE_Status get_id_from_label(const MenuEntry* table, const char* label, int count, int32_t* code_out) {
  if (label != nullptr) {
    for (int i = 0; i < count; ++i) {
      if (std::strncmp(table[i].label, label, sizeof table[i].label) == 0) {
        *code_out = table[i].code;
        return SANE_STATUS_GOOD;
      }
    }
  }
  ERROR_POINT();
  return SANE_STATUS_INVAL;
}

// A null or unknown label gives -1, which store_value takes as a refusal.
int32_t get_scanmode_id(My_Scanner* handle, const char* label) {
  int32_t code = -1;
  if (get_id_from_label(handle->devcap->mode, label, NUM_MODES, &code) != SANE_STATUS_GOOD) return -1;
  return code;
}

// Unlike the mode lookup, an unknown or null label is not reported to the caller but falls back to
// source code 0.
int32_t get_scansrc_id(My_Scanner* handle, const char* label) {
  int32_t code = 0;
  if (get_id_from_label(handle->devcap->source, label, NUM_SOURCES, &code) != SANE_STATUS_GOOD) return 0;
  return code;
}

int32_t get_reso_id(My_Scanner* handle, int32_t dpi) {
  for (const ResolutionEntry& r : handle->devcap->resolution)
    if (r.dpi == dpi) return r.code;
  return -1;
}

// Inverse of get_reso_id: curResolution holds the device's code, and the pixel calculation needs
// the dpi back. Both return -1 when no entry matches.
int32_t get_reso_from_id(My_Scanner* handle, int32_t code) {
  for (const ResolutionEntry& r : handle->devcap->resolution)
    if (r.code == code) return r.dpi;
  return -1;
}

// Codes 5 and 7 share one colour type, just as they share one frame layout in
// my_sane_get_parameters. A code without a case, such as 2 or 6, gives -2.
int32_t get_colortype_from_scanmode(int32_t mode_code) {
  switch (mode_code) {
    case 0: return 1;
    case 1: return 2;
    case 3: return 3;
    case 4: return 4;
    case 5:
    case 7: return 5;
    default: return -2;
  }
}

// Makes brightness and contrast inactive whatever the mode is. Only the capability bit changes,
// not the stored values, and repeating the call has no further effect.
int SetupScanMode(My_Scanner* handle, int32_t) {
  handle->opt[optBrightness].cap |= SANE_CAP_INACTIVE;
  handle->opt[optContrast].cap |= SANE_CAP_INACTIVE;
  return 0;
}

const char* debug_option_string(int number) {
  return valid_option(number) ? kOptionLabels[number] : kUnknownLabel;
}

// ---------------------------------------------------------------------------
// Get and set

SANE_Status my_control_get_option(My_Scanner* handle, SANE_Int option, void* value) {
  // Groups are refused because they have no value to copy out.
  if (!valid_option(option) || option == optGroupMode || option == optGroupGeometry || value == nullptr) {
    ERROR_POINT();
    return SANE_STATUS_INVAL;
  }
  if (string_option(option)) {
    const char* text = handle->val[option].s != nullptr ? handle->val[option].s : "";
    // The caller's buffer must hold the option's size in bytes; snprintf stays within that and
    // always terminates the text.
    std::snprintf(static_cast<char*>(value), static_cast<size_t>(handle->opt[option].size), "%s", text);
    LOG_LINE(3, "GET:%s  val=%s", debug_option_string(option), text);
    return SANE_STATUS_GOOD;
  }
  *static_cast<SANE_Word*>(value) = handle->val[option].w;
  return SANE_STATUS_GOOD;
}

namespace {

// Replaces the string of a slot by a copy of `text`; the slot keeps its
// string when the copy cannot be made.
SANE_Status store_string(My_Scanner* h, SANE_Int option, const char* text) {
  // Copying before freeing also keeps `text` valid when it points at the string now in the slot.
  char* copy = BUGCHK_STRDUP(text);
  if (copy == nullptr) {
    ERROR_POINT();
    return SANE_STATUS_NO_MEM;
  }
  free_string_slot(h, option);
  LOG_LINE(3, "PUT:%s  val=%s", debug_option_string(option), copy);
  h->val[option].s = copy;
  return SANE_STATUS_GOOD;
}

void store_word(My_Scanner* h, SANE_Int option, SANE_Word w) {
  LOG_LINE(3, "PUT:%s  val=%d", debug_option_string(option), w);
  h->val[option].w = w;
}

// ORs the bits in, so that what sanei_constrain_value reported, such as a rounded value, is kept.
// A front end may pass no info pointer.
void add_info(SANE_Int* info, SANE_Int bits) {
  if (info != nullptr) *info |= bits;
}

// A string value must end within the option's size.
bool string_fits(const SANE_Option_Descriptor& d, const void* value) {
  // With size 30, a text of 29 characters passes. When no terminator lies in the first 30 bytes
  // strnlen stops at 30 and the value is refused.
  return d.size > 0 && strnlen(static_cast<const char*>(value), static_cast<size_t>(d.size)) <
                           static_cast<size_t>(d.size);
}

// A boolean value is SANE_FALSE or SANE_TRUE, nothing else.
bool boolean_word(const void* value) {
  const SANE_Word w = *static_cast<const SANE_Word*>(value);
  return w == SANE_FALSE || w == SANE_TRUE;
}

SANE_Status store_value(My_Scanner* h, SANE_Int option, void* value, SANE_Int* info) {
  const SANE_Word w = *static_cast<SANE_Word*>(value);
  // On linked devices deskew and blank removal need size detection: switching it off clears both,
  // and switching either on sets it. Switching one of them off leaves size detection on.
  const bool linked = h->devcap->sizeDetectLinked != 0;
  switch (option) {
    case optResolution:
    case optTLX:
    case optTLY:
    case optBRX:
    case optBRY:
      // The frame size follows from these values, so the front end has to fetch the parameters
      // again.
      add_info(info, SANE_INFO_RELOAD_PARAMS);
      store_word(h, option, w);
      return SANE_STATUS_GOOD;
    case optBrightness:
    case optContrast:
    case optMultiFeedDetect:
    case optBlankRemovalLvl:
      store_word(h, option, w);
      return SANE_STATUS_GOOD;
    case optSizeDetect:
      store_word(h, option, w);
      if (linked && w == SANE_FALSE) {
        h->val[optSkewAdjust].w = SANE_FALSE;
        h->val[optBlankRemoval].w = SANE_FALSE;
        add_info(info, SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS);
      }
      return SANE_STATUS_GOOD;
    case optSkewAdjust:
    case optBlankRemoval:
      store_word(h, option, w);
      if (linked && w != SANE_FALSE) {
        h->val[optSizeDetect].w = SANE_TRUE;
        add_info(info, SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS);
      }
      return SANE_STATUS_GOOD;
    case optMode: {
      add_info(info, SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS);
      // The label is resolved before anything is stored, so an unknown one leaves the old mode in
      // place.
      const int32_t mode = get_scanmode_id(h, static_cast<const char*>(value));
      if (mode == -1) {
        ERROR_POINT();
        return SANE_STATUS_INVAL;
      }
      SetupScanMode(h, mode);
      return store_string(h, option, static_cast<const char*>(value));
    }
    // The source raises no reload bits, as the frame is computed from the area, mode and
    // resolution alone.
    case optScanSrc:
      return store_string(h, option, static_cast<const char*>(value));
    // Reached by no settable option: the count and the groups lack SANE_CAP_SOFT_SELECT and are
    // refused earlier. A new option needs its own case above.
    default:
      ERROR_POINT();
      return SANE_STATUS_INVAL;
  }
}

// What a front end sees of the options: word values and capabilities.
struct OptionsSeen {
  SANE_Word word[NUM_OPTIONS];
  SANE_Int cap[NUM_OPTIONS];
};

OptionsSeen options_seen(const My_Scanner* h) {
  OptionsSeen seen{};
  for (int i = 0; i < NUM_OPTIONS; ++i) {
    // A string slot holds a pointer, which says nothing about the text, so it counts as 0. Strings
    // change only through their own set, which options_differ leaves out anyway.
    seen.word[i] = h->opt[i].type == SANE_TYPE_STRING ? 0 : h->val[i].w;
    seen.cap[i] = h->opt[i].cap;
  }
  return seen;
}

// Whether an option other than `set` changed its value or capabilities.
bool options_differ(const OptionsSeen& a, const OptionsSeen& b, SANE_Int set) {
  for (int i = 0; i < NUM_OPTIONS; ++i) {
    if (i == set) continue;
    if (a.word[i] != b.word[i] || a.cap[i] != b.cap[i]) return true;
  }
  return false;
}

}  // namespace

SANE_Status my_control_set_option(My_Scanner* handle, SANE_Int option, void* value, SANE_Int* info) {
  if (!valid_option(option)) {
    ERROR_POINT();
    return SANE_STATUS_INVAL;
  }
  // Cleared first, because all later steps only add bits.
  if (info != nullptr) *info = 0;
  const SANE_Option_Descriptor& d = handle->opt[option];
  if (!(d.cap & SANE_CAP_SOFT_SELECT) || value == nullptr) {
    ERROR_POINT();
    return SANE_STATUS_INVAL;
  }
  if (d.type == SANE_TYPE_STRING && !string_fits(d, value)) {
    ERROR_POINT();
    return SANE_STATUS_INVAL;
  }
  if (d.type == SANE_TYPE_BOOL && !boolean_word(value)) {
    ERROR_POINT();
    return SANE_STATUS_INVAL;
  }
  // May round the caller's value in place, so it must run before store_value reads it; the caller
  // then sees the value actually used.
  const SANE_Status constrained = sanei_constrain_value(&d, value, info);
  if (constrained != SANE_STATUS_GOOD) {
    ERROR_POINT();
    return constrained;
  }
  // Taken after the checks and before the store, so the comparison below covers both the couplings
  // in store_value and the edges moved by SetupInternalParameters.
  const OptionsSeen before = options_seen(handle);
  const SANE_Status stored = store_value(handle, option, value, info);
  if (stored != SANE_STATUS_GOOD) return stored;
  SetupInternalParameters(handle);
  // A set that changed another option's value or state (a coupling, edges
  // moved apart) has the front end read the options again.
  if (options_differ(before, options_seen(handle), option)) add_info(info, SANE_INFO_RELOAD_OPTIONS);
  return SANE_STATUS_GOOD;
}

// ---------------------------------------------------------------------------
// Scan area and frame parameters

namespace {

// Whole millimetres of a SANE_Fixed millimetre value, rounded half up.
int64_t whole_mm(SANE_Word fixed) { return static_cast<int32_t>(fixed / 65536.0 + 0.5); }

// A pair of coinciding edges becomes 0 and 10 mm.
void separate_edges(My_Scanner* h, int low, int high) {
  // Compares the exact stored values. Reversed edges are left for my_get_actual_scanarea to swap,
  // and edges that differ but meet after rounding are widened there in pixels.
  if (h->val[low].w != h->val[high].w) return;
  ERROR_POINT();
  h->val[low].w = 0;
  h->val[high].w = kMinimalEdge;
}

// Divides by 25.4 mm per inch, written as 10 / 254, and drops the fraction: 297 mm at 300 dpi is
// 89100, then 3507.87, so 3507 pixels.
int32_t to_pixels(int64_t mm, int32_t dpi) {
  const float product = static_cast<float>(mm) * static_cast<float>(dpi);
  return static_cast<int32_t>(static_cast<double>(product) * 10.0 / 254.0);
}

// The nearest multiple of 16 (a remainder of 8 rounds up), in 32 bits.
int64_t aligned(int32_t pixels) { return (static_cast<uint32_t>(pixels) + 8u) & ~15u; }

// Subtracts as unsigned, where a result outside 32 bits wraps instead of being signed overflow.
int32_t difference32(int64_t high, int64_t low) {
  return static_cast<int32_t>(static_cast<uint32_t>(high) - static_cast<uint32_t>(low));
}

void exchange(int64_t& a, int64_t& b) {
  const int64_t t = a;
  a = b;
  b = t;
}

struct SourceTraits {
  int32_t duplex;
  int32_t paper_source;
  int32_t alignment;
};

// The row number is the source code, so rows must keep their order. Code 8, for instance, gives
// duplex 1, paper source 2 and alignment 2; a code outside the table gets the values of row 0.
SourceTraits source_traits(int32_t source) {
  static const SourceTraits kTraits[NUM_SOURCES] = {
      {0, 1, 1}, {0, 1, 1}, {0, 1, 2}, {0, 1, 0}, {0, 2, 1}, {0, 2, 2},
      {0, 2, 0}, {1, 2, 1}, {1, 2, 2}, {1, 2, 0}, {0, 3, 1}, {1, 3, 1},
  };
  if (source < 0 || source >= NUM_SOURCES) return {0, 1, 1};
  return kTraits[source];
}

}  // namespace

// Fills area_mm as left, top, right, bottom. It can also write to val through separate_edges, so
// even asking for parameters may change stored edges.
int SetupInternalParameters(My_Scanner* handle) {
  DevCap* cap = handle->devcap;
  cap->curMode = get_scanmode_id(handle, handle->val[optMode].s);
  cap->curResolution = get_reso_id(handle, handle->val[optResolution].w);
  cap->curSource = get_scansrc_id(handle, handle->val[optScanSrc].s);
  // Must precede the two conversions below, which would otherwise keep the coinciding edges; the y
  // edges follow the same order.
  separate_edges(handle, optTLX, optBRX);
  handle->area_mm[0] = whole_mm(handle->val[optTLX].w);
  handle->area_mm[2] = whole_mm(handle->val[optBRX].w);
  separate_edges(handle, optTLY, optBRY);
  handle->area_mm[1] = whole_mm(handle->val[optTLY].w);
  handle->area_mm[3] = whole_mm(handle->val[optBRY].w);
  // Comes last, since it reads curMode, curResolution and all four millimetre edges.
  my_get_actual_scanarea(handle);
  return 0;
}

int my_get_actual_scanarea(My_Scanner* handle) {
  const int32_t dpi = get_reso_from_id(handle, handle->devcap->curResolution);
  int64_t* mm = handle->area_mm;
  int64_t* px = handle->area_px;
  // A negative edge, or a right or bottom edge not above 0, discards the whole area in favour of
  // 210 by 297 mm.
  if (mm[0] < 0 || mm[2] <= 0 || mm[1] < 0 || mm[3] <= 0) {
    mm[0] = 0;
    mm[1] = 0;
    mm[2] = 210;
    mm[3] = 297;
  }
  // Puts each pair in ascending order so that width and height do not come out negative. Only
  // area_mm is swapped; the option values keep the order the user gave.
  if (mm[3] < mm[1]) exchange(mm[1], mm[3]);
  if (mm[2] < mm[0]) exchange(mm[0], mm[2]);

  switch (handle->devcap->curMode) {
    case 0:
    case 1:
      // One-bit modes align only the x edges, which makes each line a whole number of bytes. At
      // 300 dpi an area of 210 by 297 mm becomes 2480 by 3507 pixels.
      px[1] = to_pixels(mm[1], dpi);
      px[3] = to_pixels(mm[3], dpi);
      px[0] = aligned(to_pixels(mm[0], dpi));
      px[2] = aligned(to_pixels(mm[2], dpi));
      break;
    case 3:
    case 5:
    case 7:
      // Gray and colour modes align all four edges: the same area becomes 2480 by 3504, as 3507 +
      // 8 with its low four bits cleared is 3504.
      for (int i = 0; i < 4; ++i) px[i] = aligned(to_pixels(mm[i], dpi));
      break;
    default:
      break;
  }
  // Edges that fall on the same pixel would give an empty frame, so the far one is moved 16 pixels
  // on, one alignment unit.
  if (px[1] == px[3]) px[3] = px[1] + 16;
  if (px[0] == px[2]) px[2] = px[0] + 16;
  handle->width_px = difference32(px[2], px[0]);
  handle->height_px = difference32(px[3], px[1]);
  return 0;
}

SANE_Status my_sane_get_parameters(My_Scanner* handle, SANE_Parameters* p) {
  SetupInternalParameters(handle);
  int32_t mode = handle->devcap->curMode;
  // During a job the page's own size counts rather than the option values, and job_mode replaces
  // curMode because the mode option may have been changed meanwhile.
  if (handle->scanning && handle->current != nullptr) {
    p->pixels_per_line = handle->current->width;
    p->lines = handle->current->height;
    p->depth = handle->current->depth;
    mode = handle->job_mode;
  } else if (handle->scanning && handle->frame_known) {
    // The page last delivered, after its last read removed it.
    p->pixels_per_line = handle->frame_width;
    p->lines = handle->frame_height;
    p->depth = handle->frame_depth;
    mode = handle->job_mode;
  } else {
    // With no page to go by, the size is the one just computed from the options.
    p->pixels_per_line = difference32(handle->area_px[2], handle->area_px[0]);
    p->lines = difference32(handle->area_px[3], handle->area_px[1]);
  }
  // Colour comes as one RGB frame rather than three separate ones, so each frame is the last of
  // its image.
  p->last_frame = SANE_TRUE;
  switch (mode) {
    case 0:
    case 1:
      p->format = SANE_FRAME_GRAY;
      p->depth = 1;
      // Rounds up to whole bytes, which matters for a page width that is not a multiple of 8: 100
      // pixels take 13 bytes.
      p->bytes_per_line = (p->pixels_per_line + 7) / 8;
      break;
    case 3:
      p->format = SANE_FRAME_GRAY;
      p->depth = 8;
      p->bytes_per_line = p->pixels_per_line;
      break;
    case 5:
    case 7:
      p->format = SANE_FRAME_RGB;
      p->depth = 8;
      p->bytes_per_line = 3 * p->pixels_per_line;
      break;
    default:
      break;
  }
  return SANE_STATUS_GOOD;
}

// ---------------------------------------------------------------------------
// Accessors for the scan job

int get_current_skewAdjust_setting(My_Scanner* handle) { return handle->val[optSkewAdjust].w != 0 ? 1 : 0; }
int get_current_sizeDetect_setting(My_Scanner* handle) { return handle->val[optSizeDetect].w != 0 ? 1 : 0; }
int get_current_multiFeedDetect_setting(My_Scanner* handle) {
  return handle->val[optMultiFeedDetect].w != 0 ? 1 : 0;
}
// No option stands behind autocrop, so a job always gets 0.
int get_current_autocrop_setting(My_Scanner*) { return 0; }

// Maps the percentage in two straight parts: 0 to levelMin, 50 to levelDef, 100 to levelMax. With
// levels 10, 20 and 60, a setting of 25 gives 15 and 75 gives 40. A fraction is dropped, and
// switched off the result is {0, 0}.
BlankRemovalSetting get_current_blankremoval_setting(My_Scanner* handle) {
  if (handle->val[optBlankRemoval].w == 0) return {0, 0};
  const float s = static_cast<float>(handle->val[optBlankRemovalLvl].w / 65536.0);
  const BlankRemovalFeature& b = handle->devcap->featBlankRemoval;
  // Held in 64 bits so that the differences of extreme device levels below cannot overflow.
  const int64_t def = b.levelDef;
  float level;
  if (s == 50.0f)
    level = static_cast<float>(def);
  else if (s > 50.0f)
    level = static_cast<float>(b.levelMax - def) * (s - 50.0f) / 50.0f + static_cast<float>(def);
  else
    level = static_cast<float>(def - b.levelMin) * (s / 50.0f) + static_cast<float>(b.levelMin);
  return {1, clamp_to_int32(level)};
}

// Shifts out the fraction of the SANE_Fixed value: -12 percent is stored as -786432 and comes back
// as -12.
int32_t get_current_brightness_level(My_Scanner* handle) { return handle->val[optBrightness].w >> 16; }
int32_t get_current_contrast_level(My_Scanner* handle) { return handle->val[optContrast].w >> 16; }

// Reads curSource, not the option string, so this and the two accessors below reflect the last
// SetupInternalParameters.
int32_t get_selected_duplex_type(My_Scanner* handle) { return source_traits(handle->devcap->curSource).duplex; }
int32_t get_selected_paper_align_type(My_Scanner* handle) {
  return source_traits(handle->devcap->curSource).alignment;
}
int32_t get_selected_papersource(My_Scanner* handle) {
  return source_traits(handle->devcap->curSource).paper_source;
}
