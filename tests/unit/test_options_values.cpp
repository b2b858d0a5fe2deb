// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Option get and set, couplings, the scan area, the frame parameters and
// the accessors of the scan job.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "options_devcap.h"

using namespace options_test;

// bugchk_strdup and bugchk_malloc are wrapped (-Wl,--wrap) so that a test
// can make the next allocations fail.
static int fail_strdup = 0;
// -1 switches the failure off. A number n lets n allocations through and then fails every further
// one until it is reset, unlike fail_strdup, which counts the failures themselves.
static int fail_malloc_after = -1;
// The C++ names of the two allocator functions, as the linker sees them.
char* real_strdup(const char* text, int line, const char* unit) __asm__("__real__Z13bugchk_strdupPKciS0_");
// The linker option works on mangled names, which contain the parameter types. If a signature of
// bugchk_malloc or bugchk_strdup changes, these strings must change with it.
void* real_malloc(size_t size, int line, const char* unit) __asm__("__real__Z13bugchk_mallocmiPKc");
char* wrap_strdup(const char* text, int line, const char* unit) __asm__("__wrap__Z13bugchk_strdupPKciS0_");
void* wrap_malloc(size_t size, int line, const char* unit) __asm__("__wrap__Z13bugchk_mallocmiPKc");
char* wrap_strdup(const char* text, int line, const char* unit) {
  if (fail_strdup > 0) {
    --fail_strdup;
    return nullptr;
  }
  return real_strdup(text, line, unit);
}
void* wrap_malloc(size_t size, int line, const char* unit) {
  // At 0 the counter is not moved, so the failure lasts; the negative value falls through to the
  // real allocator.
  if (fail_malloc_after == 0) return nullptr;
  if (fail_malloc_after > 0) --fail_malloc_after;
  return real_malloc(size, line, unit);
}

namespace {

class Values : public ::testing::Test {
 protected:
  void SetUp() override {
    h = open_handle(full_device());
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override {
    // The switches are global, so they are reset before the handle is closed and cannot reach into
    // the next test.
    fail_strdup = 0;
    fail_malloc_after = -1;
    if (h != nullptr) close_handle(h);
  }
  // w is a local copy, so a value rounded by the call is written there and lost. Tests that care
  // about the stored value read it back with word().
  SANE_Status set_word(int option, SANE_Word w, SANE_Int* info = nullptr) {
    return my_control_set_option(h, option, &w, info);
  }
  // The buffer is larger than either string option, so text that is too long arrives whole and is
  // refused by the option code, not cut here.
  SANE_Status set_string(int option, const char* text, SANE_Int* info = nullptr) {
    char buffer[128] = {};
    std::snprintf(buffer, sizeof buffer, "%s", text);
    return my_control_set_option(h, option, buffer, info);
  }
  SANE_Word word(int option) {
    // The odd starting value shows up in a comparison if the get reports success without writing.
    SANE_Word w = -12345;
    EXPECT_EQ(my_control_get_option(h, option, &w), SANE_STATUS_GOOD);
    return w;
  }
  std::string text(int option) {
    // 64 bytes is the size of the largest string option, the scan source; a longer option would
    // overrun this buffer.
    char buffer[64] = {};
    EXPECT_EQ(my_control_get_option(h, option, buffer), SANE_STATUS_GOOD);
    return buffer;
  }
  // The pixel area has to be worked out from the option values first, since the parameters are
  // taken from it.
  SANE_Parameters params() {
    my_get_actual_scanarea(h);
    SANE_Parameters p{};
    EXPECT_EQ(my_sane_get_parameters(h, &p), SANE_STATUS_GOOD);
    return p;
  }
  // Sets the top-left edges before the bottom-right ones. A value that meets its opposite edge on
  // the way would move both to 0 and 10 mm, so the order matters for small areas.
  void area(double tlx, double tly, double brx, double bry) {
    ASSERT_EQ(set_word(optTLX, SANE_FIX(tlx)), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(optTLY, SANE_FIX(tly)), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(optBRX, SANE_FIX(brx)), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(optBRY, SANE_FIX(bry)), SANE_STATUS_GOOD);
  }
  My_Scanner* h = nullptr;
};

TEST_F(Values, GetRefusesGroupsAndInvalidNumbers) {
  SANE_Word w = 0;
  // 1 and 12 are the group headings, which have no value; -1 and 17 lie just outside the valid
  // numbers.
  for (int option : {-1, 1, 12, 17}) EXPECT_EQ(my_control_get_option(h, option, &w), SANE_STATUS_INVAL) << option;
  EXPECT_EQ(my_control_get_option(h, optMode, nullptr), SANE_STATUS_INVAL);
  EXPECT_EQ(word(optCount), 17);
  EXPECT_EQ(text(optMode), "24bit Color[Fast]");
  EXPECT_EQ(word(optBrightness), 0);  // inactive options read as active ones
}

TEST_F(Values, SetRefusesReadOnlyGroupsAndInvalidNumbers) {
  for (int option : {-1, 0, 1, 12, 17}) {
    SANE_Int info = 77;
    EXPECT_EQ(set_word(option, 5, &info), SANE_STATUS_INVAL) << option;
  }
  EXPECT_EQ(word(optCount), 17);
  SANE_Int info = 77;
  EXPECT_EQ(my_control_set_option(h, optResolution, nullptr, &info), SANE_STATUS_INVAL);
  // info is cleared even when the set is refused, so a front end does not act on bits left over
  // from an earlier call.
  EXPECT_EQ(info, 0);
  EXPECT_EQ(my_control_set_option(h, optMode, nullptr, nullptr), SANE_STATUS_INVAL);
  EXPECT_EQ(text(optMode), "24bit Color[Fast]");
}

TEST_F(Values, InfoBitsOfEachKindOfSet) {
  struct Case {
    int option;
    SANE_Word value;
    SANE_Int info;
  };
  // The resolution and the edges change the frame and ask for the parameters again; the other
  // options return 0. The values lie on their grid, so no rounding is reported and they read back
  // unchanged.
  const Case cases[] = {
      // Scan-area values on the range's step of 6553.
      {optResolution, 300, SANE_INFO_RELOAD_PARAMS},  {optTLX, 50 * 6553, SANE_INFO_RELOAD_PARAMS},
      {optBRY, 2000 * 6553, SANE_INFO_RELOAD_PARAMS}, {optBrightness, SANE_FIX(10.0), 0},
      {optContrast, SANE_FIX(-50.0), 0},              {optMultiFeedDetect, SANE_TRUE, 0},
      {optBlankRemovalLvl, SANE_FIX(75.0), 0},
  };
  for (const Case& c : cases) {
    SANE_Int info = 77;
    EXPECT_EQ(set_word(c.option, c.value, &info), SANE_STATUS_GOOD) << c.option;
    EXPECT_EQ(info, c.info) << c.option;
    EXPECT_EQ(word(c.option), c.value) << c.option;
  }
  EXPECT_EQ(get_current_brightness_level(h), 10);
  EXPECT_EQ(get_current_contrast_level(h), -50);
  EXPECT_EQ(get_current_multiFeedDetect_setting(h), 1);
  // A set resolution also updates the selected code in the capability record: 5 is the code of 300
  // dpi.
  EXPECT_EQ(h->devcap->curResolution, 5);

  SANE_Int info = 0;
  EXPECT_EQ(set_string(optMode, "True Gray", &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS);
  EXPECT_EQ(text(optMode), "True Gray");
  EXPECT_EQ(h->devcap->curMode, 3);
  EXPECT_TRUE(h->opt[optBrightness].cap & SANE_CAP_INACTIVE);
  // A new source changes neither other options nor the frame, so info is 0. Code 7 is the left
  // aligned duplex feeder, which the three accessors split into duplex 1, paper source 2 and
  // alignment 1.
  EXPECT_EQ(set_string(optScanSrc, "Automatic Document Feeder(left aligned,Duplex)", &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(h->devcap->curSource, 7);
  EXPECT_EQ(get_selected_duplex_type(h), 1);
  EXPECT_EQ(get_selected_papersource(h), 2);
  EXPECT_EQ(get_selected_paper_align_type(h), 1);
}

// A set that moves another option's value tells the front end to read the
// options again: a top-left edge set onto the bottom-right one moves both
// apart (tl 0, br 10 mm), so a GUI does not keep showing the old br-x.
TEST_F(Values, ASetThatChangesAnotherOptionReloadsTheOptions) {
  struct Case {
    int low, high;
  } cases[] = {{optTLX, optBRX}, {optTLY, optBRY}};
  for (const Case& c : cases) {
    SANE_Int info = 0;
    // 200 steps of 6553 are about 20 mm. The low edge is then set to the same number, and only
    // that exact match triggers the move.
    ASSERT_EQ(set_word(c.high, 200 * 6553, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS);
    ASSERT_EQ(set_word(c.low, 200 * 6553, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS) << c.low;
    EXPECT_EQ(word(c.low), 0);
    // The 10 mm are stored directly as 655360, not as the grid value 655300, so the comparison is
    // with SANE_FIX(10.0).
    EXPECT_EQ(word(c.high), SANE_FIX(10.0));
    ASSERT_EQ(set_word(c.high, 100 * 6553, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS) << c.high;
  }
}

// Skew adjustment and blank page removal depend on size detection. Switching skew adjustment on
// switches detection on, and switching detection off switches both off again.
TEST_F(Values, CouplingsWhileSizeDetectionIsLinked) {
  SANE_Int info = 0;
  ASSERT_EQ(set_word(optSkewAdjust, SANE_TRUE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS);
  EXPECT_EQ(word(optSizeDetect), SANE_TRUE);
  ASSERT_EQ(set_word(optBlankRemoval, SANE_TRUE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS);
  // Detection is already on at this point, so nothing else changes and info stays 0.
  ASSERT_EQ(set_word(optSizeDetect, SANE_TRUE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(word(optSkewAdjust), SANE_TRUE);
  ASSERT_EQ(set_word(optSizeDetect, SANE_FALSE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS);
  EXPECT_EQ(word(optSkewAdjust), SANE_FALSE);
  EXPECT_EQ(word(optBlankRemoval), SANE_FALSE);
  ASSERT_EQ(set_word(optSkewAdjust, SANE_FALSE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, 0);
}

// The four switches take SANE_FALSE and SANE_TRUE only; any other word is
// refused before it is stored or couples anything.
TEST_F(Values, SwitchesTakeOnlyFalseAndTrue) {
  for (int option : {optMultiFeedDetect, optSizeDetect, optSkewAdjust, optBlankRemoval}) {
    // 0x10000 would look like 0 if cut to 16 bits, and SANE_TRUE | 0x100 like 1 if cut to 8. The
    // whole word must be checked.
    for (SANE_Word w : {2, -1, 0x10000, SANE_TRUE | 0x100}) {
      SANE_Int info = 77;
      EXPECT_EQ(set_word(option, w, &info), SANE_STATUS_INVAL) << option << " " << w;
      EXPECT_EQ(info, 0) << option << " " << w;
      EXPECT_EQ(word(option), SANE_FALSE) << option << " " << w;
    }
    EXPECT_EQ(word(optSizeDetect), SANE_FALSE) << option;  // nothing coupled
    ASSERT_EQ(set_word(option, SANE_TRUE), SANE_STATUS_GOOD) << option;
    EXPECT_EQ(word(option), SANE_TRUE) << option;
    // Some of the switches turned size detection on, so it is put back to off before the next one
    // is tested.
    ASSERT_EQ(set_word(optSizeDetect, SANE_FALSE), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(option, SANE_FALSE), SANE_STATUS_GOOD) << option;
  }
}

TEST_F(Values, UnlinkedSwitchesAreIndependent) {
  // Clears the link in the record directly, as the mapping does for a device without paper code 0.
  // The same sets that were coupled above now leave each other alone.
  h->devcap->sizeDetectLinked = 0;
  SANE_Int info = 0;
  ASSERT_EQ(set_word(optSkewAdjust, SANE_TRUE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(word(optSizeDetect), SANE_FALSE);
  ASSERT_EQ(set_word(optSizeDetect, SANE_TRUE), SANE_STATUS_GOOD);
  ASSERT_EQ(set_word(optSizeDetect, SANE_FALSE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(word(optSkewAdjust), SANE_TRUE);
  EXPECT_EQ(get_current_skewAdjust_setting(h), 1);
  EXPECT_EQ(get_current_sizeDetect_setting(h), 0);
  EXPECT_EQ(get_current_autocrop_setting(h), 0);
}

TEST_F(Values, StringsLongerThanTheOptionAreRefused) {
  const std::string mode29(29, 'M');
  // 30 characters need 31 bytes with the terminating null, one more than the option's size of 30.
  const std::string mode30(30, 'M');
  SANE_Int info = 77;
  EXPECT_EQ(set_string(optMode, mode30.c_str(), &info), SANE_STATUS_INVAL);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(text(optMode), "24bit Color[Fast]");
  // 29 characters fit the option; the label is then unknown to the table.
  EXPECT_EQ(set_string(optMode, mode29.c_str()), SANE_STATUS_INVAL);
  EXPECT_EQ(text(optMode), "24bit Color[Fast]");
  EXPECT_EQ(set_string(optScanSrc, std::string(64, 'S').c_str()), SANE_STATUS_INVAL);
  EXPECT_EQ(text(optScanSrc), "Automatic Document Feeder(left aligned)");
}

TEST_F(Values, AStringCopyThatCannotBeMadeKeepsThePreviousString) {
  // The old string may be released only once the copy of the new one exists; freed earlier, the
  // option would point at nothing after this failure.
  fail_strdup = 1;
  EXPECT_EQ(set_string(optScanSrc, "FlatBed"), SANE_STATUS_NO_MEM);
  EXPECT_EQ(text(optScanSrc), "Automatic Document Feeder(left aligned)");
  fail_strdup = 1;
  EXPECT_EQ(set_string(optMode, "True Gray"), SANE_STATUS_NO_MEM);
  EXPECT_EQ(text(optMode), "24bit Color[Fast]");
  // The failure counter is used up by now, so the same set succeeds and shows that the refused one
  // left the option usable.
  EXPECT_EQ(set_string(optScanSrc, "FlatBed"), SANE_STATUS_GOOD);
  EXPECT_EQ(text(optScanSrc), "FlatBed");
}

TEST_F(Values, AFailedBuildLeavesNothingAllocated) {
  // The fixture's handle is not needed here, and the null pointer keeps TearDown from closing it a
  // second time.
  close_handle(h);
  h = nullptr;
  // The three lists and the two strings are the build's allocations; fail
  // each list in turn.
  for (int allowed = 0; allowed < 3; ++allowed) {
    SCOPED_TRACE(allowed);
    My_Scanner* s = new_handle(full_device());
    // The number of blocks in use is noted after the handle exists and before its options are
    // built, so the comparison below sees only what InitOptions left behind.
    const int32_t before = nMallocCnt - nFreeCnt;
    fail_malloc_after = allowed;
    EXPECT_EQ(InitOptions(s), SANE_STATUS_NO_MEM);
    fail_malloc_after = -1;
    EXPECT_EQ(s->scanModeList, nullptr);
    EXPECT_EQ(s->scanResoList, nullptr);
    EXPECT_EQ(s->scanSrcList, nullptr);
    EXPECT_EQ(s->val[optMode].s, nullptr);
    EXPECT_EQ(s->val[optScanSrc].s, nullptr);
    EXPECT_EQ(nMallocCnt - nFreeCnt, before);
    // Closing must cope with a handle whose lists and strings are all null.
    close_handle(s);
  }
}

TEST_F(Values, FrameParametersWorkedValues) {
  struct Case {
    const char* mode;
    SANE_Int resolution;
    double brx, bry;
    SANE_Frame format;
    SANE_Int depth, pixels, lines, bytes;
  };
  const Case cases[] = {
      {"24bit Color[Fast]", 300, 210, 297, SANE_FRAME_RGB, 8, 2480, 3504, 7440},
      {"Black & White", 300, 210, 297, SANE_FRAME_GRAY, 1, 2480, 3507, 310},
      {"Gray[Error Diffusion]", 300, 210, 297, SANE_FRAME_GRAY, 1, 2480, 3507, 310},
      {"True Gray", 300, 210, 297, SANE_FRAME_GRAY, 8, 2480, 3504, 2480},
      {"24bit Color[Fast]", 300, 216, 297, SANE_FRAME_RGB, 8, 2544, 3504, 7632},
      {"24bit Color[Fast]", 100, 210, 297, SANE_FRAME_RGB, 8, 832, 1168, 2496},
      {"24bit Color[Fast]", 100, 1, 297, SANE_FRAME_RGB, 8, 16, 1168, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.resolution << " " << c.brx);
    ASSERT_EQ(set_string(optMode, c.mode), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(optResolution, c.resolution), SANE_STATUS_GOOD);
    area(0, 0, c.brx, c.bry);
    const SANE_Parameters p = params();
    EXPECT_EQ(p.format, c.format);
    EXPECT_EQ(p.depth, c.depth);
    EXPECT_EQ(p.pixels_per_line, c.pixels);
    EXPECT_EQ(p.lines, c.lines);
    EXPECT_EQ(p.bytes_per_line, c.bytes);
    EXPECT_EQ(p.last_frame, SANE_TRUE);
    EXPECT_EQ(h->width_px, c.pixels);
    EXPECT_EQ(h->height_px, c.lines);
  }
}

TEST_F(Values, ScanAreaNormalisation) {
  ASSERT_EQ(set_word(optResolution, 100), SANE_STATUS_GOOD);
  // Reversed edges are exchanged in the area, not in the option values.
  area(200, 290, 10, 20);
  SANE_Parameters p = params();
  // The area holds left, top, right and bottom, in that order and sorted, so index 0 has the
  // smaller x of 10 and index 3 the larger y of 290.
  EXPECT_EQ(h->area_mm[0], 10);
  EXPECT_EQ(h->area_mm[3], 290);
  EXPECT_NEAR(word(optTLX), SANE_FIX(200.0), 6553);
  // At 100 dpi 10 mm are 39.4 pixels, rounded to 32, and 200 mm are 787.4, rounded to 784. Each
  // edge is rounded before the subtraction: 784 - 32 = 752.
  EXPECT_EQ(h->area_px[0], 32);
  EXPECT_EQ(h->area_px[2], 784);
  EXPECT_EQ(p.pixels_per_line, 752);
  EXPECT_EQ(p.lines, 1056);
  // Half millimetres round up (values set past the constraint check).
  h->val[optTLX].w = SANE_FIX(0.5);
  h->val[optTLY].w = 0;
  h->val[optBRX].w = SANE_FIX(100.4);
  h->val[optBRY].w = SANE_FIX(100.6);
  SetupInternalParameters(h);
  EXPECT_EQ(h->area_mm[0], 1);
  EXPECT_EQ(h->area_mm[2], 100);
  EXPECT_EQ(h->area_mm[3], 101);
  // A non-positive bottom-right edge gives the A4 area.
  h->val[optBRY].w = SANE_FIX(-3.0);
  SetupInternalParameters(h);
  EXPECT_EQ(h->area_mm[0], 0);
  EXPECT_EQ(h->area_mm[2], 210);
  EXPECT_EQ(h->area_mm[3], 297);
  // Coinciding edges become 0 and 10 mm in the option values.
  area(0, 0, 50, 50);
  ASSERT_EQ(set_word(optTLX, SANE_FIX(20.0)), SANE_STATUS_GOOD);
  // The match is noticed whichever of the two edges is set last: here it is the right one, below
  // it is the top one.
  ASSERT_EQ(set_word(optBRX, SANE_FIX(20.0)), SANE_STATUS_GOOD);
  EXPECT_EQ(word(optTLX), 0);
  EXPECT_EQ(word(optBRX), 655360);
  ASSERT_EQ(set_word(optTLY, SANE_FIX(50.0)), SANE_STATUS_GOOD);
  EXPECT_EQ(word(optTLY), 0);
  EXPECT_EQ(word(optBRY), 655360);
}

TEST_F(Values, EqualPixelEdgesAreSixteenApart) {
  ASSERT_EQ(set_string(optMode, "Black & White"), SANE_STATUS_GOOD);
  ASSERT_EQ(set_word(optResolution, 100), SANE_STATUS_GOOD);
  // 0.1 mm apart after rounding lands on the same whole millimetre.
  area(10, 10, 10.4, 10.4);
  SANE_Parameters p = params();
  EXPECT_EQ(p.pixels_per_line, 16);
  EXPECT_EQ(p.lines, 16);
  EXPECT_EQ(p.bytes_per_line, 2);
}

TEST_F(Values, UnknownModeLeavesTheFrameAsItWas) {
  h->devcap->mode[1].label[0] = 'X';  // the current label no longer matches
  SANE_Parameters p{};
  // These values cannot come from a known mode, so finding them unchanged shows that format, depth
  // and line size were left untouched.
  p.format = SANE_FRAME_BLUE;
  p.depth = 99;
  p.bytes_per_line = 1234;
  my_get_actual_scanarea(h);
  ASSERT_EQ(my_sane_get_parameters(h, &p), SANE_STATUS_GOOD);
  EXPECT_EQ(h->devcap->curMode, -1);
  EXPECT_EQ(p.format, SANE_FRAME_BLUE);
  EXPECT_EQ(p.depth, 99);
  EXPECT_EQ(p.bytes_per_line, 1234);
}

TEST_F(Values, DuringAJobThePageAndTheJobModeDescribeTheFrame) {
  PageRecord page{};
  page.width = 1001;
  page.height = 2000;
  page.depth = 1;
  h->scanning = 1;
  h->job_mode = 3;  // the job started in True Gray; the option is colour now
  SANE_Parameters p{};
  ASSERT_EQ(my_sane_get_parameters(h, &p), SANE_STATUS_GOOD);  // no page yet
  EXPECT_EQ(p.format, SANE_FRAME_RGB);
  // While no page is present the options still describe the frame, even during a job: 215.88 mm
  // rounds to 216 mm, or 850.4 pixels, and the nearest multiple of 16 is 848.
  EXPECT_EQ(p.pixels_per_line, 848);  // 0 to 215.9 mm at 100 dpi
  h->current = &page;
  ASSERT_EQ(my_sane_get_parameters(h, &p), SANE_STATUS_GOOD);
  EXPECT_EQ(p.pixels_per_line, 1001);
  EXPECT_EQ(p.lines, 2000);
  // The job's mode decides format and depth: the page record says depth 1, but True Gray gives 8.
  // The page's own width of 1001 is used without rounding to 16.
  EXPECT_EQ(p.format, SANE_FRAME_GRAY);
  EXPECT_EQ(p.depth, 8);
  EXPECT_EQ(p.bytes_per_line, 1001);
  h->job_mode = 0;
  ASSERT_EQ(my_sane_get_parameters(h, &p), SANE_STATUS_GOOD);
  EXPECT_EQ(p.depth, 1);
  // A one-bit line is rounded up to whole bytes: 1001 pixels need 126 bytes, the last one only
  // partly used. In colour it is 1001 * 3 = 3003.
  EXPECT_EQ(p.bytes_per_line, 126);
  h->job_mode = 7;
  ASSERT_EQ(my_sane_get_parameters(h, &p), SANE_STATUS_GOOD);
  EXPECT_EQ(p.bytes_per_line, 3003);
  // page lives on this function's stack, so the handle must let go of it before TearDown closes
  // the handle.
  h->current = nullptr;
  h->scanning = 0;
}

TEST_F(Values, BlankPageLevelMapping) {
  EXPECT_EQ(get_current_blankremoval_setting(h).remove, 0);
  ASSERT_EQ(set_word(optBlankRemoval, SANE_TRUE), SANE_STATUS_GOOD);
  const struct {
    double sensitivity;
    int32_t level;
  } cases[] = {{0, 1}, {25, 3}, {50, 5}, {75, 7}, {100, 9}};
  for (const auto& c : cases) {
    ASSERT_EQ(set_word(optBlankRemovalLvl, SANE_FIX(c.sensitivity)), SANE_STATUS_GOOD);
    const BlankRemovalSetting s = get_current_blankremoval_setting(h);
    EXPECT_EQ(s.remove, 1);
    EXPECT_EQ(s.level, c.level) << c.sensitivity;
  }
  // This is the state the mapping leaves for a device that has the feature but no levels. -1 must
  // come through at every sensitivity instead of being scaled.
  h->devcap->featBlankRemoval.levelDef = h->devcap->featBlankRemoval.levelMin =
      h->devcap->featBlankRemoval.levelMax = -1;
  for (double s : {0.0, 30.0, 50.0, 80.0}) {
    ASSERT_EQ(set_word(optBlankRemovalLvl, SANE_FIX(s)), SANE_STATUS_GOOD);
    EXPECT_EQ(get_current_blankremoval_setting(h).level, -1) << s;
  }
}

TEST(SourceTraits, TableOfTheTwelveSourcesAndOthers) {
  My_Scanner* h = open_handle(full_device());
  ASSERT_NE(h, nullptr);
  // Row i belongs to sources[i], so both arrays must be extended together. The paper source is 1
  // for codes 0 to 3, 2 for the feeder codes 4 to 9 and 3 for the card slot; codes outside the
  // table act like FlatBed.
  const int32_t expected[][3] = {  // duplex, paper source, alignment
      {0, 1, 1}, {0, 1, 1}, {0, 1, 2}, {0, 1, 0}, {0, 2, 1}, {0, 2, 2}, {0, 2, 0},
      {1, 2, 1}, {1, 2, 2}, {1, 2, 0}, {0, 3, 1}, {1, 3, 1}, {0, 1, 1}, {0, 1, 1}};
  const int32_t sources[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, -1};
  for (size_t i = 0; i < std::size(sources); ++i) {
    h->devcap->curSource = sources[i];
    EXPECT_EQ(get_selected_duplex_type(h), expected[i][0]) << sources[i];
    EXPECT_EQ(get_selected_papersource(h), expected[i][1]) << sources[i];
    EXPECT_EQ(get_selected_paper_align_type(h), expected[i][2]) << sources[i];
  }
  close_handle(h);
}

}  // namespace
