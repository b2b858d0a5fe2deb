// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The checked allocator.
//
// With checking off it is a thin layer over the C library. With checking on
// every block is counted and wrapped in begin and end marks that are checked
// when it is freed; at level 2 or more a table of live blocks names the place
// that allocated each, for the leak report of bugchk_end.
#include "bugchk.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ini.h"

// Serves allocation requests straight from the C library while memchk is 0, and otherwise through
// marked_block and checked_free, which keep a hidden header in front of the caller's data. The
// level has to be settled by bugchk_start before the first block is taken: a plain block has no
// header for checked_free to find, and a marked block's data address is not one that free accepts.
// With checking on, a failed allocation or a damaged mark ends the process; with checking off, the
// caller gets NULL. The counters run at any nonzero level, the table only from 2 up, and tbl_mutex
// guards both.
static constexpr const char kUnit[] = "bugchk";

int32_t memchk = 0;
int32_t nMallocCnt = 0;
int32_t nFreeCnt = 0;
int32_t malloc_tbl_count = 0;

namespace {

// Reaching this many records freezes the table: nothing more is added or removed, and bugchk_end
// leaves out the per-block list, which would no longer be complete.
constexpr int kTableSize = 512;
constexpr size_t kUnitMax = 30;

struct MallocRecord {
  void* address;
  char unit[kUnitMax + 1];
  int32_t line;
};

MallocRecord malloc_tbl[kTableSize];

// Counters and table are shared by the front end's thread and a scan job's
// page reader thread.
std::mutex tbl_mutex;

// Begin and end mark: "DRTS" and four zero bytes.
constexpr unsigned char kMark[8] = {'D', 'R', 'T', 'S', 0, 0, 0, 0};
// 16 rather than a tighter size keeps the caller's data on the 16-byte alignment that calloc gives
// on 64-bit platforms. For 24 data bytes the block is 48 long: begin mark at 0, size at 8, data at
// 16, end mark at 40.
constexpr size_t kHeader = 16;  // begin mark, size
constexpr size_t kOverhead = kHeader + sizeof kMark;

bool checking() { return memchk != 0; }
bool keeps_table() { return memchk >= 2; }

// Copies bytewise because the end mark follows the data directly and may sit at an unaligned
// address.
uint64_t read_word(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Level from the text of the environment switch: exactly "0", "1" or "2".
int32_t level_from_switch(const char* text) {
  if (text && text[0] >= '0' && text[0] <= '2' && text[1] == 0) return text[0] - '0';
  return 0;
}

// The test switch of bugchk_fail_nth.
std::atomic<int> fail_countdown{0};
std::atomic<size_t> fail_size{0};
std::atomic<const char*> fail_unit{nullptr};

// Only requests matching both size and unit count down. With nth 3, the first two matches take the
// countdown from 3 to 1 and succeed, the third finds 1 and fails, and the 0 left behind disarms
// the switch.
bool simulated_failure(size_t size, const char* unit) {
  if (fail_countdown.load() <= 0 || size != fail_size.load()) return false;
  const char* u = fail_unit.load();
  if (!u || !unit || std::strcmp(u, unit) != 0) return false;
  return fail_countdown.fetch_sub(1) == 1;
}

[[noreturn]] void fail_now() {
  std::fflush(stderr);
  std::abort();
}

// The caller holds tbl_mutex. The unit name is copied, cut to 30 characters, so a record does not
// depend on the caller's string.
void table_add(void* address, int line, const char* unit) {
  if (!keeps_table() || malloc_tbl_count >= kTableSize) return;
  MallocRecord& r = malloc_tbl[malloc_tbl_count++];
  r.address = address;
  std::snprintf(r.unit, sizeof r.unit, "%s", unit ? unit : "");
  r.line = line;
}

// Removes the record of address; true when there was one.
bool table_remove(void* address) {
  if (!keeps_table() || malloc_tbl_count >= kTableSize) return false;
  for (int i = 0; i < malloc_tbl_count; ++i) {
    if (malloc_tbl[i].address != address) continue;
    // Closes the gap and keeps allocation order: removing index 1 of 4 moves the 2 records behind
    // it. As the count is below kTableSize here, i + 1 stays inside the array.
    std::memmove(&malloc_tbl[i], &malloc_tbl[i + 1],
                 sizeof(MallocRecord) * static_cast<size_t>(malloc_tbl_count - i - 1));
    --malloc_tbl_count;
    std::memset(&malloc_tbl[malloc_tbl_count], 0, sizeof(MallocRecord));
    return true;
  }
  return false;
}

// A marked block of size data bytes, or NULL when it cannot be had.
void* marked_block(size_t size, int line, const char* unit) {
  {
    std::lock_guard<std::mutex> lock(tbl_mutex);
    ++nMallocCnt;
  }
  // Without this test the sum could wrap to a small block, and the end mark would be written far
  // outside it.
  if (size > SIZE_MAX - kOverhead) return nullptr;
  auto* block = static_cast<unsigned char*>(std::calloc(1, size + kOverhead));
  if (!block) return nullptr;
  const uint64_t size64 = size;
  std::memcpy(block, kMark, sizeof kMark);
  std::memcpy(block + sizeof kMark, &size64, sizeof size64);
  std::memcpy(block + kHeader + size, kMark, sizeof kMark);
  void* data = block + kHeader;
  {
    std::lock_guard<std::mutex> lock(tbl_mutex);
    table_add(data, line, unit);
  }
  writelog(kUnit, __LINE__, 0, "MALLOC ptr=%lx   @%s(%d)\n",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)), unit, line);
  return data;
}

// Never returns NULL, unlike marked_block, whose other caller, bugchk_strdup, prints its own
// message before aborting.
void* checked_malloc(size_t size, int line, const char* unit) {
  void* data = marked_block(size, line, unit);
  if (!data) {
    std::fprintf(stderr, "bugchk_malloc(size=%d), can't allocate@%s(%d)\n",
                 static_cast<int>(size), unit, line);
    fail_now();
  }
  return data;
}

void checked_free(void* address, int line, const char* unit) {
  {
    std::lock_guard<std::mutex> lock(tbl_mutex);
    ++nFreeCnt;
  }
  // Catches NULL and tiny addresses before the header in front of them is read. Freeing NULL is
  // therefore fatal with checking on, though harmless with it off.
  if (reinterpret_cast<uintptr_t>(address) < 100) {
    std::fprintf(stderr, "bugchk_free(ptr=%p)@%s(%d)\n", address, unit, line);
    fail_now();
  }
  auto* data = static_cast<unsigned char*>(address);
  unsigned char* block = data - kHeader;
  // The begin mark is checked first because the size stored behind it decides where the end mark
  // is looked for.
  if (std::memcmp(block, kMark, sizeof kMark) != 0) {
    std::fprintf(stderr, "bugchk_free(ptr=%p), invalid begin-mark=0x%lx@%s(%d)\n", address,
                 static_cast<unsigned long>(read_word(block)), unit, line);
    fail_now();
  }
  const uint64_t size = read_word(block + sizeof kMark);
  if (std::memcmp(data + size, kMark, sizeof kMark) != 0) {
    std::fprintf(stderr, "bugchk_free(ptr=%p), invalid end-mark=0x%lx,size=%d@%s(%d)\n",
                 address, static_cast<unsigned long>(read_word(data + size)),
                 static_cast<int>(size), unit, line);
    fail_now();
  }
  std::free(block);
  bool had_record;
  {
    std::lock_guard<std::mutex> lock(tbl_mutex);
    had_record = table_remove(address);
  }
  // Records exist only from level 2 up, so level 1 logs allocations but not frees.
  if (had_record)
    writelog(kUnit, __LINE__, 0, "FREE %lx @%s(%d) \n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)), unit, line);
}

}  // namespace

void bugchk_start() {
  memchk = get_inifile_int("MEMCHK", 0);
  // The environment is consulted only when the ini setting is absent or 0, so a nonzero MEMCHK
  // wins.
  if (memchk == 0) memchk = level_from_switch(std::getenv("zkscan5_memchk"));
  LOG_LINE(3, "bugchk_start MEMCHK=%d\n", memchk);
  if (keeps_table()) {
    std::lock_guard<std::mutex> lock(tbl_mutex);
    std::memset(malloc_tbl, 0, sizeof malloc_tbl);
    malloc_tbl_count = 0;
  }
}

void bugchk_fail_nth(const char* unit, size_t size, int nth) {
  // Disarmed first and armed last, so that another thread allocating meanwhile cannot match a
  // half-changed unit and size. The unit pointer is kept, not copied, and must outlive the switch.
  fail_countdown.store(0);
  fail_unit.store(unit);
  fail_size.store(size);
  fail_countdown.store(nth > 0 ? nth : 0);
}

void* bugchk_malloc(size_t size, int line, const char* unit) {
  if (simulated_failure(size, unit)) return nullptr;
  // calloc gives zeroed memory, as marked_block does, so callers see the same contents at any
  // level.
  if (!checking()) return std::calloc(1, size);
  return checked_malloc(size, line, unit);
}

void* bugchk_calloc(size_t count, size_t size, int line, const char* unit) {
  size_t bytes = 0;
  if (!__builtin_mul_overflow(count, size, &bytes) && simulated_failure(bytes, unit)) return nullptr;
  if (!checking()) return std::calloc(count, size);
  // The product must fit a signed 32-bit size; anything larger is a failed
  // allocation.
  size_t total = 0;
  // 65536 times 65536 does not overflow a 64-bit size_t but exceeds INT32_MAX, so it aborts here.
  // With checking off, such a request is left to calloc.
  if (__builtin_mul_overflow(count, size, &total) || total > INT32_MAX) {
    std::fprintf(stderr, "bugchk_malloc(size=%d), can't allocate@%s(%d)\n",
                 static_cast<int>(static_cast<int32_t>(count * size)), unit, line);
    fail_now();
  }
  return checked_malloc(total, line, unit);
}

char* bugchk_strdup(const char* text, int line, const char* unit) {
  if (!text) return nullptr;
  if (!checking()) return strdup(text);
  const size_t len = std::strlen(text);
  auto* copy = static_cast<char*>(marked_block(len + 1, line, unit));
  if (!copy) {
    std::fprintf(stderr, "bugchk_strdup(string=%s), can't allocate@%s(%d)\n", text, unit, line);
    fail_now();
  }
  std::memcpy(copy, text, len + 1);
  return copy;
}

void bugchk_free(void* address, int line, const char* unit) {
  if (!checking()) {
    std::free(address);
    return;
  }
  checked_free(address, line, unit);
}

void bugchk_end() {
  if (!checking()) return;
  std::lock_guard<std::mutex> lock(tbl_mutex);
  if (nMallocCnt != nFreeCnt) {
    std::fprintf(stderr, "!! Memory leak malloc=%d free=%d remain=%d\n", nMallocCnt, nFreeCnt,
                 malloc_tbl_count);
    std::fflush(stderr);
  }
  // Runs even when the counts agree. At level 1 the table is unused, so the summary above shows
  // remain as 0 whatever the difference.
  if (keeps_table() && malloc_tbl_count < kTableSize) {
    for (int i = 0; i < malloc_tbl_count; ++i)
      std::fprintf(stderr, "bugchk_malloc  memory leak@%s(%d) %lx\n", malloc_tbl[i].unit,
                   malloc_tbl[i].line,
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(malloc_tbl[i].address)));
    std::fflush(stderr);
  }
}
