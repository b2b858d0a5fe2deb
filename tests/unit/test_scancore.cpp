// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The simulated scan-core library, driven through its table after dlopen,
// as the backend drives it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qxsdk_records.h"

namespace {

// Aborts the whole test binary instead of failing one test: the function returns a value, where
// GoogleTest's ASSERT macros cannot be used, and every path built from the variable would be
// wrong.
std::string env_or_die(const char* name) {
  const char* v = getenv(name);
  if (!v) {
    fprintf(stderr, "%s is not set\n", name);
    abort();
  }
  return v;
}

// The result of mkdir is ignored because the directory normally exists already, from an earlier
// test or run. Only the last path component is created, so PELORA_BUILD_DIR itself must exist.
std::string work_dir() {
  std::string dir = env_or_die("PELORA_BUILD_DIR") + "/scancore-test";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// A file that cannot be opened gives an empty string, so callers cannot tell it from an empty
// file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// One loaded library with its object, a profile and a trace file of the
// test's own.
struct Sim {
  void* lib = nullptr;
  void* obj = nullptr;
  std::string trace;
  std::string profile;

  // The object's first word points to its table of function pointers, as with a C++ object that
  // has virtual functions. obj must not be null here.
  void* const* table() const { return *static_cast<void* const* const*>(obj); }
  // The cast is unchecked, so F has to match the signature of the slot at pos. The calls go
  // through plain function pointers, which is why each wrapper below passes obj explicitly as the
  // first argument.
  template <typename F>
  F fn(int pos) const {
    return reinterpret_cast<F>(table()[pos]);
  }
  // Each call counts as one poll and can move the simulated job on: keys such as receiving_polls=2
  // are measured in these calls. An extra call in a test therefore shifts the status sequence.
  uint32_t status() const { return fn<QxFnNoArgs>(QX_POS_GET_SCAN_STATUS)(obj); }
  uint32_t start(ScanParam& p) const { return fn<QxFnStartScanning>(QX_POS_START_SCANNING)(obj, &p); }
  // On success b.pDataPtr points into memory the library holds until free_page(n), so the bytes
  // have to be copied before that call.
  uint32_t read(ScannedBmpData& b, int32_t& n) const {
    return fn<QxFnReadImageData>(QX_POS_READ_IMAGE_DATA)(obj, &b, &n);
  }
  uint32_t free_page(int32_t n) const { return fn<QxFnFreeImageData>(QX_POS_FREE_IMAGE_DATA)(obj, n); }
  uint32_t initialize() const { return fn<QxFnInitialize>(QX_POS_INITIALIZE)(obj, nullptr, 0); }
  uint32_t uninitialize() const { return fn<QxFnNoArgs>(QX_POS_UNINITIALIZE)(obj); }
  std::vector<std::string> trace_lines() const { return lines_of(read_file(trace)); }
  // rfind with position 0 can match only at the start of the line, so a line that merely contains
  // ERROR further on is not counted.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (auto& l : trace_lines())
      if (l.rfind("ERROR", 0) == 0) out.push_back(l);
    return out;
  }

  // Only unloads the library; a test that wants UnInitialize calls it itself. A copied Sim would
  // close the same handle twice, so the helpers take it by reference.
  ~Sim() {
    if (lib) dlclose(lib);
  }
};

// Loads the library with the given profile text (none: the built-in
// device). obj stays null when CreateInstance refuses.
void load(Sim& sim, const std::string& name, const char* profile_text) {
  std::string dir = work_dir();
  sim.trace = dir + "/" + name + ".trace";
  // Tests that loop reuse a name, and build directories outlive a run; without the unlink, lines
  // from an earlier trace could show up in errors().
  unlink(sim.trace.c_str());
  // Both variables are set before dlopen and CreateInstance, so the library finds them whichever
  // of the two steps reads them.
  setenv("QXSIM_TRACE", sim.trace.c_str(), 1);
  if (profile_text) {
    sim.profile = dir + "/" + name + ".profile";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // profile before the library can read it.
    std::ofstream(sim.profile) << profile_text;
    setenv("QXSIM_PROFILE", sim.profile.c_str(), 1);
  } else {
    // The environment is shared by all tests in the process; a profile left from an earlier test
    // would otherwise replace the built-in device.
    unsetenv("QXSIM_PROFILE");
  }
  std::string path = env_or_die("PELORA_SCANCORE_DIR") + "/libQxScanCoreApi.so.3";
  sim.lib = dlopen(path.c_str(), RTLD_NOW);
  ASSERT_NE(sim.lib, nullptr) << dlerror();
  auto create = reinterpret_cast<QxFnCreateInstance>(dlsym(sim.lib, "CreateInstance"));
  ASSERT_NE(create, nullptr);
  sim.obj = create();
}

// The check on obj is needed although load has its own assertions: a failed ASSERT returns only
// from the function it stands in, and a null obj would make initialize() read the table through a
// null pointer.
void open_ready(Sim& sim, const std::string& name, const char* profile_text = nullptr) {
  load(sim, name, profile_text);
  ASSERT_NE(sim.obj, nullptr);
  ASSERT_EQ(sim.initialize(), 0u);
}

// A ScanParam as the backend fills it for an area given in 0.01 mm.
ScanParam param(int32_t dpi, int32_t colortype, int32_t source, int32_t duplex, int32_t w, int32_t h) {
  ScanParam p{};
  p.resolutionX = p.resolutionY = dpi;
  p.colortype = colortype;
  p.scanAreaInfo.papertype = 26;
  // Paper size and selected area get the same dimensions, so a job's pixel size does not depend on
  // which one is used. AreaFromPaperSizeWhenNoAreaSelected makes them differ on purpose.
  p.scanAreaInfo.customPaperSize.size = {w, h};
  p.scanAreaInfo.customPaperSize.unit = 1;
  p.scanAreaInfo.areaSelected = 1;
  p.scanAreaInfo.selectArea = {0, 0, w, h, 1};
  p.duplextype = duplex;
  p.paperSource = source;
  return p;
}

// data is the test's own copy. After run_job has freed the page, block.pDataPtr may only be
// compared with null, not read through.
struct Got {
  int32_t pagenum;
  uint32_t result;
  ScannedBmpData block;
  std::vector<uint8_t> data;
};

// The status that ended the loop is recorded too, so statuses.back() tells whether a job ended
// with ALLEND, with a failed read (XFERREADY) or at the poll limit.
struct JobRun {
  std::vector<Got> pages;
  std::vector<uint32_t> statuses;  // every poll, in order
};

// Polls like the reader thread (without its sleep) until ALLEND, a failed
// read or the poll limit; frees every page after copying it.
JobRun run_job(const Sim& sim, int max_polls = 1000) {
  JobRun run;
  for (int i = 0; i < max_polls; ++i) {
    uint32_t st = sim.status();
    run.statuses.push_back(st);
    if (st == QX_ALLEND) break;
    if (st != QX_XFERREADY) continue;
    // Zeroed for every page, so a failed read that sets no block leaves pDataPtr null and the copy
    // below is skipped.
    Got g{};
    g.result = sim.read(g.block, g.pagenum);
    // Sized by dataSize, not by height times bytesPerLine: a page from bogus_pages claims more
    // lines than its buffer holds.
    if (g.block.pDataPtr) g.data.assign(g.block.pDataPtr, g.block.pDataPtr + g.block.dataSize);
    // A page is given back even when its read failed. The tests with failing pages also expect an
    // empty errors(), so this must not count as a caller's fault.
    sim.free_page(g.pagenum);
    run.pages.push_back(g);
    // Leaves before ALLEND is polled; tests with a failing page ask for that status themselves
    // afterwards.
    if (g.result != 0) break;
  }
  return run;
}

TEST(ScanCore, DefaultDeviceCapabilities) {
  Sim sim;
  open_ready(sim, "caps");
  DevCapV1 cap;
  // The pattern makes fields the library does not write recognisable: an untouched byte stays
  // 0xFE, where zeroed memory would look like a real answer of 0.
  std::memset(&cap, 0xFE, sizeof cap);
  ASSERT_EQ(sim.fn<QxFnQueryDeviceCapabilities>(QX_POS_QUERY_DEVICE_CAPABILITIES)(sim.obj, 1, &cap), 0u);
  EXPECT_EQ(cap.deviceCategory, 2);
  const int32_t dpis[11] = {100, 150, 200, 300, 400, 600, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(cap.resolutions, dpis, sizeof dpis));
  EXPECT_EQ(cap.modeBlackWhite + cap.modeGrayErrorDiffusion + cap.modeTrueGray + cap.modeColor24, 4);
  EXPECT_EQ(cap.maxSize.pair[0][0], 21590);
  EXPECT_EQ(cap.maxSize.pair[0][1], 29700);
  EXPECT_EQ(cap.maxSize.pair[1][1], 35560);
  EXPECT_EQ(cap.maxSize.pair[2][1], 35560);
  EXPECT_EQ(cap.maxSize.unit, 1);
  EXPECT_EQ(cap.paperSizes[0], 0);
  EXPECT_GE(cap.paperSizeCount, 1u);
  EXPECT_EQ(cap.srcFlatbed, 1);
  EXPECT_EQ(cap.srcAdf, 1);
  EXPECT_EQ(cap.srcDuplex, 1);
  EXPECT_EQ(cap.srcCardSlot, 0);
  EXPECT_EQ(cap.adfAlignment, 1);
  // The OR of the four values is 0 only if each of them is 0.
  EXPECT_EQ(cap.margins[0] | cap.margins[1] | cap.margins[2] | cap.margins[3], 0);
  EXPECT_EQ(cap.deskew[0], 2);
  EXPECT_EQ(cap.multifeedDetect, 2);
  EXPECT_EQ(cap.blankRemovalCap, 2);
  EXPECT_EQ(cap.blankLevelCap, 2);
  EXPECT_EQ(cap.blankLevelMin, 1);
  EXPECT_EQ(cap.blankLevelDef, 5);
  EXPECT_EQ(cap.blankLevelMax, 9);
  EXPECT_EQ(cap.reserved0[0], 0xFE) << "bytes the library does not own stay as the caller left them";
  EXPECT_EQ(sim.fn<QxFnNoArgs>(QX_POS_CHECK_CONNECTION)(sim.obj), 1u);
  EXPECT_EQ(sim.fn<QxFnNoArgs>(QX_POS_IS_ADF_INSERTED)(sim.obj), 2u);
  EXPECT_TRUE(sim.errors().empty());
}

TEST(ScanCore, ProfileSetsCapabilitiesAndResults) {
  Sim sim;
  // The text also exercises the profile parser: comment lines, a trailing comment, a CRLF line
  // end, spaces around the equals sign, and lists separated by commas or spaces.
  open_ready(sim, "profile-caps",
             "# a flatbed-only device\n"
             "category = 1\r\n"
             "resolutions=150,300 1234\n"
             "size_unit=0\nsize_flatbed=8500 11690   # thousandths of an inch\n"
             "paper_sizes=1 2\nsrc_feeder=0\nsrc_duplex=0\nsrc_card=1\n"
             "margins=300 0 0 0\nblank_level_cap=1\n"
             "connection=0\nresult_select=0x80000001\nadf_inserted=0\n"
             "caps_untouched=deskew ground_colors multifeed\n");
  DevCapV1 cap;
  std::memset(&cap, 0xFE, sizeof cap);
  ASSERT_EQ(sim.fn<QxFnQueryDeviceCapabilities>(QX_POS_QUERY_DEVICE_CAPABILITIES)(sim.obj, 1, &cap), 0u);
  EXPECT_EQ(cap.deviceCategory, 1);
  EXPECT_EQ(cap.resolutions[1], 300);
  EXPECT_EQ(cap.resolutions[2], 1234);
  EXPECT_EQ(cap.resolutions[3], 0);
  EXPECT_EQ(cap.maxSize.unit, 0);
  EXPECT_EQ(cap.maxSize.pair[0][0], 8500);
  EXPECT_EQ(cap.paperSizeCount, 2u);
  EXPECT_EQ(cap.srcAdf, 0);
  EXPECT_EQ(cap.srcCardSlot, 1);
  EXPECT_EQ(cap.margins[0], 300);
  EXPECT_EQ(cap.blankLevelCap, 1);
  // Fields named in caps_untouched must keep the fill pattern; four bytes of 0xFE read as one
  // int32_t are 0xFEFEFEFE.
  for (int32_t untouched : {cap.deskew[0], cap.deskew[2], cap.groundColor0, cap.groundColor3, cap.multifeedDetect})
    EXPECT_EQ(untouched, static_cast<int32_t>(0xFEFEFEFE));
  QxDeviceSelect sel{};
  sel.connection_type = 2;
  sel.connection_kind = 3;
  std::strcpy(sel.name, "net \"scanner\"");
  std::strcpy(sel.address, "192.0.2.10");
  EXPECT_EQ(sim.fn<QxFnSelectDevice>(QX_POS_SELECT_DEVICE)(sim.obj, &sel), 0x80000001u);
  EXPECT_EQ(sim.fn<QxFnNoArgs>(QX_POS_CHECK_CONNECTION)(sim.obj), 0u);
  EXPECT_EQ(sim.fn<QxFnNoArgs>(QX_POS_IS_ADF_INSERTED)(sim.obj), 0u);
  auto lines = sim.trace_lines();
  bool found = false;
  // The whole line is compared. The quote characters inside the name must appear as \x22, so that
  // the quoted field still ends at its own closing quote.
  for (auto& l : lines)
    if (l == "SelectDevice connection_type=2 connection_kind=3 name=\"net \\x22scanner\\x22\" "
             "address=\"192.0.2.10\" usb_vendor_id=0x0 usb_product_id=0x0 reserved=0 result=0x80000001")
      found = true;
  EXPECT_TRUE(found) << read_file(sim.trace);
}

// The dimensions apply to every page of the job. With a non-zero first_result page 1 is a failed
// read, and its dimensions are not checked.
struct JobCase {
  const char* name;
  const char* profile;
  ScanParam param;
  int pages;
  int32_t width, height, depth, bytes_per_line;
  uint32_t first_result;
};

class Jobs : public testing::TestWithParam<JobCase> {};

TEST_P(Jobs, PagesAndDimensions) {
  const JobCase& c = GetParam();
  Sim sim;
  open_ready(sim, std::string("job-") + c.name, c.profile);
  ScanParam p = c.param;
  ASSERT_EQ(sim.start(p), 0u);
  JobRun run = run_job(sim);
  ASSERT_EQ(static_cast<int>(run.pages.size()), c.pages);
  // run_job stops right after a failed read, so the last status polled is then the XFERREADY that
  // announced the page, not ALLEND.
  EXPECT_EQ(run.statuses.back(), c.first_result == 0 ? uint32_t{QX_ALLEND} : uint32_t{QX_XFERREADY});
  for (size_t i = 0; i < run.pages.size(); ++i) {
    const Got& g = run.pages[i];
    EXPECT_EQ(g.pagenum, static_cast<int32_t>(i + 1));
    if (i == 0) {
      EXPECT_EQ(g.result, c.first_result);
    }
    if (g.result != 0) {
      EXPECT_EQ(g.block.pDataPtr, nullptr);
      continue;
    }
    // Pixels are hundredths of a millimetre times dpi divided by 2540, truncated: the card's 8560
    // at 200 dpi gives 674. A 1-bit line of 850 pixels takes 107 bytes, and line_padding=3 makes
    // it 110, which dataSize counts as well.
    EXPECT_EQ(g.block.width, c.width);
    EXPECT_EQ(g.block.height, c.height);
    EXPECT_EQ(g.block.depth, c.depth);
    EXPECT_EQ(g.block.bytesPerLine, c.bytes_per_line);
    EXPECT_EQ(g.block.dataSize, c.bytes_per_line * c.height);
    EXPECT_EQ(g.block.skip, 0);
  }
  // Pages differ in their first pixel: page number and side are encoded.
  for (size_t i = 1; i < run.pages.size(); ++i)
    if (!run.pages[i].data.empty()) {
      EXPECT_NE(run.pages[i].data[0], run.pages[i - 1].data[0]);
    }
  // For the failed read this is the first ALLEND; for the other cases it shows that the status
  // stays after the end of the job.
  EXPECT_EQ(sim.status(), uint32_t{QX_ALLEND});
  EXPECT_TRUE(sim.errors().empty());
}

// 21590 x 29700 at 300 dpi: 2550 x 3507 (truncated); at 100 dpi 850 x 1169.
INSTANTIATE_TEST_SUITE_P(
    ScanCore, Jobs,
    testing::Values(
        JobCase{"flatbed", nullptr, param(300, 5, 1, 0, 21590, 29700), 1, 2550, 3507, 24, 7650, 0},
        JobCase{"flatbed-duplex-ignored", nullptr, param(100, 3, 1, 1, 21590, 29700), 1, 850, 1169, 8, 850, 0},
        JobCase{"feeder", nullptr, param(100, 3, 2, 0, 21590, 35560), 3, 850, 1400, 8, 850, 0},
        JobCase{"duplex", nullptr, param(100, 1, 2, 1, 21590, 35560), 6, 850, 1400, 1, 107, 0},
        JobCase{"card", "src_card=1\n", param(200, 2, 3, 0, 8560, 5398), 1, 674, 425, 1, 85, 0},
        JobCase{"card-duplex", "src_card=1\n", param(200, 5, 3, 1, 8560, 5398), 2, 674, 425, 24, 2022, 0},
        JobCase{"push-feeder", nullptr, param(100, 3, 0, 1, 21590, 35560), 6, 850, 1400, 8, 850, 0},
        JobCase{"push-flatbed", "sheets=0\n", param(100, 3, 0, 1, 21590, 29700), 1, 850, 1169, 8, 850, 0},
        JobCase{"empty-feeder", "sheets=0\n", param(100, 3, 2, 0, 21590, 35560), 1, 0, 0, 0, 0, 0x10000090},
        JobCase{"padded-1bit", "line_padding=3\nsheets=1\n", param(100, 1, 2, 0, 21590, 35560), 1, 850, 1400, 1,
                110, 0}),
    [](const testing::TestParamInfo<JobCase>& i) {
      // GoogleTest rejects hyphens in the names of parameterised tests, so push-feeder becomes
      // push_feeder.
      std::string n = i.param.name;
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

TEST(ScanCore, AreaFromPaperSizeWhenNoAreaSelected) {
  Sim sim;
  open_ready(sim, "paper-size");
  ScanParam p = param(150, 3, 1, 0, 10000, 10000);
  // With this flag off, the 10000 x 10000 selection must be ignored. It would give 590 x 590
  // pixels at 150 dpi, so the expected size can come only from the paper size set below.
  p.scanAreaInfo.areaSelected = 0;
  p.scanAreaInfo.papertype = 0;
  p.scanAreaInfo.customPaperSize.size = {21590, 29700};
  ASSERT_EQ(sim.start(p), 0u);
  JobRun run = run_job(sim);
  ASSERT_EQ(run.pages.size(), 1u);
  EXPECT_EQ(run.pages[0].block.width, 1275);   // 21590 * 150 / 2540 = 1275.0
  EXPECT_EQ(run.pages[0].block.height, 1753);  // 1753.9, truncated
}

TEST(ScanCore, StatusSequenceAndPageFaults) {
  Sim sim;
  open_ready(sim, "sequence",
             "sheets=2\ninsertion_polls=2\nreceiving_polls=2\nnext_page_polls=1\n"
             "skip_pages=2\nbogus_pages=3\n");
  ScanParam p = param(100, 3, 2, 1, 2540, 2540);  // 100 x 100 pixels
  ASSERT_EQ(sim.start(p), 0u);
  JobRun run = run_job(sim);
  const uint32_t D = QX_WAITINGDOCUMENTINSERTION, R = QX_RECEIVING, X = QX_XFERREADY, N = QX_WAITINGNEXTPAGE;
  // The insertion wait comes once, before the first sheet, and the next-page wait only between
  // sheets, not between the two sides of one.
  std::vector<uint32_t> want = {D, D, R, R, X,  // sheet 1 front
                                R, R, X,        // back
                                N, R, R, X,     // sheet 2 front
                                R, R, X, QX_ALLEND};
  EXPECT_EQ(run.statuses, want);
  ASSERT_EQ(run.pages.size(), 4u);
  EXPECT_EQ(run.pages[1].block.skip, 1);
  EXPECT_EQ(run.pages[0].block.skip, 0);
  EXPECT_EQ(run.pages[2].block.height, 200) << "bogus page overstates its height";
  // The buffer still holds 100 lines of 100 bytes while the height says 200, so a consumer that
  // trusted the height would read past its end.
  EXPECT_EQ(run.pages[2].block.dataSize, 100 * 100);
  EXPECT_TRUE(sim.errors().empty());

  Sim every;
  open_ready(every, "sequence-every-sheet",
             "sheets=2\ninsertion_polls=1\ninsertion_every_sheet=1\nreceiving_polls=1\nnext_page_polls=1\n");
  ASSERT_EQ(every.start(p), 0u);
  want = {D, R, X, R, X, N, D, R, X, R, X, QX_ALLEND};
  EXPECT_EQ(run_job(every).statuses, want);
}

// The default feeder holds three sheets, so stopping at two pages shows that the failed read on
// page 2 ended the job, not a lack of paper.
TEST(ScanCore, PageResultEndsTheJob) {
  Sim sim;
  open_ready(sim, "page-result", "page_results=2:0x10000091\nreceiving_polls=0\nnext_page_polls=0\n");
  ScanParam p = param(100, 5, 2, 0, 2540, 2540);
  ASSERT_EQ(sim.start(p), 0u);
  JobRun run = run_job(sim);
  ASSERT_EQ(run.pages.size(), 2u);
  EXPECT_EQ(run.pages[0].result, 0u);
  EXPECT_EQ(run.pages[1].result, 0x10000091u);
  EXPECT_EQ(run.pages[1].block.pDataPtr, nullptr);
  EXPECT_EQ(sim.status(), uint32_t{QX_ALLEND});
  EXPECT_TRUE(sim.errors().empty());
}

TEST(ScanCore, StallKeepsTheStatus) {
  for (const char* profile : {"stall=1\n", "stall=2\nsheets=1\n", "stall=3\nsheets=3\nstall_status=1\n"}) {
    Sim sim;
    open_ready(sim, "stall", profile);
    ScanParam p = param(100, 3, 2, 0, 2540, 2540);
    ASSERT_EQ(sim.start(p), 0u);
    JobRun run = run_job(sim, 200);
    // Exactly 200 entries means run_job used up its poll limit: neither ALLEND nor a failed read
    // ended the loop.
    EXPECT_EQ(run.statuses.size(), 200u) << profile;
    EXPECT_NE(run.statuses.back(), uint32_t{QX_ALLEND});
    EXPECT_NE(run.statuses.back(), uint32_t{QX_XFERREADY});
    sim.uninitialize();
  }
}

TEST(ScanCore, NewJobsInOneProcess) {
  Sim sim;
  // With feeder_consume=1 a job uses up the sheets, so the feeder's state carries over from one
  // job to the next within the same object.
  open_ready(sim, "jobs", "feeder_consume=1\nsheets=2\n");
  ScanParam p = param(100, 3, 2, 0, 2540, 2540);
  ASSERT_EQ(sim.start(p), 0u);
  EXPECT_EQ(run_job(sim).pages.size(), 2u);
  // The feeder is empty now: the next feeder job reports no document.
  EXPECT_EQ(sim.fn<QxFnNoArgs>(QX_POS_IS_ADF_INSERTED)(sim.obj), 0u);
  ASSERT_EQ(sim.start(p), 0u);
  JobRun second = run_job(sim);
  ASSERT_EQ(second.pages.size(), 1u);
  EXPECT_EQ(second.pages[0].result, 0x10000090u);
  ScanParam fb = param(100, 3, 1, 0, 2540, 2540);
  ASSERT_EQ(sim.start(fb), 0u);
  EXPECT_EQ(run_job(sim).pages.size(), 1u);
  // A start while a job runs restarts it.
  ASSERT_EQ(sim.start(fb), 0u);
  ASSERT_EQ(sim.start(fb), 0u);
  // One page, not two: the second start replaces the running job instead of queueing behind it.
  EXPECT_EQ(run_job(sim).pages.size(), 1u);
  EXPECT_TRUE(sim.errors().empty());
}

TEST(ScanCore, RefusedStarts) {
  Sim sim;
  open_ready(sim, "refused", "result_start=0x10000090\n");
  ScanParam p = param(100, 3, 1, 0, 2540, 2540);
  EXPECT_EQ(sim.start(p), 0x10000090u);
  EXPECT_EQ(sim.status(), uint32_t{QX_STANDBY});
  Sim other;
  open_ready(other, "refused-params");
  // Each set differs in one value from a valid flatbed job: colour type 4, 0 dpi, source 7 and
  // width 0.
  for (ScanParam bad : {param(100, 4, 1, 0, 2540, 2540), param(0, 3, 1, 0, 2540, 2540),
                        param(100, 3, 7, 0, 2540, 2540), param(100, 3, 1, 0, 0, 2540)})
    EXPECT_NE(other.start(bad), 0u);
}

TEST(ScanCore, CallerFaultsAreTraced) {
  Sim sim;
  // Uses load instead of open_ready because the first fault needs an object that has not been
  // initialized.
  load(sim, "faults", nullptr);
  ASSERT_NE(sim.obj, nullptr);
  EXPECT_NE(sim.status(), uint32_t{QX_STANDBY});  // before Initialize
  ASSERT_EQ(sim.initialize(), 0u);
  ScannedBmpData b{};
  int32_t n = 0;
  EXPECT_NE(sim.read(b, n), 0u);  // no scan runs
  ScanParam p = param(100, 3, 2, 0, 2540, 2540);
  ASSERT_EQ(sim.start(p), 0u);
  while (sim.status() != QX_XFERREADY) {
  }
  ASSERT_EQ(sim.read(b, n), 0u);
  EXPECT_EQ(sim.free_page(n), 0u);
  // n still holds 1, the page freed just above.
  EXPECT_NE(sim.free_page(n), 0u);   // freed twice
  EXPECT_NE(sim.free_page(99), 0u);  // never handed out
  while (sim.status() != QX_XFERREADY) {
  }
  ASSERT_EQ(sim.read(b, n), 0u);  // page 2 stays held
  sim.uninitialize();
  std::vector<std::string> want = {
      "ERROR GetScanStatus reason=before-Initialize",
      "ERROR ReadImageData reason=no-scan",
      "ERROR FreeImageData reason=freed-twice pagenum=1",
      "ERROR FreeImageData reason=never-handed-out pagenum=99",
      "ERROR UnInitialize reason=page-still-held pagenum=2",
  };
  // Comparing the full list also shows that the valid calls in between traced no error, and that
  // the faults appear in call order.
  EXPECT_EQ(sim.errors(), want);
}

TEST(ScanCore, BadProfilesRefuseTheObject) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Among the cases, the resolution list has twelve entries, page_results lacks the colon and
  // result code, and 0x100000000 is one more than 32 bits can hold.
  for (const Case& c : {Case{"sheets=3\nno_such_key=1\n", "2: unknown key 'no_such_key'"},
                        Case{"sheets=many\n", "bad value 'many' for key 'sheets'"},
                        Case{"sheets=-1\n", "bad value '-1' for key 'sheets'"},
                        Case{"resolutions=1 2 3 4 5 6 7 8 9 10 11 12\n", "key 'resolutions'"},
                        Case{"page_results=3\n", "key 'page_results'"},
                        Case{"caps_untouched=deskew sheets\n", "key 'caps_untouched'"},
                        Case{"result_start=0x100000000\n", "key 'result_start'"},
                        Case{"just a line\n", "expected KEY=VALUE"}}) {
    Sim sim;
    testing::internal::CaptureStderr();
    load(sim, "bad-profile", c.text);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sim.obj, nullptr) << c.text;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  Sim missing;
  // load cannot be used here, since it would write the profile file; this case needs a path that
  // does not exist.
  setenv("QXSIM_PROFILE", "/nonexistent/profile", 1);
  testing::internal::CaptureStderr();
  std::string path = env_or_die("PELORA_SCANCORE_DIR") + "/libQxScanCoreApi.so.3";
  missing.lib = dlopen(path.c_str(), RTLD_NOW);
  auto create = reinterpret_cast<QxFnCreateInstance>(dlsym(missing.lib, "CreateInstance"));
  EXPECT_EQ(create(), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot read profile"), std::string::npos);
  // Removed again so that the missing path does not stay in the environment for later tests.
  unsetenv("QXSIM_PROFILE");
}

TEST(ScanCore, NoFactoryVariant) {
  std::string path = env_or_die("PELORA_SCANCORE_DIR") + "/nofactory/libQxScanCoreApi.so.3";
  void* lib = dlopen(path.c_str(), RTLD_LAZY);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_EQ(dlsym(lib, "CreateInstance"), nullptr);
  dlclose(lib);
}

// The image qxsim-expect writes equals what a front end receives: colour
// and gray lines unchanged, 1-bit lines complemented and without padding.
TEST(ScanCore, ExpectedImageMatchesDeliveredBytes) {
  struct Case {
    const char* name;
    int32_t colortype;
    int32_t duplex;
  };
  for (const Case& c : {Case{"rgb", 5, 1}, Case{"gray", 3, 0}, Case{"bw", 1, 1}, Case{"diffusion", 2, 0}}) {
    Sim sim;
    open_ready(sim, std::string("expect-") + c.name, "line_padding=2\nsheets=2\nreceiving_polls=0\n");
    ScanParam p = param(100, c.colortype, 2, c.duplex, 5000, 3000);
    p.brightness = -7;
    ASSERT_EQ(sim.start(p), 0u);
    JobRun run = run_job(sim);
    ASSERT_EQ(run.pages.size(), c.duplex ? 4u : 2u);
    for (const Got& g : run.pages) {
      std::string out = work_dir() + "/expect-" + c.name + "-" + std::to_string(g.pagenum) + ".pnm";
      std::string cmd = env_or_die("PELORA_SCANCORE_DIR") + "/qxsim-expect -p " + sim.profile + " -t " + sim.trace +
                        " -n " + std::to_string(g.pagenum) + " -o " + out;
      // The tool runs while the library is still loaded, so the trace lines it needs must already
      // be in the file.
      ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
      const int32_t w = g.block.width, h = g.block.height;
      std::string want;
      if (g.block.depth == 1) {
        want = "P4\n# SANE data follows\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
        const int32_t sent = (w + 7) / 8;
        // The row offset uses bytesPerLine, which steps over the padding, while only the sent
        // bytes are copied. The unused low bits of a row's last byte are complemented too.
        for (int32_t y = 0; y < h; ++y)
          for (int32_t i = 0; i < sent; ++i)
            want += static_cast<char>(~g.data[static_cast<size_t>(y * g.block.bytesPerLine + i)]);
      } else {
        want = std::string(g.block.depth == 24 ? "P6" : "P5") + "\n# SANE data follows\n" + std::to_string(w) + " " +
               std::to_string(h) + "\n255\n";
        want.append(g.data.begin(), g.data.end());
      }
      // Compared inside EXPECT_TRUE so that a mismatch does not print two binary images.
      EXPECT_TRUE(read_file(out) == want) << c.name << " page " << g.pagenum;
    }
  }
}

// The reader thread polls, reads and frees while the front end's thread
// frees finished pages (run under ThreadSanitizer in the sanitizer build).
TEST(ScanCore, ReaderAndFrontEndThreads) {
  Sim sim;
  // Twenty sheets in duplex make 40 pages: the reader frees the odd ones itself and hands the even
  // ones to the main thread.
  open_ready(sim, "threads", "sheets=20\nreceiving_polls=0\nnext_page_polls=0\n");
  ScanParam p = param(100, 3, 2, 1, 2540, 2540);
  ASSERT_EQ(sim.start(p), 0u);
  std::vector<int32_t> handed;
  std::mutex mu;
  bool done = false;
  std::thread reader([&] {
    for (;;) {
      uint32_t st = sim.status();
      if (st == QX_ALLEND) break;
      if (st != QX_XFERREADY) continue;
      ScannedBmpData b{};
      int32_t n = 0;
      sim.read(b, n);
      if (n % 2) {
        sim.free_page(n);
      } else {
        std::lock_guard lock(mu);
        handed.push_back(n);
      }
    }
    // done is set under the same mutex and after the last push_back, so whoever sees it true knows
    // that no more pages will be added.
    std::lock_guard lock(mu);
    done = true;
  });
  for (;;) {
    std::vector<int32_t> take;
    bool finished;
    {
      std::lock_guard lock(mu);
      // The swap empties the shared list in one step; the pages are then freed without the lock,
      // so the library calls of both threads can overlap.
      take.swap(handed);
      finished = done;
    }
    for (int32_t n : take) EXPECT_EQ(sim.free_page(n), 0u);
    // If done is seen together with pages, the loop runs once more and ends on an empty list.
    if (finished && take.empty()) break;
  }
  reader.join();
  // UnInitialize traces an error for a page still held, so the empty error list below also shows
  // that every page was given back.
  sim.uninitialize();
  EXPECT_TRUE(sim.errors().empty());
}

}  // namespace
