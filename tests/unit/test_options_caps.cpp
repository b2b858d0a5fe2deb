// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Capability mapping and the option descriptors built from it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "options_devcap.h"
#include "sanei.h"

using namespace options_test;

namespace {

// A scan-area value on the options' grid (steps of 6553 from 0), rounded down.
SANE_Word on_grid(SANE_Word w) { return w / 6553 * 6553; }


// Only entries whose flag is exactly 1 count as offered, so a stray fill value such as 0x5a5a5a5a
// reads as off. The result is a set, so callers compare codes without depending on table order.
std::set<int32_t> enabled_codes(const MenuEntry* table, int count) {
  std::set<int32_t> out;
  for (int i = 0; i < count; ++i)
    if (table[i].enabled == 1) out.insert(table[i].code);
  return out;
}

// The walk stops at the null pointer that ends a SANE string list; a list without one would be
// read past its end. The strings are copied, so the result stays valid after the handle is closed.
std::vector<std::string> strings(const SANE_String_Const* list) {
  std::vector<std::string> out;
  for (int i = 0; list[i] != nullptr; ++i) out.emplace_back(list[i]);
  return out;
}

// A SANE word list keeps its length in element 0. For {5, 100, 150, 200, 300, 600} the range runs
// from list + 1 up to but not including list + 6, which gives the five resolutions.
std::vector<SANE_Word> words(const SANE_Word* list) { return {list + 1, list + 1 + list[0]}; }

// The record is filled with 0x5a before the mapping, so a field that map_capabilities leaves
// unwritten shows up as garbage instead of passing for a zero. Expectations of 0 in the tests
// below therefore prove a write.
DevCap mapped(const DevCapV1& c) {
  DevCap d;
  std::memset(&d, 0x5a, sizeof d);
  map_capabilities(c, &d);
  return d;
}

TEST(Capabilities, UnitmmTruncatesIn32Bits) {
  // Unit 0 multiplies by 254 and divides by 100: 850 * 254 = 215900, which gives 2159. The other
  // units tried, 1 and 7, return the number unchanged.
  EXPECT_EQ(unitmm(0, 850), 2159);
  EXPECT_EQ(unitmm(1, 850), 850);
  EXPECT_EQ(unitmm(7, 850), 850);
  // -1 * 254 / 100 is -2.54, and integer division cuts towards zero, so the result is -2 and not
  // -3.
  EXPECT_EQ(unitmm(0, -1), -2);
  EXPECT_EQ(unitmm(0, 8500), 21590);
  // 10000000 * 254 wraps in 32 bits before the division.
  EXPECT_EQ(unitmm(0, 10000000), static_cast<int32_t>(2540000000u) / 100);
}

// Sizes and margins carry separate unit fields, and both are set to 0 here. The first index of
// pair picks flatbed, feeder or duplex, the second width or height; for example 11000 * 254 / 100
// = 27940.
TEST(Capabilities, SizesAndMarginsConvertedByTheirUnits) {
  DevCapV1 c = full_device();
  c.maxSize.unit = 0;
  c.maxSize.pair[0][0] = 8500;
  c.maxSize.pair[0][1] = 11000;
  c.maxSize.pair[1][0] = 8500;
  c.maxSize.pair[2][1] = 14000;
  c.marginUnit = 0;
  const DevCap d = mapped(c);
  EXPECT_EQ(d.sizeFlatbed.width, 21590);
  EXPECT_EQ(d.sizeFlatbed.height, 27940);
  EXPECT_EQ(d.sizeAdf.width, 21590);
  EXPECT_EQ(d.sizeDuplex.height, 35560);
  // The margins are those of full_device(): 254 is what 100 becomes under unit 0, and the other
  // three are 200, 300 and 400 converted in the same way.
  EXPECT_EQ(d.marginLeft, 254);
  EXPECT_EQ(d.marginRight, 508);
  EXPECT_EQ(d.marginTop, 762);
  EXPECT_EQ(d.marginBottom, 1016);
  // Changing the unit leaves the earlier result alone because d was mapped from the old values.
  // With unit 1 the width of 8500 passes through unconverted.
  c.maxSize.unit = 1;
  EXPECT_EQ(mapped(c).sizeFlatbed.width, 8500);
}

// Because mapped() starts from a garbage fill, the labels and selections checked here must all be
// written by the mapping. The leading blanks are part of the feature labels.
TEST(Capabilities, TemplateAndSelections) {
  const DevCap d = mapped(full_device());
  // The cur fields hold table codes, not values or indexes: resolution code 3 stands for 200 dpi,
  // as the entry checked below shows. Mode code 5 is a starting selection that is not among the
  // modes offered to the user.
  EXPECT_EQ(d.curResolution, 3);
  EXPECT_EQ(d.curSource, 0);
  EXPECT_EQ(d.curMode, 5);
  EXPECT_STREQ(d.featDeskew.label, "  Skew adjust");
  EXPECT_STREQ(d.featBlankRemoval.label, "  Blank page removal");
  EXPECT_STREQ(d.source[9].label, "Automatic Document Feeder(center aligned,Duplex)");
  EXPECT_EQ(d.resolution[2].dpi, 200);
  EXPECT_EQ(d.resolution[2].code, 3);
  EXPECT_EQ(d.hasAdf, 1);
  EXPECT_EQ(d.hasDuplex, 1);
  EXPECT_EQ(d.deviceCategory, 2);
  EXPECT_EQ(d.sizeDetectLinked, 1);
}

TEST(Capabilities, OnlyReportedResolutionsInTheTableAreOffered) {
  DevCapV1 c = full_device();
  // The elements not listed are zero, and the copy covers all 11, so nothing of the resolutions
  // from full_device() remains. 250 has no entry in the resolution table and must vanish without
  // disturbing the other two.
  const int32_t dpi[11] = {150, 300, 250};
  std::memcpy(c.resolutions, dpi, sizeof dpi);
  const DevCap d = mapped(c);
  std::vector<int32_t> on;
  // The loop runs over the table and not over the device's list, so the values come out in table
  // order whatever order the device reported.
  for (const ResolutionEntry& r : d.resolution)
    if (r.enabled == 1) on.push_back(r.dpi);
  EXPECT_EQ(on, (std::vector<int32_t>{150, 300}));
}

// Codes 4 and 6 are the left and centre aligned feeder, 7 and 9 their duplex forms, and 10 and 11
// the card slot without and with duplex. A duplex unit implies the one-sided feeder even when the
// adf flag is 0.
TEST(Capabilities, SourcesByFeederDuplexCardAndAlignment) {
  struct Case {
    uint8_t flatbed, adf, duplex, card;
    int32_t align;
    std::set<int32_t> codes;
  };
  // Alignment 0 gives left only and 1 gives both. Alignment 2 gives centre only on a one-sided
  // feeder, {6}, but both on a duplex one, {4, 6, 7, 9}; the two cases must stay separate.
  const Case cases[] = {
      {1, 0, 0, 0, 0, {0}},
      {0, 1, 0, 0, 0, {4}},
      {0, 1, 0, 0, 1, {4, 6}},
      {0, 1, 0, 0, 2, {6}},
      {0, 0, 1, 0, 0, {4, 7}},
      {0, 0, 1, 0, 2, {4, 6, 7, 9}},
      {0, 1, 1, 0, 1, {4, 6, 7, 9}},
      {0, 1, 1, 0, 0, {4, 7}},
      {0, 0, 0, 1, 0, {10}},
      {0, 1, 1, 1, 2, {4, 6, 7, 9, 10, 11}},
  };
  for (const Case& k : cases) {
    // The flags are uint8_t, which a stream would print as raw characters; the casts to int make
    // the trace readable, for example "0110 align 1".
    SCOPED_TRACE(testing::Message() << int(k.flatbed) << int(k.adf) << int(k.duplex) << int(k.card)
                                    << " align " << k.align);
    // Each row starts from a fresh full_device() and overwrites all five source fields, so no row
    // depends on the one before it.
    DevCapV1 c = full_device();
    c.srcFlatbed = k.flatbed;
    c.srcAdf = k.adf;
    c.srcDuplex = k.duplex;
    c.srcCardSlot = k.card;
    c.adfAlignment = k.align;
    EXPECT_EQ(enabled_codes(mapped(c).source, NUM_SOURCES), k.codes);
  }
}

// One record is changed step by step and mapped again after each group of changes. The changes add
// up: those made for the second mapping are still in force for the third.
TEST(Capabilities, FeaturesAndModes) {
  DevCapV1 c = full_device();
  DevCap d = mapped(c);
  EXPECT_EQ(d.featDeskew.enabled, 1);
  EXPECT_EQ(d.featSizeDetect.enabled, 1);
  EXPECT_EQ(d.featMultifeed.enabled, 1);
  EXPECT_EQ(d.featGroundColor.enabled, 0);
  EXPECT_EQ(d.featBlankRemoval.enabled, 1);
  // With usable levels the device's own numbers come through: 5 as the default within 1 to 9. The
  // sensitivity option is later scaled onto this range.
  EXPECT_EQ(d.featBlankRemoval.levelDef, 5);
  EXPECT_EQ(d.featBlankRemoval.levelMin, 1);
  EXPECT_EQ(d.featBlankRemoval.levelMax, 9);
  EXPECT_EQ(enabled_codes(d.mode, NUM_MODES), (std::set<int32_t>{0, 1, 3, 7}));

  c.groundColor2 = 2;
  c.paperSizes[1] = 3;  // no code 0 among the counted codes
  c.paperSizes[2] = 0;
  // With this value the blank page feature has no levels to choose from, and all three level
  // fields become -1. Code that reads them must treat -1 as "no level" and not as a number on the
  // scale.
  c.blankLevelCap = 1;
  // A first deskew value of 1 does not enable the feature. The test of unusable blank levels sets
  // it to 0 and finds skew adjustment off as well, so this field is not a plain true or false.
  c.deskew[0] = 1;
  c.multifeedDetect = 0;
  d = mapped(c);
  EXPECT_EQ(d.featGroundColor.enabled, 1);
  EXPECT_EQ(d.featSizeDetect.enabled, 0);
  EXPECT_EQ(d.sizeDetectLinked, 0);
  EXPECT_EQ(d.featDeskew.enabled, 0);
  EXPECT_EQ(d.featMultifeed.enabled, 0);
  EXPECT_EQ(d.featBlankRemoval.levelDef, -1);
  EXPECT_EQ(d.featBlankRemoval.levelMin, -1);
  EXPECT_EQ(d.featBlankRemoval.levelMax, -1);

  // Without the feature itself the default level is 0 and not the -1 of the step before, although
  // blankLevelCap is still 1. The capability is therefore looked at before the levels.
  c.blankRemovalCap = 0;
  d = mapped(c);
  EXPECT_EQ(d.featBlankRemoval.enabled, 0);
  EXPECT_EQ(d.featBlankRemoval.levelDef, 0);

  // A count the library left unwritten (0xFEFEFEFE) reads at most 27 codes.
  c = full_device();
  // Every code but the one at index 26 is 5, so size detection is found only if the reading
  // reaches the 27th code. A limit one lower would miss it.
  for (int32_t& code : c.paperSizes) code = 5;
  c.paperSizes[26] = 0;
  c.paperSizeCount = 0xFEFEFEFEu;
  EXPECT_EQ(mapped(c).featSizeDetect.enabled, 1);
}

// Pins the descriptors that a front end sees for a device with everything on offer. Their option
// numbers, texts, sizes and flags are what callers rely on, so a changed expectation here means a
// visible change.
TEST(Options, DefaultDeviceDescriptors) {
  My_Scanner* h = open_handle(full_device());
  ASSERT_NE(h, nullptr);
  const SANE_Option_Descriptor* o = h->opt;
  EXPECT_STREQ(o[optCount].title, "Number of options");
  EXPECT_EQ(o[optCount].cap, SANE_CAP_SOFT_DETECT);
  // The count takes in option 0 itself and the two group headings, so the valid numbers run from 0
  // to 16.
  EXPECT_EQ(h->val[optCount].w, 17);
  EXPECT_EQ(o[optGroupMode].name, nullptr);
  EXPECT_EQ(o[optGroupMode].type, SANE_TYPE_GROUP);
  EXPECT_EQ(o[optGroupMode].cap, 0);
  EXPECT_EQ(o[optGroupGeometry].name, nullptr);
  EXPECT_STREQ(o[optGroupGeometry].title, "Geometry");
  EXPECT_EQ(o[optGroupGeometry].cap, 0);

  // A string option's size includes the terminating null: a mode label may have at most 29
  // characters and a source label at most 63.
  EXPECT_EQ(o[optMode].size, 30);
  EXPECT_EQ(o[optScanSrc].size, 64);
  EXPECT_EQ(strings(o[optMode].constraint.string_list),
            (std::vector<std::string>{"24bit Color[Fast]", "Black & White", "True Gray", "Gray[Error Diffusion]"}));
  EXPECT_STREQ(h->val[optMode].s, "24bit Color[Fast]");
  EXPECT_EQ(strings(o[optScanSrc].constraint.string_list),
            (std::vector<std::string>{"FlatBed", "Automatic Document Feeder(left aligned)",
                                      "Automatic Document Feeder(center aligned)",
                                      "Automatic Document Feeder(left aligned,Duplex)",
                                      "Automatic Document Feeder(center aligned,Duplex)"}));
  // The default source is the left aligned feeder even though FlatBed comes first in the list. A
  // device without a feeder falls back to FlatBed, as a later test shows.
  EXPECT_STREQ(h->val[optScanSrc].s, "Automatic Document Feeder(left aligned)");
  EXPECT_EQ(o[optResolution].constraint_type, SANE_CONSTRAINT_WORD_LIST);
  EXPECT_EQ(words(o[optResolution].constraint.word_list), (std::vector<SANE_Word>{100, 150, 200, 300, 600}));
  EXPECT_EQ(h->val[optResolution].w, 100);
  EXPECT_EQ(o[optResolution].unit, SANE_UNIT_DPI);

  // Inactive options still get a complete range, since their values can be read and set. SANE_FIX
  // stores 16 fractional bits, so 50.0 is held as 3276800.
  for (int i : {optBrightness, optContrast}) {
    EXPECT_TRUE(o[i].cap & SANE_CAP_INACTIVE) << i;
    EXPECT_EQ(o[i].constraint.range->min, SANE_FIX(-50.0));
    EXPECT_EQ(o[i].constraint.range->max, SANE_FIX(50.0));
    EXPECT_EQ(o[i].constraint.range->quant, SANE_FIX(1.0));
    EXPECT_EQ(o[i].unit, SANE_UNIT_PERCENT);
  }
  // The five feature options are numbered without a gap, which lets one loop cover them. The flags
  // are compared for equality, so SANE_CAP_INACTIVE must be absent on a device that has all the
  // features.
  for (int i = optMultiFeedDetect; i <= optBlankRemovalLvl; ++i) {
    EXPECT_EQ(o[i].cap, SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT | SANE_CAP_ADVANCED) << i;
    EXPECT_STREQ(o[i].desc, "") << i;
  }
  EXPECT_EQ(h->val[optBlankRemovalLvl].w, SANE_FIX(50.0));
  // The descriptor points at a range inside the handle itself, so it is valid only as long as the
  // handle is and must not be shared between handles.
  EXPECT_EQ(o[optTLX].constraint.range, &h->rangeXmm);
  // maxima and defaults on the quantisation grid (215.88 mm, not 215.9)
  EXPECT_EQ(h->rangeXmm.max, on_grid(static_cast<SANE_Word>(215.9 * 65536.0)));
  // 215.9 * 65536 cuts to 14149222. Divided by 6553 that is 2159 whole steps, and 2159 * 6553 =
  // 14147927. One step is just under 0.1 mm.
  EXPECT_EQ(h->rangeXmm.max, 14147927);
  EXPECT_EQ(h->rangeXmm.quant, 6553);
  EXPECT_EQ(h->val[optBRX].w, h->rangeXmm.max);
  EXPECT_EQ(h->val[optBRY].w, on_grid(SANE_FIX(420.0)));  // the feeder's 863.6 mm is larger
  EXPECT_STREQ(o[optBRY].desc, "Bottom-right y position of scan area.");
  close_handle(h);
}

TEST(Options, DeviceWithoutColourFlagsOffersNoMode) {
  DevCapV1 c = full_device();
  // The other colour fields of full_device() offer no mode by themselves, so clearing these four
  // is enough to empty the list.
  c.modeBlackWhite = c.modeGrayErrorDiffusion = c.modeTrueGray = c.modeColor24 = 0;
  const int32_t dpi[11] = {150, 300};
  std::memcpy(c.resolutions, dpi, sizeof dpi);
  My_Scanner* h = open_handle(c);
  ASSERT_NE(h, nullptr);
  // With no mode to offer, the list is still allocated and holds only its null end. The option
  // value still gets a string, so reading the option has something to copy.
  EXPECT_EQ(h->opt[optMode].constraint.string_list[0], nullptr);
  EXPECT_STREQ(h->val[optMode].s, "Black & White");
  EXPECT_EQ(h->val[optResolution].w, 150);  // 100 is not offered: the nearest above
  close_handle(h);
}

TEST(Options, FlatbedWithoutFeeder) {
  DevCapV1 c = full_device();
  c.srcAdf = c.srcDuplex = 0;
  c.maxSize.pair[0][0] = 21590;
  c.maxSize.pair[0][1] = 35560;
  // Clearing the row takes the larger feeder size out of the comparison for the scan-area maximum,
  // which leaves the flatbed's size to decide.
  std::memset(c.maxSize.pair[1], 0, sizeof c.maxSize.pair[1]);
  My_Scanner* h = open_handle(c);
  ASSERT_NE(h, nullptr);
  // 21590 hundredths of a millimetre are 215.9 mm, or 14149222 in fixed point, and 35560 are 355.6
  // mm, or 23304601. Both are cut to the grid. The height is below the 420 mm cap on the default,
  // so the default equals the maximum.
  EXPECT_EQ(h->rangeXmm.max, on_grid(14149222));
  EXPECT_EQ(h->rangeYmm.max, on_grid(23304601));
  EXPECT_EQ(h->val[optBRX].w, on_grid(14149222));
  EXPECT_EQ(h->val[optBRY].w, on_grid(23304601));
  EXPECT_STREQ(h->val[optScanSrc].s, "FlatBed");
  close_handle(h);
}

TEST(Options, UnusableBlankLevelsLeaveTheSensitivityInactive) {
  DevCapV1 c = full_device();
  c.blankLevelCap = 0;
  My_Scanner* h = open_handle(c);
  ASSERT_NE(h, nullptr);
  // Blank page removal itself stays usable when its levels are not; only the sensitivity option
  // that would scale between them is switched off.
  EXPECT_FALSE(h->opt[optBlankRemoval].cap & SANE_CAP_INACTIVE);
  EXPECT_TRUE(h->opt[optBlankRemovalLvl].cap & SANE_CAP_INACTIVE);
  close_handle(h);

  c = full_device();
  c.multifeedDetect = c.deskew[0] = c.blankRemovalCap = 0;
  // A count of 0 means that no paper code is looked at, so size detection is off whatever
  // paperSizes still holds.
  c.paperSizeCount = 0;
  h = open_handle(c);
  ASSERT_NE(h, nullptr);
  for (int i = optMultiFeedDetect; i <= optBlankRemovalLvl; ++i) EXPECT_TRUE(h->opt[i].cap & SANE_CAP_INACTIVE) << i;
  close_handle(h);
}

// Two handles are open at once with different capabilities. A list or range kept in shared storage
// would make the first handle show the second device's values, or leave a pointer to freed memory
// after the first close.
TEST(Options, EachHandleKeepsItsOwnListsAndRanges) {
  DevCapV1 narrow = full_device();
  narrow.srcAdf = narrow.srcDuplex = 0;
  narrow.modeColor24 = 0;
  narrow.maxSize.pair[0][0] = 21000;
  // The feeder size is cleared so that the flatbed's 21000, or 210 mm, sets the maximum: 2100
  // steps of 6553.
  std::memset(narrow.maxSize.pair[1], 0, sizeof narrow.maxSize.pair[1]);
  DevCapV1 wide = full_device();
  wide.maxSize.pair[0][0] = 29700;

  My_Scanner* a = open_handle(narrow);
  My_Scanner* b = open_handle(wide);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->opt[optMode].constraint.string_list, b->opt[optMode].constraint.string_list);
  EXPECT_EQ(strings(a->opt[optScanSrc].constraint.string_list), (std::vector<std::string>{"FlatBed"}));
  // One mode fewer than the full device's four, because modeColor24 is off.
  EXPECT_EQ(strings(a->opt[optMode].constraint.string_list).size(), 3u);
  EXPECT_EQ(a->opt[optBRX].constraint.range->max, on_grid(SANE_FIX(210.0)));
  EXPECT_EQ(a->val[optBRX].w, on_grid(SANE_FIX(210.0)));
  EXPECT_EQ(b->opt[optBRX].constraint.range->max, on_grid(static_cast<SANE_Word>(297.0 * 65536.0)));
  EXPECT_EQ(b->val[optBRX].w, on_grid(SANE_FIX(297.0)));

  close_handle(a);
  // The second handle's constraints stay readable (AddressSanitizer would
  // catch a list freed by the first close).
  EXPECT_EQ(strings(b->opt[optScanSrc].constraint.string_list).size(), 5u);
  EXPECT_EQ(strings(b->opt[optMode].constraint.string_list).size(), 4u);
  EXPECT_EQ(words(b->opt[optResolution].constraint.word_list).size(), 5u);
  // The descriptor must follow b's own range after a is gone, which fails if the pointer led into
  // the other handle.
  EXPECT_EQ(b->opt[optTLY].constraint.range->max, b->rangeYmm.max);
  close_handle(b);
}

TEST(Options, LookupsAndLabels) {
  My_Scanner* h = open_handle(full_device());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(get_scanmode_id(h, "True Gray"), 3);
  EXPECT_EQ(get_scanmode_id(h, "24bit Color"), 5);  // never offered, still known
  EXPECT_EQ(get_scanmode_id(h, "true gray"), -1);
  EXPECT_EQ(get_scansrc_id(h, "Card Slot(Duplex)"), 11);
  // An unknown source gives 0, which is also FlatBed's code, so a caller cannot tell the two
  // apart. Unknown modes and resolutions give -1 instead.
  EXPECT_EQ(get_scansrc_id(h, "Nowhere"), 0);
  EXPECT_EQ(get_reso_id(h, 200), 3);
  EXPECT_EQ(get_reso_id(h, 250), -1);
  // Codes are not indexes and have gaps: 12 is 9600 dpi, while 2 belongs to no entry and gives -1.
  EXPECT_EQ(get_reso_from_id(h, 12), 9600);
  EXPECT_EQ(get_reso_from_id(h, 2), -1);
  // Black & White has code 0, so the variable starts at 99 to show that the lookup really wrote
  // the 0.
  int32_t code = 99;
  EXPECT_EQ(get_id_from_label(h->devcap->mode, "Black & White", NUM_MODES, &code), SANE_STATUS_GOOD);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(get_id_from_label(h->devcap->mode, "Black", NUM_MODES, &code), SANE_STATUS_INVAL);
  close_handle(h);

  // Modes 5 and 7, the two 24bit colour modes, share colour type 5. Codes without a mode give -2,
  // which differs from the -1 of a failed label lookup.
  const int32_t colortypes[][2] = {{0, 1}, {1, 2}, {3, 3}, {4, 4}, {5, 5}, {7, 5}, {2, -2}, {6, -2}, {-1, -2}};
  for (const auto& c : colortypes) EXPECT_EQ(get_colortype_from_scanmode(c[0]), c[1]) << c[0];

  // The blanks at the end belong to the names and keep log columns aligned, so the comparison
  // includes them. Numbers outside 0 to 16 share one fallback name.
  EXPECT_STREQ(debug_option_string(0), "optCount           ");
  EXPECT_STREQ(debug_option_string(7), "optMultiFeedDetect ");
  EXPECT_STREQ(debug_option_string(11), "optBlankRemovalLvl");
  EXPECT_STREQ(debug_option_string(16), "optBRY             ");
  EXPECT_STREQ(debug_option_string(17), "optUNKNOWN         ");
  EXPECT_STREQ(debug_option_string(-1), "optUNKNOWN         ");
}

TEST(Options, MenusOfAnEmptyTable) {
  MenuEntry none[3] = {};
  SANE_String_Const* list = get_option_menu(none, 3);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], nullptr);
  // The list belongs to the caller and comes from the bugchk allocator, so it has to go back
  // through bugchk_free and not through free or delete.
  bugchk_free(list, __LINE__, "test");
  ResolutionEntry reso[2] = {{100, 0, 0}, {200, 2, 3}};  // only exactly 1 counts
  SANE_Word* words_list = get_option_menu_reso(reso, 2);
  ASSERT_NE(words_list, nullptr);
  // An empty word list is its count element alone, set to 0; there is no null end as in a string
  // list.
  EXPECT_EQ(words_list[0], 0);
  bugchk_free(words_list, __LINE__, "test");
}

// Every option's default is a legal value of its own constraint: the
// constraint check leaves it as it is and reports nothing to round, for
// devices of every shape and size unit.
TEST(Options, DefaultsAreLegalValuesOfTheirConstraints) {
  struct Case {
    const char* name;
    DevCapV1 cap;
  };
  std::vector<Case> cases;
  cases.push_back({"full", full_device()});
  DevCapV1 c = full_device();
  c.srcAdf = c.srcDuplex = 0;
  std::memset(c.maxSize.pair[1], 0, sizeof c.maxSize.pair[1]);
  cases.push_back({"flatbed only", c});
  c = full_device();
  c.srcFlatbed = 0;
  // 215.99 mm and 355.61 mm are no whole number of steps, so the maximum and the default pass only
  // if both are cut to the grid.
  c.maxSize.pair[1][0] = 21599;
  c.maxSize.pair[1][1] = 35561;
  cases.push_back({"feeder only, odd sizes", c});
  c = full_device();
  c.maxSize.unit = 0;  // thousandths of an inch
  c.maxSize.pair[0][0] = 8500;
  c.maxSize.pair[0][1] = 11690;
  c.maxSize.pair[1][0] = 8500;
  c.maxSize.pair[1][1] = 14000;
  cases.push_back({"sizes in inches", c});
  c = full_device();
  c.maxSize.pair[0][0] = 29700;
  c.maxSize.pair[0][1] = 42000;
  cases.push_back({"A3", c});
  // Neither list holds 100 dpi and neither is sorted, so the default resolution must be picked
  // from what is there. The record is cleared first because the copy is shorter than the array.
  for (const std::vector<int32_t>& dpi : {std::vector<int32_t>{300, 150, 600}, std::vector<int32_t>{200, 150}}) {
    c = full_device();
    std::memset(c.resolutions, 0, sizeof c.resolutions);
    std::memcpy(c.resolutions, dpi.data(), dpi.size() * sizeof(int32_t));
    cases.push_back({"without 100 dpi", c});
  }
  for (const Case& k : cases) {
    My_Scanner* h = open_handle(k.cap);
    ASSERT_NE(h, nullptr) << k.name;
    for (int i = 0; i < NUM_OPTIONS; ++i) {
      const SANE_Option_Descriptor& d = h->opt[i];
      if (d.constraint_type == SANE_CONSTRAINT_NONE) continue;
      SANE_Int info = 0;
      if (d.type == SANE_TYPE_STRING) {
        // sanei_constrain_value may rewrite the string in place, so it works on a copy. The buffer
        // has the option's full size, and copying one byte less keeps the last byte null.
        std::vector<char> v(size_t(d.size), 0);
        std::strncpy(v.data(), h->val[i].s, v.size() - 1);
        EXPECT_EQ(sanei_constrain_value(&d, v.data(), &info), SANE_STATUS_GOOD) << k.name << " " << d.name;
        EXPECT_STREQ(v.data(), h->val[i].s) << k.name << " " << d.name;
      } else {
        SANE_Word w = h->val[i].w;
        // For a range the check rounds w to the nearest step in place and returns success even
        // then. Comparing w afterwards and testing info for 0 is what exposes a default that had
        // to be moved.
        EXPECT_EQ(sanei_constrain_value(&d, &w, &info), SANE_STATUS_GOOD) << k.name << " " << d.name;
        EXPECT_EQ(w, h->val[i].w) << k.name << " " << d.name;
      }
      EXPECT_EQ(info, 0) << k.name << " " << d.name;
      if (d.constraint_type == SANE_CONSTRAINT_RANGE) {
        // The maximum must survive the same rounding. An uncut 14149222 would come back as
        // 14147927, so a front end could never set the limit it was shown.
        SANE_Word max = d.constraint.range->max;
        EXPECT_EQ(sanei_constrain_value(&d, &max, &info), SANE_STATUS_GOOD);
        EXPECT_EQ(max, d.constraint.range->max) << k.name << " " << d.name << ": maximum off the grid";
      }
    }
    close_handle(h);
  }
}

}  // namespace
