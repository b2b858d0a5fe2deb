// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The checked allocator: level selection, block marks, aborts on damaged or
// foreign blocks, and the leak report. Cases whose counters must start from
// zero, and aborts, run in a child process (death tests, "threadsafe" style:
// the child starts the test program afresh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "bugchk.h"
#include "ini.h"
#include "spine_support.h"

using namespace spine_test;

namespace {

class Allocator : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    remove_file(PATH_BACKEND_SETTINGS);
    nLogFile = 0;
  }
  void TearDown() override {
    remove_file(PATH_BACKEND_SETTINGS);
    memchk = 0;
    nLogFile = 0;
  }
  // Starts the allocator at the level of the environment switch.
  static void start_with(const char* level) {
    ScopedEnv env("zkscan5_memchk", level);
    bugchk_start();
  }
};

static constexpr const char kUnit[] = "test";
// Matches a child's whole standard error against an ECMAScript pattern.
::testing::Matcher<const std::string&> WholeStderr(const std::string& pattern) {
  return ::testing::Truly([pattern](const std::string& text) {
    return std::regex_match(text, std::regex(pattern));
  });
}

// Blocks a child leaves live on purpose stay reachable from here, so that a
// leak checker of the test program itself does not report them. Volatile:
// nothing reads the array, and an optimised build would otherwise drop the
// stores (and the blocks would show up as leaks of the test program).
void* volatile kept[4];

constexpr unsigned char kMark[8] = {'D', 'R', 'T', 'S', 0, 0, 0, 0};

TEST_F(Allocator, LevelFromSettingsAndSwitch) {
  struct Case {
    const char* settings;
    const char* env;
    int32_t level;
  };
  const Case cases[] = {
      {nullptr, "1", 1}, {nullptr, "2", 2}, {nullptr, "0", 0}, {nullptr, "yes", 0},
      {nullptr, "3", 0}, {nullptr, nullptr, 0}, {"MEMCHK=1\n", "2", 1},
      {"MEMCHK=2\n", nullptr, 2}, {"MEMCHK=0\n", "1", 1}, {"MEMCHK=5\n", nullptr, 5},
  };
  for (const Case& c : cases) {
    remove_file(PATH_BACKEND_SETTINGS);
    if (c.settings) write_text(PATH_BACKEND_SETTINGS, c.settings);
    start_with(c.env);
    EXPECT_EQ(memchk, c.level) << (c.settings ? c.settings : "-") << " / " << (c.env ? c.env : "-");
  }
  memchk = 0;
}

TEST_F(Allocator, StartIsLogged) {
  nLogFile = 1;
  StderrCapture err;
  start_with("1");
  const std::string text = err.text();
  EXPECT_TRUE(std::regex_match(text, std::regex("   bugchk\\(\\d+\\):bugchk_start MEMCHK=1\n\n"))) << text;
}

TEST_F(Allocator, CheckedBlocksCarryMarks) {
  start_with("1");
  const int32_t mallocs = nMallocCnt, frees = nFreeCnt;
  auto* p = static_cast<unsigned char*>(BUGCHK_MALLOC(5));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p - 16, kMark, 8), 0);
  uint64_t size;
  std::memcpy(&size, p - 8, 8);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(p + 5, kMark, 8), 0);  // right after the data, unaligned
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p[i], 0);

  auto* q = static_cast<unsigned char*>(BUGCHK_CALLOC(3, 4));
  std::memcpy(&size, q - 8, 8);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(std::memcmp(q + 12, kMark, 8), 0);

  char* s = BUGCHK_STRDUP("scanner");
  EXPECT_STREQ(s, "scanner");
  std::memcpy(&size, s - 8, 8);
  EXPECT_EQ(size, 8u);

  BUGCHK_FREE(p);
  BUGCHK_FREE(q);
  BUGCHK_FREE(s);
  EXPECT_EQ(nMallocCnt - mallocs, 3);
  EXPECT_EQ(nFreeCnt - frees, 3);
  memchk = 0;
}

TEST_F(Allocator, UncheckedBlocksAreNotCounted) {
  start_with(nullptr);
  ASSERT_EQ(memchk, 0);
  const int32_t mallocs = nMallocCnt, frees = nFreeCnt;
  auto* p = static_cast<unsigned char*>(BUGCHK_MALLOC(32));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(p[i], 0);
  char* s = BUGCHK_STRDUP("x");
  BUGCHK_FREE(p);
  BUGCHK_FREE(s);
  BUGCHK_FREE(nullptr);  // the C library's free accepts it
  EXPECT_EQ(nMallocCnt, mallocs);
  EXPECT_EQ(nFreeCnt, frees);
  bugchk_end();  // silent with checking off
}

TEST_F(Allocator, DamagedOrForeignBlocksAbort) {
  const std::string hex = "0x[0-9a-f]+";
  EXPECT_DEATH(
      {
        start_with("1");
        auto* p = static_cast<char*>(BUGCHK_MALLOC(5));
        p[5] = 'X';  // one byte past the end
        bugchk_free(p, 77, "option");
      },
      "bugchk_free\\(ptr=" + hex + "\\), invalid end-mark=" + hex + ",size=5@option\\(77\\)");
  EXPECT_DEATH(
      {
        start_with("1");
        auto* p = static_cast<char*>(BUGCHK_MALLOC(16));
        p[-16] = 'x';
        bugchk_free(p, 12, "scan");
      },
      "bugchk_free\\(ptr=" + hex + "\\), invalid begin-mark=0x5354527[0-9a-f]@scan\\(12\\)");
  EXPECT_DEATH(
      {
        start_with("2");
        bugchk_free(nullptr, 3, "device");
      },
      "bugchk_free\\(ptr=\\(nil\\)\\)@device\\(3\\)");
  EXPECT_DEATH(
      {
        start_with("1");
        bugchk_free(reinterpret_cast<void*>(50), 4, "device");
      },
      "bugchk_free\\(ptr=0x32\\)@device\\(4\\)");
  // A product that does not fit a signed 32-bit size is a failed allocation.
  EXPECT_DEATH(
      {
        start_with("1");
        bugchk_calloc(size_t(1) << 20, size_t(1) << 12, 5, "option");
      },
      "bugchk_malloc\\(size=-?[0-9]+\\), can't allocate@option\\(5\\)");
}

TEST_F(Allocator, LeakReportCountsOnlyAtLevelOne) {
  EXPECT_EXIT(
      {
        start_with("1");
        kept[0] = bugchk_malloc(1, 1, "unitA");
        void* b = bugchk_malloc(2, 2, "unitB");
        kept[1] = bugchk_malloc(3, 3, "unitC");
        bugchk_free(b, 4, "unitB");
        bugchk_end();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^!! Memory leak malloc=3 free=1 remain=0\n$");
}

TEST_F(Allocator, LeakReportListsLiveBlocksAtLevelTwo) {
  EXPECT_EXIT(
      {
        start_with("2");
        void* a = bugchk_malloc(1, 11, "unitA");
        kept[0] = a;
        void* b = bugchk_malloc(2, 22, "unitB");
        void* c = bugchk_malloc(3, 33, "a_unit_name_of_forty_characters_long_xyz");
        kept[1] = c;
        bugchk_free(b, 44, "unitB");
        std::fprintf(stderr, "A=%lx C=%lx\n", (unsigned long)(uintptr_t)a, (unsigned long)(uintptr_t)c);
        bugchk_end();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      WholeStderr("A=([0-9a-f]+) C=([0-9a-f]+)\n"
      "!! Memory leak malloc=3 free=1 remain=2\n"
      "bugchk_malloc  memory leak@unitA\\(11\\) \\1\n"
      "bugchk_malloc  memory leak@a_unit_name_of_forty_character\\(33\\) \\2\n"));
}

// A full table takes no new record and gives none up; counting goes on and
// the report keeps only its count line.
TEST_F(Allocator, FullTableStopsListing) {
  EXPECT_EXIT(
      {
        start_with("2");
        static void* blocks[513];
        for (int i = 0; i < 513; ++i) blocks[i] = bugchk_malloc(4, i, "option");
        const int32_t full = malloc_tbl_count;
        bugchk_free(blocks[0], 600, "option");
        std::fprintf(stderr, "table %d %d\n", full, malloc_tbl_count);
        bugchk_end();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      WholeStderr("table 512 512\n!! Memory leak malloc=513 free=1 remain=512\n"));
}

TEST_F(Allocator, TableAllocationsAndFreesAreLogged) {
  EXPECT_EXIT(
      {
        start_with("2");
        nLogFile = 1;
        void* a = bugchk_malloc(8, 5, "scan");
        bugchk_free(a, 6, "scan");
        nLogFile = 0;
        bugchk_end();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      WholeStderr("bugchk\\([0-9]+\\):MALLOC ptr=([0-9a-f]+)   @scan\\(5\\)\n\n"
      "bugchk\\([0-9]+\\):FREE \\1 @scan\\(6\\) \n\n"));
}

}  // namespace

namespace {

// The page reader thread allocates and logs while the front end's thread
// does too: counts and table stay exact.
TEST_F(Allocator, TwoThreadsAllocateAndLog) {
  EXPECT_EXIT(
      {
        start_with("2");
        nLogFile = 3;  // into the log file
        auto work = [] {
          for (int i = 0; i < 200; ++i) {
            void* p = bugchk_malloc(16, i, "scan");
            writelog("scan", i, 0, "block %p", p);
            bugchk_free(p, i, "scan");
          }
        };
        std::thread other(work);
        work();
        other.join();
        nLogFile = 0;
        std::fprintf(stderr, "%d %d %d\n", nMallocCnt, nFreeCnt, malloc_tbl_count);
        bugchk_end();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), WholeStderr("400 400 0\n"));
}

}  // namespace
