// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The page list, the raster conversion and sane_start/sane_read over a page
// list filled by hand (no scan-core library, no reader thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ini.h"
#include "pelora1.h"
#include "scan.h"

namespace {

// Each test gets a zeroed scanner handle with a fresh page list. The test body plays the reader
// through add and all_end, then the front end through get_page_from_pagelink or my_sane_start and
// my_sane_read. Tests that loop over cases remove the old list before they initialize the next
// one.
struct ScanFixture : ::testing::Test {
  My_Scanner* h = nullptr;
  DevCap cap{};
  // Owns the bytes the blocks point to, so it may be cleared only once the list has been removed.
  // Adding an image can move the inner vectors, but their heap buffers stay put and earlier
  // pDataPtr values keep working.
  std::vector<std::vector<uint8_t>> images;

  void SetUp() override {
    h = new My_Scanner{};
    pthread_mutex_init(&h->pagelink_mutex, nullptr);
    h->devcap = &cap;
    h->job_mode = 5;
    initialize_pagelink(h);
  }
  void TearDown() override {
    // The list goes first, while its mutex and handle still exist. A test that already ended its
    // job arrives with a null list, for which this call just returns -1.
    remove_page_link(h);
    pthread_mutex_destroy(&h->pagelink_mutex);
    delete h;
  }

  // An image block over a buffer of `size` bytes (default: exactly what
  // the geometry needs), filled with byte i % 251.
  ScannedBmpData block(int32_t w, int32_t hgt, int32_t bpl, int64_t size = -1, uint8_t skip = 0) {
    if (size < 0) size = int64_t(bpl) * hgt;
    images.emplace_back(size_t(size));
    for (size_t i = 0; i < images.back().size(); ++i) images.back()[i] = uint8_t(i % 251);
    ScannedBmpData b{};
    b.pDataPtr = images.back().data();
    b.dataSize = int32_t(size);
    b.width = w;
    b.height = hgt;
    b.bytesPerLine = bpl;
    b.depth = 24;
    b.skip = skip;
    return b;
  }
  void add(int32_t n, const ScannedBmpData& b, int32_t status = 0) { add_page_to_pagelink(h, &b, n, status); }
  void add_empty(int32_t n, int32_t status) {
    ScannedBmpData b{};
    add_page_to_pagelink(h, &b, n, status);
  }
  // What the reader does at the library's end of job.
  void all_end(int32_t total) {
    // The total is stored before the last gate opens, so a caller released by the gate already
    // finds it. Tests pass -1 where the job stops without a page total.
    std::atomic_ref<int64_t>(h->total_pages).store(total);
    unlock_last_pagelink_mutex(h);
  }
  std::vector<int64_t> pagenums() {
    std::vector<int64_t> v;
    for (PageRecord* p = h->pagelink; p; p = p->next) v.push_back(p->pagenum);
    return v;
  }
};

TEST_F(ScanFixture, RequestForPageOneWaitsForTheReader) {
  std::atomic<bool> added{false};
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the page is added, so a request that returns because of this page must find the
    // flag true. The sleep gives the main thread time to reach the gate first.
    added = true;
    add(1, block(16, 2, 48));
  });
  int64_t skipped = 99;
  PageRecord* p = get_page_from_pagelink(h, 1, &skipped);
  reader.join();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(added.load());
  EXPECT_EQ(p->pagenum, 1);
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(p->num_of_pixel, 32);
}

TEST_F(ScanFixture, SkippedPageIsPassedOver) {
  add(1, block(16, 2, 48));
  add(2, block(16, 2, 48, -1, 1));
  add(3, block(16, 2, 48));
  int64_t skipped = 0;
  PageRecord* p = get_page_from_pagelink(h, 2, &skipped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pagenum, 3);
  EXPECT_EQ(skipped, 1);
}

// A failed read is the failure of its page whatever its result code: a
// code without a device condition's pattern is not passed over.
TEST_F(ScanFixture, EveryFailedReadIsAnErrorRecord) {
  for (int32_t status : {0x10000090, 0x00000090, 0x01000000, 0x00000001}) {
    remove_page_link(h);
    initialize_pagelink(h);
    add_empty(1, status);
    all_end(-1);
    int64_t skipped = 0;
    PageRecord* p = get_page_from_pagelink(h, 1, &skipped);
    EXPECT_NE(p, nullptr) << std::hex << status;
    EXPECT_EQ(skipped, 0) << std::hex << status;
  }
}

TEST_F(ScanFixture, PageAfterTheReaderStoppedIsNone) {
  for (int n = 1; n <= 4; ++n) add(n, block(16, 1, 48));
  // Opens the gate of the empty fifth record without storing a total. The request for page 5
  // passes the gate, finds no page there and returns null with skipped at -1.
  unlock_last_pagelink_mutex(h);
  int64_t skipped = 0;
  EXPECT_EQ(get_page_from_pagelink(h, 5, &skipped), nullptr);
  EXPECT_EQ(skipped, -1);
}

TEST_F(ScanFixture, RemovalUnlinksOnlyThatPage) {
  for (int n = 1; n <= 3; ++n) add(n, block(16, 1, 48));
  EXPECT_EQ(remove_page_from_pagelink(h, 2), 0);
  // Record 4 is the empty one placed behind page 3, and it stays through each removal. Removing an
  // absent number such as 7 still returns 0, and removing page 1 moves the head of the list to
  // page 3.
  EXPECT_EQ(pagenums(), (std::vector<int64_t>{1, 3, 4}));
  EXPECT_EQ(remove_page_from_pagelink(h, 7), 0);
  EXPECT_EQ(pagenums(), (std::vector<int64_t>{1, 3, 4}));
  EXPECT_EQ(remove_page_from_pagelink(h, 1), 0);
  EXPECT_EQ(pagenums(), (std::vector<int64_t>{3, 4}));
}

TEST_F(ScanFixture, OperationsWithoutAListChangeNothing) {
  remove_page_link(h);
  EXPECT_EQ(h->pagelink, nullptr);
  EXPECT_EQ(add_page_to_pagelink(h, nullptr, 1, 0), -1);
  EXPECT_EQ(unlock_last_pagelink_mutex(h), -1);
  EXPECT_EQ(remove_page_from_pagelink(h, 1), -1);
  EXPECT_EQ(remove_page_link(h), -1);
  EXPECT_EQ(debug_print_all_pagelink(h), -1);
  int64_t skipped = 5;
  EXPECT_EQ(get_page_from_pagelink(h, 1, &skipped), nullptr);
  EXPECT_EQ(skipped, 0);
  initialize_pagelink(h);
}

// Every page the library handed over is given back once, with and without
// the library's end of job.
TEST_F(ScanFixture, ListRemovalGivesEveryPageBack) {
  for (int32_t total : {3, -1}) {
    remove_page_link(h);
    initialize_pagelink(h);
    for (int n = 1; n <= 3; ++n) add(n, block(16, 1, 48));
    all_end(total);
    // Logging is on only around the removal, so the captured text holds its messages and none from
    // filling the list.
    nLogFile = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(remove_page_link(h), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    nLogFile = 0;
    EXPECT_EQ(h->pagelink, nullptr);
    // Runs one past the last page: the empty record 4 never held a library page, so no removal
    // line may appear for it. The newline ending the search text keeps page 1 from matching a
    // number such as 10.
    for (int n = 1; n <= 4; ++n) {
      const std::string line = "remove_page_from_pagelink:REMOVE page = " + std::to_string(n) + "\n";
      size_t count = 0;
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
      EXPECT_EQ(count, n <= 3 ? 1u : 0u) << "total " << total << " page " << n;
    }
    initialize_pagelink(h);
  }
}

TEST_F(ScanFixture, CancelEndsAGateWait) {
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Called from a second thread while the main thread is expected to sit at the gate of page 1,
    // which no reader will open. Without a wake-up from the cancel the test would hang.
    scan_cancel_async(h);
  });
  int64_t skipped = 0;
  EXPECT_EQ(get_page_from_pagelink(h, 1, &skipped), nullptr);
  canceller.join();
  EXPECT_EQ(skipped, -1);
  // The interrupted start reports the cancel, not a failure.
  EXPECT_EQ(my_sane_start(h), SANE_STATUS_CANCELLED);
  h->cancelled = 0;
  h->cancel_deferred = 0;
}

// ---- raster conversion and sane_read ----

TEST_F(ScanFixture, ColourPageLinesThenEndOfPageThenEndOfJob) {
  const int w = 2480, lines = 3;
  add(1, block(w, lines, 3 * w));
  all_end(1);
  ASSERT_EQ(my_sane_start(h), SANE_STATUS_GOOD);
  std::vector<SANE_Byte> buf(3 * w);
  SANE_Int len = -1;
  for (int k = 0; k < lines; ++k) {
    // Room for less than the line: as much of it as fits, then the rest.
    EXPECT_EQ(get_rawdata_from_qx_bmp(h, h->current, buf.data(), 3 * w - 1, &len), GRFQX_CONTINUE);
    EXPECT_EQ(len, 3 * w - 1);
    EXPECT_EQ(std::memcmp(buf.data(), images[0].data() + 3 * w * k, 3 * w - 1), 0);
    EXPECT_EQ(get_rawdata_from_qx_bmp(h, h->current, buf.data(), 3 * w, &len), k + 1 < lines ? 1 : 0);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(buf[0], images[0][size_t(3 * w * k + 3 * w - 1)]);
  }
  // Whole lines when the room holds them.
  EXPECT_EQ(h->current->line_offset, 0);
  PageRecord* page = h->current;
  EXPECT_EQ(get_rawdata_from_qx_bmp(h, page, buf.data(), 3 * w, &len), GRFQX_END_OF_PAGE);
  EXPECT_EQ(len, 0);
  // the end of the page settles nothing: that is the next sane_start's
  EXPECT_EQ(h->end_of_job, 0u);
  EXPECT_EQ(get_rawdata_from_qx_bmp(h, page, buf.data(), 3 * w, &len), GRFQX_END_OF_PAGE);
  // a read after the last page's end says EOF; the next sane_start ends
  // the feeder job
  EXPECT_EQ(my_sane_read(h, buf.data(), 3 * w, &len), SANE_STATUS_EOF);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(my_sane_start(h), SANE_STATUS_NO_DOCS);
  EXPECT_EQ(h->pagelink, nullptr);
}

TEST_F(ScanFixture, OneBitLinesAreInvertedAndCutToTheAnnouncedLength) {
  struct Case {
    int32_t width, bpl;
  } cases[] = {{2480, 310}, {2481, 311}, {2480, 320}};
  for (const Case& c : cases) {
    remove_page_link(h);
    images.clear();
    initialize_pagelink(h);
    h->current = nullptr;  // the last case's finished page went with its list
    h->page_finished = 0;
    h->job_mode = 0;
    add(1, block(c.width, 4, c.bpl));
    all_end(1);
    ASSERT_EQ(my_sane_start(h), SANE_STATUS_GOOD);
    const int out = (c.width + 7) / 8;
    std::vector<SANE_Byte> buf(32768);
    SANE_Int len = 0;
    std::vector<uint8_t> got;
    SANE_Status st;
    while ((st = my_sane_read(h, buf.data(), int(buf.size()), &len)) == SANE_STATUS_GOOD)
      got.insert(got.end(), buf.begin(), buf.begin() + len);
    EXPECT_EQ(st, SANE_STATUS_EOF);
    ASSERT_EQ(got.size(), size_t(out) * 4) << c.width << " " << c.bpl;
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < out; ++i)
        ASSERT_EQ(got[size_t(k) * out + i], uint8_t(~images[0][size_t(k) * c.bpl + i]));
  }
}

TEST_F(ScanFixture, ReadLoopStopsWhenTheRoomLeftIsTooSmall) {
  const int w = 2480;
  add(1, block(w, 10, 3 * w));
  all_end(1);
  ASSERT_EQ(my_sane_start(h), SANE_STATUS_GOOD);
  std::vector<SANE_Byte> buf(6 * w + 32);
  SANE_Int len = 0;
  EXPECT_EQ(my_sane_read(h, buf.data(), 6 * w + 32, &len), SANE_STATUS_GOOD);
  EXPECT_EQ(len, 3 * w);
  EXPECT_EQ(my_sane_read(h, buf.data(), 6 * w + 33, &len), SANE_STATUS_GOOD);
  EXPECT_EQ(len, 6 * w);
  // A buffer smaller than a line gets as much of line 3 as fits, the next
  // read the rest of it, and then whole lines again.
  EXPECT_EQ(my_sane_read(h, buf.data(), 32, &len), SANE_STATUS_GOOD);
  EXPECT_EQ(len, 32);
  EXPECT_EQ(std::memcmp(buf.data(), images[0].data() + 3 * 3 * w, 32), 0);
  EXPECT_EQ(my_sane_read(h, buf.data(), 6 * w, &len), SANE_STATUS_GOOD);
  EXPECT_EQ(len, 3 * w - 32);
  EXPECT_EQ(std::memcmp(buf.data(), images[0].data() + 3 * 3 * w + 32, 3 * w - 32), 0);
  EXPECT_EQ(my_sane_read(h, buf.data(), 3 * w, &len), SANE_STATUS_GOOD);
  EXPECT_EQ(std::memcmp(buf.data(), images[0].data() + 4 * 3 * w, 3 * w), 0);
  EXPECT_EQ(my_sane_read(h, buf.data(), 0, &len), SANE_STATUS_NO_MEM);
  EXPECT_EQ(len, 0);
}

TEST_F(ScanFixture, SmallBuffersReadEveryByteOfThePage) {
  // saned asks for what is left of its ring buffer, scanimage -T for single
  // bytes: the page arrives whole and in order whatever the sizes asked.
  for (int mode : {7, 3, 0}) {
    SCOPED_TRACE(mode);
    // The read sizes cycle from 1 to 7 against odd line lengths, so reads break off at changing
    // places. Mode 0 packs a line into (37 + 7) / 8 = 5 bytes but stores 7, and the two padding
    // bytes must drop out at each line end.
    const int w = 37, hgt = 5, bpl = mode == 7 ? 3 * w : (mode == 3 ? w : (w + 7) / 8 + 2);
    const int out = mode == 7 ? 3 * w : (mode == 3 ? w : (w + 7) / 8);
    h->job_mode = mode;
    add(1, block(w, hgt, bpl));
    all_end(1);
    ASSERT_EQ(my_sane_start(h), SANE_STATUS_GOOD);
    std::vector<uint8_t> got;
    std::vector<SANE_Byte> buf(64);
    SANE_Int len = 0;
    SANE_Status st;
    for (int i = 0; (st = my_sane_read(h, buf.data(), 1 + i % 7, &len)) == SANE_STATUS_GOOD; ++i)
      got.insert(got.end(), buf.begin(), buf.begin() + len);
    EXPECT_EQ(st, SANE_STATUS_EOF);
    ASSERT_EQ(got.size(), size_t(out) * hgt);
    for (int k = 0; k < hgt; ++k)
      for (int i = 0; i < out; ++i) {
        const uint8_t stored = images.back()[size_t(k) * bpl + i];
        ASSERT_EQ(got[size_t(k) * out + i], mode == 0 ? uint8_t(~stored) : stored) << k << " " << i;
      }
    remove_page_link(h);
    // The record it points to went with the list, so the pointer is cleared before the next mode
    // starts a page.
    h->current = nullptr;
    initialize_pagelink(h);
  }
}

TEST_F(ScanFixture, FeederJobEndsWithNoDocsAtTheNextStart) {
  const int w = 16;
  for (int n = 1; n <= 3; ++n) add(n, block(w, 2, w));
  all_end(3);
  h->job_mode = 3;
  std::vector<SANE_Byte> buf(4096);
  SANE_Int len = 0;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(my_sane_start(h), SANE_STATUS_GOOD) << n;
    EXPECT_EQ(h->current->pagenum, n);
    EXPECT_EQ(my_sane_read(h, buf.data(), 4096, &len), SANE_STATUS_GOOD);
    EXPECT_EQ(len, 2 * w);
    EXPECT_EQ(my_sane_read(h, buf.data(), 4096, &len), SANE_STATUS_EOF);
    // every page's end is reported again to a further read
    len = 7;
    EXPECT_EQ(my_sane_read(h, buf.data(), 4096, &len), SANE_STATUS_EOF) << n;
    EXPECT_EQ(len, 0);
  }
  EXPECT_EQ(my_sane_start(h), SANE_STATUS_NO_DOCS);
  EXPECT_EQ(h->pagelink, nullptr);
  EXPECT_EQ(h->current, nullptr);
}

TEST_F(ScanFixture, JobOfBlankPagesOnlyEndsWithNoDocs) {
  for (int n = 1; n <= 3; ++n) add(n, block(16, 2, 48, -1, 1));
  h->reader_end.store(SCAN_READER_ALLEND);
  all_end(3);
  EXPECT_EQ(my_sane_start(h), SANE_STATUS_NO_DOCS);
  EXPECT_EQ(h->pagelink, nullptr);
}

TEST_F(ScanFixture, DeviceConditionsReachStartAndRead) {
  struct Case {
    int32_t status;
    SANE_Status expect;
  } cases[] = {{0x10000090, SANE_STATUS_NO_DOCS},
               {0x10000091, SANE_STATUS_JAMMED},
               {0x100000a0, SANE_STATUS_COVER_OPEN},
               {0x10000001, SANE_STATUS_IO_ERROR},
               {0x01000000, SANE_STATUS_IO_ERROR},
               {0x00000091, SANE_STATUS_IO_ERROR}};
  for (const Case& c : cases) {
    remove_page_link(h);
    initialize_pagelink(h);
    add_empty(1, c.status);
    unlock_last_pagelink_mutex(h);
    EXPECT_EQ(my_sane_start(h), c.expect) << std::hex << c.status;
    SANE_Byte buf[64];
    SANE_Int len = 7;
    EXPECT_EQ(my_sane_read(h, buf, sizeof buf, &len), c.expect) << std::hex << c.status;
    EXPECT_EQ(len, 0);
    // the condition stands at every further start and read
    EXPECT_EQ(my_sane_start(h), c.expect) << std::hex << c.status;
    EXPECT_EQ(my_sane_read(h, buf, sizeof buf, &len), c.expect) << std::hex << c.status;
    // an invalid length is the front end's fault, whatever the page
    len = 7;
    EXPECT_EQ(my_sane_read(h, buf, -1, &len), SANE_STATUS_INVAL) << std::hex << c.status;
    EXPECT_EQ(len, 0);
  }
}

// A page whose dimensions describe more bytes than the library delivered is
// refused and never read.
TEST_F(ScanFixture, PageLargerThanItsDataIsRefused) {
  struct Case {
    int32_t mode, w, hgt, bpl;
    int64_t size;
    SANE_Status expect;
  } cases[] = {
      {5, 100, 10, 300, 3000, SANE_STATUS_GOOD},
      {5, 100, 10, 300, 2999, SANE_STATUS_IO_ERROR},
      {3, 100, 10, 100, 999, SANE_STATUS_IO_ERROR},
      {0, 100, 10, 13, 130, SANE_STATUS_GOOD},
      {0, 100, 10, 12, 120, SANE_STATUS_IO_ERROR},  // lines shorter than the announced 13 bytes
      {0, 100, 10, 16, 150, SANE_STATUS_IO_ERROR},
      {5, 0, 10, 0, 64, SANE_STATUS_IO_ERROR},
      {5, 100, -1, 300, 64, SANE_STATUS_IO_ERROR},
      {3, 70000, 70000, 70000, 4096, SANE_STATUS_IO_ERROR},
  };
  for (const Case& c : cases) {
    remove_page_link(h);
    images.clear();
    initialize_pagelink(h);
    h->job_mode = c.mode;
    ScannedBmpData b = block(c.w, 1, c.bpl, c.size);
    b.height = c.hgt;
    add(1, b);
    all_end(1);
    EXPECT_EQ(my_sane_start(h), c.expect) << c.mode << " " << c.w << "x" << c.hgt << " " << c.size;
    SANE_Byte buf[32768];
    SANE_Int len = 0;
    if (c.expect != SANE_STATUS_GOOD) {
      EXPECT_EQ(my_sane_read(h, buf, sizeof buf, &len), SANE_STATUS_IO_ERROR);
      EXPECT_EQ(len, 0);
    }
  }
}

TEST_F(ScanFixture, ReadAfterCancelAndWithoutPage) {
  SANE_Byte buf[64];
  SANE_Int len = 7;
  EXPECT_EQ(my_sane_read(h, buf, sizeof buf, &len), SANE_STATUS_INVAL);
  h->cancelled = 1;
  EXPECT_EQ(my_sane_read(h, buf, sizeof buf, &len), SANE_STATUS_CANCELLED);
  EXPECT_EQ(len, 0);
  len = 7;
  EXPECT_EQ(my_sane_read(h, buf, -1, &len), SANE_STATUS_INVAL);  // at every moment
  EXPECT_EQ(len, 0);
  h->cancelled = 0;
}

TEST_F(ScanFixture, NegativeMaxlenIsRefusedAndThePageStays) {
  add(1, block(16, 2, 48));
  all_end(1);
  ASSERT_EQ(my_sane_start(h), SANE_STATUS_GOOD);
  SANE_Byte buf[256];
  SANE_Int len = 7;
  EXPECT_EQ(my_sane_read(h, buf, -1, &len), SANE_STATUS_INVAL);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(h->current->done, 0);
  EXPECT_EQ(my_sane_read(h, buf, sizeof buf, &len), SANE_STATUS_GOOD);
  EXPECT_EQ(len, 96);
}

TEST(ScanBudget, ByResolution) {
  EXPECT_EQ(scan_time_budget_seconds(200), 10);
  // The step is at 300 itself: 299 still gets 10 seconds, while 300 gets 30, as does 600.
  EXPECT_EQ(scan_time_budget_seconds(299), 10);
  EXPECT_EQ(scan_time_budget_seconds(300), 30);
  EXPECT_EQ(scan_time_budget_seconds(600), 30);
  EXPECT_EQ(scan_time_budget_seconds(1200), 120);
}

}  // namespace
