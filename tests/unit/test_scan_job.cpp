// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Scan jobs through the entry points against the stand-in library, for what
// a front end cannot reach: sources the option list never offers (flatbed
// alignments), the source a push scan switches to, and the reader's
// wall-clock bounds on a stalled library (shortened here).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "bugchk.h"
#include "option.h"
#include "paths.h"
#include "pelora1.h"
#include "scan.h"

namespace {

static constexpr const char kUnit[] = "scan";

const std::string kProfile = std::string(PELORA_ROOT) + "/tmp/test_scan_job.profile";
const std::string kTrace = std::string(PELORA_ROOT) + "/tmp/test_scan_job.trace";

void write_file(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd = "mkdir -p '" + dir + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ofstream(path) << text;
}

// Fields of the last StartScanning line of the trace.
std::map<std::string, std::string> last_start() {
  std::ifstream in(kTrace);
  std::string line, last;
  while (std::getline(in, line))
    if (line.rfind("StartScanning ", 0) == 0) last = line;
  std::map<std::string, std::string> f;
  std::istringstream words(last);
  std::string w;
  while (words >> w) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return f;
}

// Page images handed out with an image and not yet freed: the most at any
// one moment of the trace, and those left at its end.
struct HeldPages {
  int most;
  int left;
};
HeldPages held_pages() {
  std::ifstream in(kTrace);
  std::string line;
  std::set<std::string> held;
  size_t most = 0;
  while (std::getline(in, line)) {
    const size_t at = line.find(" pagenum=");
    if (at == std::string::npos) continue;
    const std::string page = line.substr(at + 9, line.find(' ', at + 9) - at - 9);
    if (line.rfind("ReadImageData ", 0) == 0 && line.find(" ptr=0x0 ") == std::string::npos) {
      held.insert(page);
      most = std::max(most, held.size());
    } else if (line.rfind("FreeImageData ", 0) == 0) {
      held.erase(page);
    }
  }
  return {int(most), int(held.size())};
}
int most_pages_held() { return held_pages().most; }
int pages_still_held() { return held_pages().left; }

int trace_errors() {
  std::ifstream in(kTrace);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.rfind("ERROR", 0) == 0;
  return n;
}

// Number of calls of one operation in the trace.
int trace_count(const std::string& op) {
  std::ifstream in(kTrace);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.rfind(op + " ", 0) == 0 || line == op;
  return n;
}

struct JobFixture : ::testing::Test {
  SANE_Handle handle = nullptr;
  My_Scanner* h = nullptr;

  static void SetUpTestSuite() {
    const char* dir = std::getenv("PELORA_SCANCORE_DIR");
    ASSERT_NE(dir, nullptr);
    // Loaded by its path first; the backend's dlopen by name finds it.
    ASSERT_NE(dlopen((std::string(dir) + "/libQxScanCoreApi.so.3").c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr);
    write_file(PATH_BACKEND_SETTINGS, "");
    write_file(std::string(PATH_BACKEND_MODEL_DIR) + "/scanjob.ini",
               "[Support Model]\n0x1400,405,1,\"NX-4000\",4,8,Office,ADF+Flatbed,Duplex+Network\n");
    write_file(PATH_BACKEND_NETDEV, "DEVICE=simscan , \"NX-4000\" , 0xf0a5:0x1400 , IP-ADDRESS=127.0.0.1 \n");
  }

  void open_with(const std::string& profile) {
    write_file(kProfile, profile);
    std::remove(kTrace.c_str());
    setenv("QXSIM_PROFILE", kProfile.c_str(), 1);
    setenv("QXSIM_TRACE", kTrace.c_str(), 1);
    ASSERT_EQ(sane_pelora1_init(nullptr, nullptr), SANE_STATUS_GOOD);
    ASSERT_EQ(sane_pelora1_open("", &handle), SANE_STATUS_GOOD);
    h = static_cast<My_Scanner*>(handle);
  }
  void TearDown() override {
    if (handle) sane_pelora1_close(handle);
    sane_pelora1_exit();
    scan_set_stall_bounds(0, 0, 0);
    scan_set_queue_limits(0, 0);
    EXPECT_EQ(trace_errors(), 0);
  }

  void set_word(int option, SANE_Word w) {
    ASSERT_EQ(sane_pelora1_control_option(handle, option, SANE_ACTION_SET_VALUE, &w, nullptr), SANE_STATUS_GOOD);
  }
  void set_string(int option, const char* text) {
    std::string buf(text);
    buf.resize(256, '\0');
    ASSERT_EQ(sane_pelora1_control_option(handle, option, SANE_ACTION_SET_VALUE, buf.data(), nullptr),
              SANE_STATUS_GOOD);
  }
  // A source the option list does not offer, stored as a front end never
  // could.
  void force_source(const char* label) {
    BUGCHK_FREE(h->val[optScanSrc].s);
    h->val[optScanSrc].s = BUGCHK_STRDUP(label);
  }
  void area(double tlx, double brx) {
    set_word(optTLX, SANE_FIX(tlx));
    set_word(optBRX, SANE_FIX(brx));
    set_word(optTLY, SANE_FIX(0));
    set_word(optBRY, SANE_FIX(50));
  }
  SANE_Status read_to_end(SANE_Int* total) {
    SANE_Byte buf[32768];
    *total = 0;
    for (;;) {
      SANE_Int len = 0;
      const SANE_Status st = sane_pelora1_read(handle, buf, sizeof buf, &len);
      if (st != SANE_STATUS_GOOD) return st;
      *total += len;
    }
  }
};

TEST_F(JobFixture, FlatbedAlignmentsShiftTheArea) {
  open_with("");
  struct Case {
    const char* source;
    double tlx;
    int offset;
  } cases[] = {{"FlatBed(center aligned)", 0, 5795},
               {"FlatBed(center aligned)", 10, 1000 + 5795},
               {"FlatBed(right aligned)", 0, 11590},
               {"FlatBed(left aligned)", 10, 1000},
               {"Automatic Document Feeder(right aligned)", 0, 11590},
               {"Automatic Document Feeder(right aligned,Duplex)", 0, 11590}};
  for (const Case& c : cases) {
    area(c.tlx, c.tlx + 100);
    force_source(c.source);
    ASSERT_EQ(sane_pelora1_start(handle), SANE_STATUS_GOOD) << c.source;
    sane_pelora1_cancel(handle);
    auto f = last_start();
    EXPECT_EQ(f["selectArea.offsetX"], std::to_string(c.offset)) << c.source;
    EXPECT_EQ(f["selectArea.width"], "10000") << c.source;
  }
}

// The margin corrections, printed on standard error when debug_margin is
// set (a debugging switch nothing in the system sets).
TEST_F(JobFixture, DebugMarginPrintsTheCorrections) {
  open_with("margins=300 0 200 0\n");
  set_string(optScanSrc, "FlatBed");
  area(0, 100);
  debug_margin = 1;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(sane_pelora1_start(handle), SANE_STATUS_GOOD);
  const std::string err = ::testing::internal::GetCapturedStderr();
  debug_margin = 0;
  sane_pelora1_cancel(handle);
  EXPECT_NE(err.find("offsetX    : 0 -> 0 (300)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("offsetY    : 0 -> 0 (200)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("width      : 10000 -> 9700 (0)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("height     : 5000 -> 4800 (0)\n\n"), std::string::npos) << err;
  auto f = last_start();
  EXPECT_EQ(f["selectArea.width"], "9700");
  EXPECT_EQ(f["selectArea.height"], "4800");
}

// A push scan whose parameters report duplex switches the source: to the
// centre-aligned duplex feeder when the device offers centre alignment, else
// to the left-aligned one (and then aligns left when paper is in).
TEST_F(JobFixture, PushScanDuplexSwitchesTheSource) {
  struct Case {
    const char* profile;
    int32_t source;
    int offset;
  } cases[] = {{"category=1\npushscan_valid=1\npushscan_duplex=1\n", 9, 5795},
               {"category=1\npushscan_valid=1\npushscan_duplex=1\nfeeder_alignment=0\n", 7, 0}};
  for (const Case& c : cases) {
    open_with(c.profile);
    area(0, 100);
    ASSERT_EQ(sane_pelora1_start(handle), SANE_STATUS_GOOD);
    EXPECT_EQ(h->devcap->curSource, c.source);
    sane_pelora1_cancel(handle);
    auto f = last_start();
    EXPECT_EQ(f["paperSource"], "0");
    EXPECT_EQ(f["duplextype"], "1");
    EXPECT_EQ(f["selectArea.offsetX"], std::to_string(c.offset));
    // the job start asks the device once whether paper lies in the feeder
    EXPECT_EQ(trace_count("IsAdfInserted"), 1);
    sane_pelora1_close(handle);
    handle = nullptr;
    sane_pelora1_exit();
  }
}

TEST_F(JobFixture, StalledLibraryEndsTheWaitForPageOne) {
  // sane_start waits for page 1 whatever the library says meanwhile; a
  // library that stops making progress fails it, and the failure stands at
  // every further start and read until sane_cancel.
  struct Case {
    const char* profile;
    SANE_Status start;
  } cases[] = {
      {"stall=1\n", SANE_STATUS_IO_ERROR},  // RECEIVING for ever
      {"stall=1\nstall_status=4\n", SANE_STATUS_IO_ERROR},
      {"stall=1\nstall_status=0\n", SANE_STATUS_IO_ERROR},
      // a person feeding paper for longer than the running bound: not cut off
      {"insertion_polls=12\n", SANE_STATUS_GOOD},
  };
  for (const Case& c : cases) {
    open_with(std::string("sheets=1\n") + c.profile);
    scan_set_stall_bounds(600, 6000, 300);
    if (std::string(c.profile).find("stall_status=4") != std::string::npos) scan_set_stall_bounds(600, 900, 300);
    set_string(optScanSrc, "Automatic Document Feeder(left aligned)");
    area(0, 50);
    EXPECT_EQ(sane_pelora1_start(handle), c.start) << c.profile;
    SANE_Int total = 0;
    EXPECT_EQ(read_to_end(&total), c.start == SANE_STATUS_GOOD ? SANE_STATUS_EOF : c.start) << c.profile;
    if (c.start != SANE_STATUS_GOOD) {
      EXPECT_EQ(sane_pelora1_start(handle), c.start) << c.profile;
    }
    sane_pelora1_cancel(handle);
    sane_pelora1_close(handle);
    handle = nullptr;
    sane_pelora1_exit();
  }
}

// Pages before the stall are delivered; the batch then fails at the
// sane_start of the page that did not come, whether the library said it
// was coming (RECEIVING) or not; it does not end as complete, and the
// failure stands until sane_cancel.
TEST_F(JobFixture, StallAfterAPageFailsTheBatch) {
  for (const char* status : {"0", "2"}) {
    open_with(std::string("sheets=3\nstall=2\nstall_status=") + status + "\n");
    scan_set_stall_bounds(600, 600, 300);
    set_string(optScanSrc, "Automatic Document Feeder(left aligned)");
    area(0, 50);
    ASSERT_EQ(sane_pelora1_start(handle), SANE_STATUS_GOOD);
    SANE_Int total = 0;
    EXPECT_EQ(read_to_end(&total), SANE_STATUS_EOF);
    EXPECT_GT(total, 0);
    EXPECT_EQ(sane_pelora1_start(handle), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(read_to_end(&total), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(sane_pelora1_start(handle), SANE_STATUS_IO_ERROR);
    sane_pelora1_cancel(handle);
    SANE_Parameters p{};
    sane_pelora1_get_parameters(handle, &p);  // ends the job
    EXPECT_EQ(h->pagelink, nullptr);
    sane_pelora1_close(handle);
    handle = nullptr;
    sane_pelora1_exit();
  }
}

// A page record that cannot be allocated: the first of a job (nth 1) or the
// one for the page after page k (nth k + 1). That page fails with NO_MEM
// and the job ends (pages before it are delivered, every page is handed
// back, the library's job ends); the next job works. sane_start says it,
// also when a slow page (page_ms) makes the library report the page
// RECEIVING first. The checked allocator counts every block, so a record
// lost or freed twice shows. With CancelDrain=1 the library's job is
// drained, not aborted: every page it still delivers goes back.
TEST_F(JobFixture, PageRecordsThatCannotBeAllocatedGiveNoMem) {
  for (const char* page_ms : {"0", "250"}) {
    for (int nth : {1, 2, 3, 4}) {
     for (int drain : {0, 1}) {
      SCOPED_TRACE(std::string("page_ms=") + page_ms + " nth=" + std::to_string(nth) +
                   " drain=" + std::to_string(drain));
      write_file(PATH_BACKEND_SETTINGS, drain ? "CancelDrain=1\n" : "");
      setenv("zkscan5_memchk", "1", 1);
      const int32_t blocks = nMallocCnt - nFreeCnt;
      open_with(std::string("sheets=3\npage_ms=") + page_ms + "\n");
      set_string(optScanSrc, "Automatic Document Feeder(left aligned)");
      area(0, 50);
      bugchk_fail_nth("scan", sizeof(PageRecord), nth);
      SANE_Int total = 0;
      for (int page = 1; page < nth - 1; ++page) {
        ASSERT_EQ(sane_pelora1_start(handle), SANE_STATUS_GOOD);
        EXPECT_EQ(read_to_end(&total), SANE_STATUS_EOF);
      }
      EXPECT_EQ(sane_pelora1_start(handle), SANE_STATUS_NO_MEM);
      EXPECT_EQ(h->pagelink, nullptr);
      EXPECT_EQ(h->reader_started, 0);
      // (the first record is the job start's: no job reaches the library)
      if (nth > 1) {
        EXPECT_EQ(trace_count("AbortScanning") == 0, drain == 1);
      }
      EXPECT_EQ(pages_still_held(), 0);
      bugchk_fail_nth(nullptr, 0, 0);
      // the next job works, with no sane_cancel between
      ASSERT_EQ(sane_pelora1_start(handle), SANE_STATUS_GOOD);
      EXPECT_EQ(read_to_end(&total), SANE_STATUS_EOF);
      sane_pelora1_cancel(handle);
      sane_pelora1_close(handle);
      handle = nullptr;
      sane_pelora1_exit();
      unsetenv("zkscan5_memchk");
      EXPECT_EQ(nMallocCnt - nFreeCnt, blocks);
      EXPECT_EQ(trace_errors(), 0);
      write_file(PATH_BACKEND_SETTINGS, "");
     }
    }
  }
}

// A cancel from another thread (as from a signal handler: atomics only)
// ends sane_start's wait on a stalled library, whether the library says the
// page is on its way (RECEIVING) or stands by; the job then ends on the
// caller's thread within the cancelled bound.
TEST_F(JobFixture, AsyncCancelEndsTheWaitOnAStalledLibrary) {
  for (const char* profile : {"stall=1\nstall_status=0\n", "stall=1\n"}) {
    SCOPED_TRACE(profile);
    open_with(profile);
    scan_set_stall_bounds(3600 * 1000, 3600 * 1000, 300);
    set_string(optScanSrc, "FlatBed");
    std::thread canceller([&] {
      // the job has started and sane_start waits for its page
      while (!scan_call_in_progress(h) || scan_job_owner() != h) std::this_thread::yield();
      sane_pelora1_cancel(handle);
    });
    EXPECT_EQ(sane_pelora1_start(handle), SANE_STATUS_CANCELLED);
    canceller.join();
    EXPECT_EQ(h->pagelink, nullptr);
    EXPECT_EQ(h->reader_started, 0);
    SANE_Byte buf[16];
    SANE_Int len = 5;
    EXPECT_EQ(sane_pelora1_read(handle, buf, sizeof buf, &len), SANE_STATUS_CANCELLED);
    EXPECT_EQ(len, 0);
    // and a new job starts on the same handle
    scan_set_stall_bounds(300, 300, 300);
    EXPECT_EQ(sane_pelora1_start(handle), SANE_STATUS_IO_ERROR);
    sane_pelora1_cancel(handle);
    sane_pelora1_close(handle);
    handle = nullptr;
    sane_pelora1_exit();
  }
}

// Two handles on two threads: thread B cancels X's job (as from a signal
// handler: only the request) and starts Y, which ends X's job on B's
// thread, while thread A starts X. The end of X's job on B excludes X's own
// entry points on A (ThreadSanitizer watches); every status is one a front
// end expects and nothing is left behind.
TEST_F(JobFixture, TwoHandlesCancelAndStartOnTwoThreads) {
  open_with("sheets=1\npage_ms=5\n");
  set_string(optScanSrc, "FlatBed");
  area(0, 20);
  SANE_Handle y = nullptr;
  ASSERT_EQ(sane_pelora1_open("", &y), SANE_STATUS_GOOD);
  const std::set<SANE_Status> expected = {SANE_STATUS_GOOD, SANE_STATUS_DEVICE_BUSY, SANE_STATUS_CANCELLED};
  const int runs = std::getenv("PELORA_TWO_HANDLE_RUNS") ? std::atoi(std::getenv("PELORA_TWO_HANDLE_RUNS")) : 200;
  for (int run = 0; run < runs; ++run) {
    ASSERT_EQ(sane_pelora1_start(handle), SANE_STATUS_GOOD) << run;  // X's job runs
    std::atomic<int> ready{0};
    SANE_Status a = SANE_STATUS_GOOD, b = SANE_STATUS_GOOD;
    std::thread other([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      sane_pelora1_cancel(handle);
      b = sane_pelora1_start(y);
      sane_pelora1_cancel(y);
      SANE_Parameters p{};
      sane_pelora1_get_parameters(y, &p);  // ends Y's job
    });
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    a = sane_pelora1_start(handle);
    other.join();
    EXPECT_TRUE(expected.count(a)) << run << " " << a;
    EXPECT_TRUE(expected.count(b)) << run << " " << b;
    sane_pelora1_cancel(handle);
    SANE_Parameters p{};
    sane_pelora1_get_parameters(handle, &p);  // ends X's job
    ASSERT_EQ(h->pagelink, nullptr) << run;
    ASSERT_EQ(scan_job_owner(), nullptr) << run;
  }
  sane_pelora1_close(y);
}

// A front end slower than the device: the reader holds at most the queue's
// limit of page images (by count or by bytes), but always the page being
// read (a page the front end has finished goes back at its end, before the
// front end waits for the next); every page arrives, and the time the
// reader holds back is not taken for a stalled library.
TEST_F(JobFixture, QueueLimitsBoundThePagesHeld) {
  struct Case {
    int32_t pages;
    double budget_in_pages;  // 0: the default budget
    int most_held;
  } cases[] = {{2, 0, 2}, {3, 0, 3}, {8, 3.5, 3}, {1, 0, 1}, {8, 0.5, 1}};
  for (const Case& c : cases) {
    const int sheets = 4;
    open_with("sheets=" + std::to_string(sheets) + "\n");
    scan_set_stall_bounds(100, 100, 100);
    set_string(optScanSrc, "Automatic Document Feeder(left aligned)");
    area(0, 50);
    SANE_Parameters p{};
    ASSERT_EQ(sane_pelora1_get_parameters(handle, &p), SANE_STATUS_GOOD);
    const int64_t page_bytes = int64_t(p.bytes_per_line) * p.lines;
    scan_set_queue_limits(c.pages, int64_t(c.budget_in_pages * double(page_bytes)));
    for (int n = 1; n <= sheets; ++n) {
      ASSERT_EQ(sane_pelora1_start(handle), SANE_STATUS_GOOD) << c.pages << " page " << n;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      SANE_Int total = 0;
      ASSERT_EQ(read_to_end(&total), SANE_STATUS_EOF) << c.pages << " page " << n;
    }
    sane_pelora1_cancel(handle);
    EXPECT_EQ(most_pages_held(), c.most_held) << c.pages << " pages, budget " << c.budget_in_pages;
    sane_pelora1_close(handle);
    handle = nullptr;
    sane_pelora1_exit();
  }
}

}  // namespace
