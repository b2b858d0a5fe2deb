// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The scan engine: the page list shared with the page reader thread, the
// start of a scan job and its scan-parameter record, the conversion of page
// images into raster lines, sane_start/sane_read/sane_cancel, the reader
// thread and the end of a job.
#include "scan.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>

#include "bugchk.h"
#include "device.h"
#include "ini.h"
#include "option.h"
#include "pelora1.h"
#include "qxsdkwrapper.h"

static constexpr const char kUnit[] = "scan";

int debug_margin = 0;

namespace {

// The handle whose job is running; one job at a time in the process, as the
// scan-core library serves one selected device.
std::atomic<My_Scanner*> g_job_owner{nullptr};

constexpr int64_t kDefaultRunningStallMs = 120 * 1000;
constexpr int64_t kDefaultInsertionStallMs = 15 * 60 * 1000;
constexpr int64_t kDefaultCancelledStallMs = 5 * 1000;
// Seconds without a call of the front end after which the reader ends the
// device's job (settings key IdleTimeout; 0 never): a front end that went
// away (a saned whose client never connected its data socket) must not
// keep the scanner busy.
constexpr int32_t kDefaultIdleTimeoutS = 600;
std::atomic<int64_t> g_running_stall_ms{kDefaultRunningStallMs};
std::atomic<int64_t> g_insertion_stall_ms{kDefaultInsertionStallMs};
std::atomic<int64_t> g_cancelled_stall_ms{kDefaultCancelledStallMs};

// Interval at which a wait re-checks the cancel flag where nothing wakes it
// for a cancel (the reader's waits; a gate wait without a wake-up counter).
constexpr long kGateRecheckNs = 50L * 1000 * 1000;
// Longest single wait of the front end on its wake-up counter: a guard
// only, every event that ends the wait writes the counter.
constexpr int kWakeWaitMs = 10 * 1000;
// The reader's status poll: soon after a change (a page taken, RECEIVING
// begun), then backing off by doubling up to the longest interval while
// nothing changes; a poll is also made when the next page is due, by the
// time the job's previous page took.
constexpr int64_t kPollFirstMs = 5;
constexpr int64_t kPollLongestMs = 200;
// The first interval after the poll at which the next page was due: the
// estimate is a lower bound of the device's time, the page comes soon.
constexpr int64_t kPollAfterDueMs = 2;

// Processor time of the calling thread, in microseconds: the reader's own
// work, whatever the front end's other threads do.
int64_t thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The page queue's bound (see ScanQueueLimits).
constexpr int32_t kDefaultQueuePages = 2;
constexpr int64_t kDefaultQueueBytes = int64_t{512} << 20;
std::atomic<int32_t> g_queue_pages{kDefaultQueuePages};
std::atomic<int64_t> g_queue_bytes{kDefaultQueueBytes};

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Value truncated to 32 bits as a signed 32-bit computation would give it.
int32_t i32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

int64_t total_pages_of(My_Scanner* h) {
  return std::atomic_ref<int64_t>(h->total_pages).load();
}

bool cancel_requested(const My_Scanner* h) {
  return h->cancelled.load() != 0 || h->cancel_deferred.load() != 0;
}

// Tells the front end's thread, waiting for a page, to look again. Safe
// from a signal handler (one write to an eventfd).
void wake_front_end(const My_Scanner* h) {
  if (h->wake_fd < 0) return;
  const uint64_t one = 1;
  const int saved = errno;
  (void)!write(h->wake_fd, &one, sizeof one);
  errno = saved;
}

// Waits until the wake-up counter is written (or the guard's time), then
// resets it. Front end's thread only.
void wait_wake_up(const My_Scanner* h) {
  pollfd pfd{h->wake_fd, POLLIN, 0};
  if (poll(&pfd, 1, kWakeWaitMs) > 0) {
    uint64_t count = 0;
    (void)!read(h->wake_fd, &count, sizeof count);
  }
}

// ---- completion gates ----

void gate_init(PageGate* g) {
  pthread_mutex_init(&g->mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g->cond, &attr);
  pthread_condattr_destroy(&attr);
  g->open = 0;
}

void gate_destroy(PageGate* g) {
  pthread_cond_destroy(&g->cond);
  pthread_mutex_destroy(&g->mutex);
}

void gate_open(PageGate* g) {
  pthread_mutex_lock(&g->mutex);
  g->open = 1;
  pthread_cond_broadcast(&g->cond);
  pthread_mutex_unlock(&g->mutex);
}

// The moment ns nanoseconds from now on CLOCK_MONOTONIC.
timespec deadline_after_ns(int64_t ns) {
  if (ns < 0) ns = 0;
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += time_t(ns / 1000000000L);
  until.tv_nsec += long(ns % 1000000000L);
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  return until;
}

// The moment kGateRecheckNs from now.
timespec recheck_deadline() { return deadline_after_ns(kGateRecheckNs); }

// Wakes a reader that holds back, to look at the page list again.
void wake_reader(My_Scanner* h) {
  pthread_mutex_lock(&h->pagelink_mutex);
  pthread_cond_broadcast(&h->queue_cond);
  pthread_mutex_unlock(&h->pagelink_mutex);
}

bool gate_is_open(PageGate* g) {
  pthread_mutex_lock(&g->mutex);
  const bool open = g->open != 0;
  pthread_mutex_unlock(&g->mutex);
  return open;
}

// Waits until the gate is open (1) or the job is being cancelled (0). A
// wait on a gate that is still closed is a wait for a page the reader has
// yet to take: it is counted in the gate, and the reader is told. The
// wait is on the handle's wake-up counter, which the gate's opening and a
// cancel write; the gate and the flag are looked at after each wake-up, so
// none is lost between the look and the wait.
int gate_wait(My_Scanner* h, PageGate* g) {
  if (gate_is_open(g)) return 1;
  std::atomic_ref<int>(g->waiters).fetch_add(1);
  wake_reader(h);
  if (h->wake_fd >= 0) {
    while (!gate_is_open(g) && !cancel_requested(h)) wait_wake_up(h);
  } else {
    pthread_mutex_lock(&g->mutex);
    while (!g->open && !cancel_requested(h)) {
      const timespec until = recheck_deadline();
      pthread_cond_timedwait(&g->cond, &g->mutex, &until);
    }
    pthread_mutex_unlock(&g->mutex);
  }
  std::atomic_ref<int>(g->waiters).fetch_sub(1);
  return gate_is_open(g) ? 1 : 0;
}

PageRecord* new_record(int64_t pagenum) {
  auto* r = static_cast<PageRecord*>(BUGCHK_CALLOC(1, sizeof(PageRecord)));
  if (!r) return nullptr;
  r->pagenum = pagenum;
  gate_init(&r->gate);
  return r;
}

void free_record(PageRecord* r) {
  gate_destroy(&r->gate);
  BUGCHK_FREE(r);
}

// Whether the record holds a page image of the library, to be handed back.
bool holds_image(const PageRecord* r) {
  return r->filled && r->ScannedBmpData.pDataPtr != nullptr &&
         std::atomic_ref<int>(const_cast<int&>(r->released)).load() == 0;
}

// Hands a page's image back to the library while its record stays. The
// image is claimed under the list lock (the reader may hand back a finished
// page's image at the same time); the record's image fields change under
// the list lock too: the reader counts the images the list holds.
void give_back_image(My_Scanner* h, PageRecord* p) {
  pthread_mutex_lock(&h->pagelink_mutex);
  const bool mine = holds_image(p);
  if (mine) std::atomic_ref<int>(p->released).store(1);
  pthread_mutex_unlock(&h->pagelink_mutex);
  if (!mine) return;
  LOG_LINE(3, "qxsdkwrapper_FreeImageData\n");
  qxsdkwrapper_FreeImageData(int32_t(p->pagenum));
  pthread_mutex_lock(&h->pagelink_mutex);
  p->ScannedBmpData.pDataPtr = nullptr;
  pthread_mutex_unlock(&h->pagelink_mutex);
}

// Stops the device for a cancelled job, once: a cancel is meant to stop the
// scanner, not to feed the rest of the stack through it. Not with the
// settings key CancelDrain=1 (a library that misbehaves on an abort): the
// job is drained then. Called by the reader as soon as it sees the cancel,
// so that no sheet more is fed while the front end is idle.
void abort_cancelled_job(My_Scanner* h) {
  if (h->job_cancel_drain || h->abort_sent.exchange(1) != 0) return;
  LOG_LINE(3, "qxsdkwrapper_AbortScanning\n");
  const uint32_t rc = qxsdkwrapper_AbortScanning();
  if (rc != 0) LOG_LINE(3, "AbortScanning ERR %x: the job is drained\n", rc);
}

// A cancelled job's reader hands back the images of the pages queued after
// the one the front end delivers (which may be copying a line right now),
// so that they do not stay with the library until the front end's next
// call, once that page has gone back (the order of the list is kept). The front end claims a page in `delivering` before it looks at the
// cancel flag; the reader has seen the flag before it reads `delivering`.
void give_back_queued_images(My_Scanner* h) {
  pthread_mutex_lock(&h->pagelink_mutex);
  const int64_t delivering = h->delivering.load();
  for (PageRecord* p = h->pagelink; p; p = p->next) {
    if (!holds_image(p)) continue;
    // the images go back in the order of the list: not past the page the
    // front end is still reading (it goes back at the front end's cancel,
    // the queued ones after it)
    if (p->pagenum <= delivering && !p->finished) break;
    if (p->finished) {
      LOG_LINE(3, "qxsdkwrapper_FreeImageData (page %lld finished)\n", (long long)p->pagenum);
    } else {
      LOG_LINE(3, "qxsdkwrapper_FreeImageData (queued page %lld, after sane_cancel)\n", (long long)p->pagenum);
    }
    qxsdkwrapper_FreeImageData(int32_t(p->pagenum));
    std::atomic_ref<int>(p->released).store(1);
  }
  pthread_mutex_unlock(&h->pagelink_mutex);
}

// Frees a record that is out of the list, handing its page image back to
// the library first.
void give_back(My_Scanner* h, PageRecord* p) {
  if (p->filled) LOG_LINE(3, "remove_page_from_pagelink:REMOVE page = %lld\n", (long long)p->pagenum);
  give_back_image(h, p);
  free_record(p);
}

// A record of a read that failed, whatever the library's result code.
bool is_error_record(const PageRecord* p) { return p->filled && p->status != 0; }

// Whether the reader, still running, hands back the finished page's image
// (it does so in the order of the list, woken by the page's end): the
// record then stays until it has. List lock held.
bool reader_hands_back(const My_Scanner* h, const PageRecord* p) {
  return h->reader_started && p->finished && holds_image(p) && !cancel_requested(h);
}

// Removes page n; the last record is removed only when allow_last is set
// (after the reader has ended), because the reader may still open its gate.
int remove_page(My_Scanner* h, int64_t n, bool allow_last) {
  pthread_mutex_lock(&h->pagelink_mutex);
  if (!h->pagelink) {
    pthread_mutex_unlock(&h->pagelink_mutex);
    return -1;
  }
  // records left for the reader to hand back their images go once it has
  while (h->pagelink->pagenum < n && h->pagelink->next && !holds_image(h->pagelink)) {
    PageRecord* gone = h->pagelink;
    h->pagelink = gone->next;
    free_record(gone);
  }
  PageRecord* prev = nullptr;
  PageRecord* p = h->pagelink;
  while (p && p->pagenum < n) {
    prev = p;
    p = p->next;
  }
  if (!p || p->pagenum != n || (!p->next && !allow_last) || reader_hands_back(h, p)) {
    pthread_mutex_unlock(&h->pagelink_mutex);
    return 0;
  }
  pthread_mutex_unlock(&h->pagelink_mutex);
  // The image goes back while the record is still in the list, so that the
  // reader never counts fewer images than the library has handed out. Only
  // this thread removes records (the reader appends at the end): `prev`
  // and `p` stay where they are.
  if (p->filled) LOG_LINE(3, "remove_page_from_pagelink:REMOVE page = %lld\n", (long long)p->pagenum);
  give_back_image(h, p);
  pthread_mutex_lock(&h->pagelink_mutex);
  if (prev) {
    prev->next = p->next;
  } else {
    h->pagelink = p->next;
  }
  pthread_mutex_unlock(&h->pagelink_mutex);
  free_record(p);
  // Once the library has the image back, a reader that holds back may take
  // the next one.
  wake_reader(h);
  return 0;
}

}  // namespace

// ======================= page list =======================

int initialize_pagelink(My_Scanner* h) {
  pthread_mutex_lock(&h->pagelink_mutex);
  h->end_of_job = 0;
  h->job_condition = SANE_STATUS_GOOD;
  h->pagelink = new_record(1);
  h->last_page_received = 1;
  h->current_page = 1;
  std::atomic_ref<int64_t>(h->total_pages).store(-1);
  pthread_mutex_unlock(&h->pagelink_mutex);
  return h->pagelink ? 0 : -1;
}

int add_page_to_pagelink(My_Scanner* h, const ScannedBmpData* block, int64_t pagenum, int32_t status) {
  pthread_mutex_lock(&h->pagelink_mutex);
  if (!h->pagelink) {
    pthread_mutex_unlock(&h->pagelink_mutex);
    return -1;
  }
  // The record for the page after this one first: without it the list
  // could not go on, and the page is not taken.
  PageRecord* tail = new_record(pagenum + 1);
  if (!tail) {
    pthread_mutex_unlock(&h->pagelink_mutex);
    return -2;
  }
  PageRecord* p = h->pagelink;
  while (p->next) p = p->next;
  LOG_LINE(3, "add_page_to_pagelink page = %lx pagenum = %lld status = %d\n", (unsigned long)(uintptr_t)p,
           (long long)pagenum, status);
  p->status = status;
  p->ScannedBmpData = *block;
  p->done = 0;
  p->line = 0;
  p->num_of_pixel = i32(int64_t(block->height) * int64_t(block->width));
  p->width = block->width;
  p->height = block->height;
  p->depth = block->depth;
  p->pagenum = pagenum;
  p->filled = 1;
  gate_open(&p->gate);
  p->next = tail;
  pthread_mutex_unlock(&h->pagelink_mutex);
  wake_front_end(h);
  return 0;
}

PageRecord* get_page_from_pagelink(My_Scanner* h, int64_t n, int64_t* skipped) {
  if (skipped) *skipped = 0;
  pthread_mutex_lock(&h->pagelink_mutex);
  PageRecord* p = h->pagelink;
  while (p && p->pagenum < n && p->next) p = p->next;
  pthread_mutex_unlock(&h->pagelink_mutex);
  if (!p) return nullptr;
  for (;;) {
    LOG_LINE(3, "get_page_from_pagelink:lock page = %lld\n", (long long)n);
    const int open = gate_wait(h, &p->gate);
    LOG_LINE(3, "get_page_from_pagelink:unlock\n");
    if (!open) {
      // Cancelled while waiting: no page.
      if (skipped) *skipped = -1;
      return nullptr;
    }
    if (is_error_record(p)) return p;
    if (p->ScannedBmpData.skip != 1 && p->ScannedBmpData.pDataPtr != nullptr) {
      if (skipped) *skipped = p->pagenum - n;
      return p;
    }
    pthread_mutex_lock(&h->pagelink_mutex);
    PageRecord* next = p->next;
    if (!next) {
      if (skipped) *skipped = -1;
      LOG_LINE(3, "get_page_from_pagelink ERROR\n");
      pthread_mutex_unlock(&h->pagelink_mutex);
      return nullptr;
    }
    pthread_mutex_unlock(&h->pagelink_mutex);
    // A page passed over is never delivered: its image goes back to the
    // library now, so that pages to skip do not pile up in the list.
    remove_page(h, p->pagenum, false);
    p = next;
  }
}

int unlock_last_pagelink_mutex(My_Scanner* h) {
  pthread_mutex_lock(&h->pagelink_mutex);
  if (!h->pagelink) {
    pthread_mutex_unlock(&h->pagelink_mutex);
    return -1;
  }
  PageRecord* p = h->pagelink;
  while (p->next) p = p->next;
  LOG_LINE(3, "unlock_last_pagelink_mutex unlock page%llx mutex\n", (unsigned long long)p->pagenum);
  gate_open(&p->gate);
  pthread_mutex_unlock(&h->pagelink_mutex);
  wake_front_end(h);
  return 0;
}

int remove_page_from_pagelink(My_Scanner* h, int64_t n) { return remove_page(h, n, false); }

int64_t expected_pagenum(My_Scanner* h) {
  pthread_mutex_lock(&h->pagelink_mutex);
  int64_t n = 1;
  if (PageRecord* p = h->pagelink) {
    while (p->next) p = p->next;
    n = p->pagenum;
  }
  pthread_mutex_unlock(&h->pagelink_mutex);
  return n;
}

int remove_page_link(My_Scanner* h) {
  LOG_LINE(3, "remove_page_link \n");
  if (!h->pagelink) return -1;
  debug_print_all_pagelink(h);
  // Every record the list holds, whatever the library's page numbers: each
  // page the library handed over with an image is given back once.
  pthread_mutex_lock(&h->pagelink_mutex);
  PageRecord* p = h->pagelink;
  h->pagelink = nullptr;
  pthread_mutex_unlock(&h->pagelink_mutex);
  while (p) {
    PageRecord* next = p->next;
    give_back(h, p);
    p = next;
  }
  return 0;
}

int debug_print_all_pagelink(My_Scanner* h) {
  pthread_mutex_lock(&h->pagelink_mutex);
  if (!h->pagelink) {
    pthread_mutex_unlock(&h->pagelink_mutex);
    return -1;
  }
  LOG_LINE(3, "============print pagelink ==============\n");
  for (PageRecord* p = h->pagelink; p; p = p->next) {
    LOG_LINE(3, "page = %lx\n", (unsigned long)(uintptr_t)p);
    LOG_LINE(3, "page->pagenum = %lld\n", (long long)p->pagenum);
    LOG_LINE(3, "page->status = %x\n", unsigned(p->status));
    LOG_LINE(3, "page->next = %lx\n", (unsigned long)(uintptr_t)p->next);
    LOG_LINE(3, "page->ScannedBmpData.pDataPtr = %lx\n", (unsigned long)(uintptr_t)p->ScannedBmpData.pDataPtr);
    LOG_LINE(3, "page->ScannedBmpData.dataSize = %d\n", p->ScannedBmpData.dataSize);
    LOG_LINE(3, "page->done = %d\n", p->done);
    LOG_LINE(3, "page->num_of_pixel = %d\n", p->num_of_pixel);
    LOG_LINE(3, "================================\n");
  }
  pthread_mutex_unlock(&h->pagelink_mutex);
  return 0;
}

// ======================= job start =======================

namespace {

// Path of the running program; empty when it cannot be read or does not fit.
void read_caller_path(char (&out)[256]) {
  out[0] = 0;
  char buf[256];
  const ssize_t n = readlink("/proc/self/exe", buf, 255);
  if (n < 0 || n > 253) return;
  buf[n] = 0;
  std::memcpy(out, buf, size_t(n) + 1);
}

// Paper size and area of the record; (w, hgt) is the paper the area lies on.
// adf_inserted: whether a push scan finds paper in the feeder.
void fill_paper_area(My_Scanner* h, ScanParam* sp, int push_scan, bool adf_inserted) {
  DevCap* dc = h->devcap;
  ScanAreaInfo& ai = sp->scanAreaInfo;
  const int32_t tlx = i32(h->area_mm[0]), tly = i32(h->area_mm[1]);
  const int32_t brx = i32(h->area_mm[2]), bry = i32(h->area_mm[3]);
  int32_t w = 0, hgt = 0;

  if (get_current_sizeDetect_setting(h)) {
    ai.papertype = 0;
    ai.areaSelected = 0;
    ai.customPaperSize.size.x = dc->sizeFlatbed.width;
    ai.customPaperSize.size.y = dc->sizeFlatbed.height;
    w = dc->sizeFlatbed.width;
    hgt = dc->sizeFlatbed.height;
  } else {
    ai.papertype = 26;
    ai.areaSelected = 1;
    DocSize size = dc->sizeDuplex;
    if (sp->paperSource == 1) {
      size = dc->sizeFlatbed;
    } else if (sp->duplextype == 0) {
      size = dc->sizeAdf;
    }
    ai.customPaperSize.size.x = size.width;
    ai.customPaperSize.size.y = size.height;
    w = size.width;
    hgt = size.height;
    if (sp->paperSource != 1 && sp->duplextype != 0 && dc->curSource == 7) {
      ai.customPaperSize.size.x = i32(int64_t(brx) * 100);
      ai.customPaperSize.size.y = i32(int64_t(bry) * 100);
    }
  }

  ai.customPaperSize.unit = 1;
  ai.selectArea.offsetX = i32(int64_t(tlx) * 100);
  ai.selectArea.offsetY = i32(int64_t(tly) * 100);
  const int32_t area_w = i32((int64_t(brx) - tlx) * 100);
  ai.selectArea.width = area_w;
  ai.selectArea.height = i32((int64_t(bry) - tly) * 100);
  ai.selectArea.unit = 1;
  if (ai.papertype == 0) ai.areaSelected = 0;

  if (dc->curSource == 10 || dc->curSource == 11) {
    ai.customPaperSize.size.x = i32(int64_t(brx) * 100);
    ai.customPaperSize.size.y = i32(int64_t(bry) * 100);
    ai.customPaperSize.unit = 1;
    ai.areaSelected = 0;
  }

  int32_t align = get_selected_paper_align_type(h);
  if (push_scan && adf_inserted) {
    if (dc->source[6].enabled) {
      align = 0;
    } else if (dc->source[4].enabled) {
      align = 1;
    }
  }
  if (align == 0) {
    ai.selectArea.offsetX = i32(int64_t(ai.selectArea.offsetX) + (int64_t(w) - int64_t(area_w)) / 2);
  } else if (align == 2) {
    ai.selectArea.offsetX = i32(int64_t(ai.selectArea.offsetX) + int64_t(w) - int64_t(area_w));
  }

  ScanSelectArea& a = ai.selectArea;
  const ScanSelectArea before = a;
  const int64_t x0 = a.offsetX;
  const int64_t y0 = a.offsetY;
  const int64_t right = i32(int64_t(w) - (int64_t(a.offsetX) + a.width));
  const int64_t bottom = i32(int64_t(hgt) - (int64_t(a.offsetY) + a.height));
  if (x0 < dc->marginLeft) a.width = i32(a.width + (x0 - dc->marginLeft));
  if (y0 < dc->marginTop) a.height = i32(a.height + (y0 - dc->marginTop));
  if (right < dc->marginRight) a.width = i32(a.width + (right - dc->marginRight));
  if (bottom < dc->marginBottom) a.height = i32(a.height + (bottom - dc->marginBottom));

  if (debug_margin) {
    std::fprintf(stderr, "offsetX    : %d -> %d (%ld)\n", before.offsetX, a.offsetX, long(dc->marginLeft));
    std::fprintf(stderr, "offsetY    : %d -> %d (%ld)\n", before.offsetY, a.offsetY, long(dc->marginTop));
    std::fprintf(stderr, "width      : %d -> %d (%ld)\n", before.width, a.width, long(dc->marginRight));
    std::fprintf(stderr, "height     : %d -> %d (%ld)\n", before.height, a.height, long(dc->marginBottom));
    std::fprintf(stderr, "\n");
  }
}

// Applies the push-scan mode to the record: the device chooses the paper
// source, the duplex choice may come from its push-scan parameters.
void apply_push_scan(My_Scanner* h, ScanParam* sp) {
  DevCap* dc = h->devcap;
  sp->paperSource = 0;
  PushScanParameter rec{};
  if (qxsdkwrapper_GetPushScanParameter(1, &rec) == 0 && rec.valid != 0) {
    sp->duplextype = rec.duplextype;
    if (sp->duplextype != 0) {
      LOG_LINE(3, "qxsdkwrapper_StartScanning PushScan duplex\n");
      if (dc->source[6].enabled) {
        dc->curSource = 9;
      } else if (dc->source[4].enabled) {
        dc->curSource = 7;
      } else {
        dc->curSource = 9;
      }
    }
  }
}

// Whether the job has the one page of the flatbed: the selected source (as
// a push scan may have switched it), or for a push scan without paper in
// the feeder, where the device takes the flatbed.
int is_flatbed_job(My_Scanner* h, const ScanParam* sp, bool adf_inserted) {
  if (sp->paperSource == 0) return adf_inserted ? 0 : 1;
  return get_selected_papersource(h) == 1 ? 1 : 0;
}

// Releases what a job start built when the job cannot run, so that the next
// sane_start starts a new job; no reader thread exists at this point.
void undo_job_start(My_Scanner* h) {
  remove_page_link(h);
  h->pagelink = nullptr;
  h->current = nullptr;
  if (h->pScanParam) {
    BUGCHK_FREE(h->pScanParam);
    h->pScanParam = nullptr;
  }
  h->scanning = 0;
  My_Scanner* expected = h;
  g_job_owner.compare_exchange_strong(expected, nullptr);
}

// Starts the reader thread with every signal blocked in it, so that the
// front end's signals (Ctrl-C) reach the front end's thread.
int start_reader_thread(My_Scanner* h) {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const int rc = pthread_create(&h->reader_thread, nullptr, scan_all_page, h);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return rc;
}

}  // namespace

int scan_push_scan_decision(My_Scanner* h) {
  char caller[256];
  read_caller_path(caller);
  char skeyapp[256];
  if (!get_inifile_string("SKEYAPP", skeyapp, sizeof skeyapp, "")) skeyapp[0] = 0;
  skeyapp[sizeof skeyapp - 1] = 0;
  const int32_t dsenable = get_inifile_int("SKEYDSENABLE", 0);
  LOG_LINE(3, "callerapp = [%s]\nskeyapp = [%s]\ndsenable = %d\n", caller, skeyapp, dsenable);
  const DevCap* dc = h->devcap;
  if (!dc->hasAdf && !dc->hasDuplex) {
    LOG_LINE(3, "sourceAdfDuplex != TRUE [0]\n");
    return 0;
  }
  if (skeyapp[0] != 0 && std::strcmp(skeyapp, caller) != 0) {
    LOG_LINE(3, "skeyapp is specified but  not matched [0]\n");
    return 0;
  }
  if (dsenable == 1) {
    LOG_LINE(3, "skeyapp is matched or not specified  [1]\n");
    return 1;
  }
  if (dc->deviceCategory == 2) {
    LOG_LINE(3, "DeviceCategory == DOCUMENTSCANNER [0]\n");
    return 0;
  }
  LOG_LINE(3, "DeviceCategory != DOCUMENTSCANNER [1]\n");
  return 1;
}

SANE_Status scan_job_start(My_Scanner* h) {
  LOG_LINE(3, "scan_job_start \n");
  My_Scanner* expected = nullptr;
  if (!g_job_owner.compare_exchange_strong(expected, h) && expected != h) {
    LOG_LINE(3, "scan_job_start: another handle's job is running\n");
    ERROR_POINT();
    return SANE_STATUS_DEVICE_BUSY;
  }
  if (reselect_device_for_handle(h) != 0) {
    LOG_LINE(3, "scan_job_start: the device cannot be selected\n");
    ERROR_POINT();
    g_job_owner.store(nullptr);
    return SANE_STATUS_IO_ERROR;
  }
  SetupInternalParameters(h);
  DevCap* dc = h->devcap;
  h->job_mode = dc->curMode;

  const int push_scan = scan_push_scan_decision(h);

  h->cancelled.store(h->cancel_deferred.load() ? 1 : 0);
  h->scanning = 1;
  h->end_of_job = 0;
  h->current = nullptr;
  h->frame_known = 0;
  h->reader_started = 0;
  h->page_eof = 0;
  h->page_finished = 0;
  h->job_first_pagenum = 0;
  h->job_condition = SANE_STATUS_GOOD;
  h->job_frame_width = i32(int64_t(h->area_px[2]) - h->area_px[0]);
  h->job_frame_height = i32(int64_t(h->area_px[3]) - h->area_px[1]);
  h->delivering.store(0);
  h->nomem_drain.store(0);
  h->reader_page_ms = 0;
  h->job_cancel_drain = get_inifile_int("CancelDrain", 0) == 1 ? 1 : 0;
  {
    const int32_t idle_s = get_inifile_int("IdleTimeout", kDefaultIdleTimeoutS);
    h->job_idle_ms = idle_s > 0 ? int64_t(idle_s) * 1000 : 0;
  }
  h->idle_ended.store(0);
  h->abort_sent.store(0);
  h->reader_end.store(SCAN_READER_RUNNING);
  if (initialize_pagelink(h) != 0) {
    LOG_LINE(3, "scan_job_start: no memory for the page list\n");
    ERROR_POINT();
    undo_job_start(h);
    return SANE_STATUS_NO_MEM;
  }

  auto* sp = static_cast<ScanParam*>(BUGCHK_CALLOC(1, sizeof(ScanParam)));
  if (!sp) {
    ERROR_POINT();
    undo_job_start(h);
    return SANE_STATUS_NO_MEM;
  }
  h->pScanParam = sp;

  const int32_t dpi = get_reso_from_id(h, dc->curResolution);
  sp->resolutionX = dpi;
  sp->resolutionY = dpi;
  sp->colortype = get_colortype_from_scanmode(dc->curMode);
  sp->duplextype = get_selected_duplex_type(h);
  sp->paperSource = get_selected_papersource(h);
  if (push_scan) apply_push_scan(h, sp);
  // A push scan asks the device once whether paper lies in the feeder.
  const bool adf_inserted = push_scan && qxsdkwrapper_IsAdfInserted() == 1;
  h->job_flatbed = is_flatbed_job(h, sp, adf_inserted);

  fill_paper_area(h, sp, push_scan, adf_inserted);

  sp->brightness = get_current_brightness_level(h);
  sp->contrast = get_current_contrast_level(h);
  sp->landscapeMode = 0;
  sp->enhanced_deskew = uint8_t(get_current_skewAdjust_setting(h));
  sp->enhanced_multifeedDetect = uint8_t(get_current_multiFeedDetect_setting(h));
  sp->enhanced_autoCrop = uint8_t(get_current_autocrop_setting(h));
  const BlankRemovalSetting blank = get_current_blankremoval_setting(h);
  sp->blankRemoval.remove = blank.remove;
  sp->blankRemoval.level = blank.level;

  debug_print_scan_setting(sp);

  LOG_LINE(3, "qxsdkwrapper_StartScanning\n");
  const uint32_t rc = qxsdkwrapper_StartScanning(sp);
  if (rc != 0) {
    const char* err = dlerror();
    LOG_LINE(3, "StartScanning(pScanParam);ERR %x %s\n", rc, err ? err : "(null)");
    ERROR_POINT();
    undo_job_start(h);
    return SANE_STATUS_IO_ERROR;
  }
  if (start_reader_thread(h) != 0) {
    ERROR_POINT();
    undo_job_start(h);
    return SANE_STATUS_INVAL;
  }
  h->reader_started = 1;
  return SANE_STATUS_GOOD;
}

int debug_print_scan_setting(const ScanParam* r) {
  const ScanAreaInfo& a = r->scanAreaInfo;
  LOG_LINE(3, "pScanParam->resolutionX  %d %d\n", r->resolutionX, 300);
  LOG_LINE(3, "pScanParam->resolutionY  %d %d\n", r->resolutionY, 300);
  LOG_LINE(3, "pScanParam->colortype  %d %d\n", r->colortype, 5);
  LOG_LINE(3, "pScanParam->scanAreaInfo.papertype  %d %d\n", a.papertype, 1);
  LOG_LINE(3, "pScanParam->scanAreaInfo.customPaperSize.size = {%d,%d}\n", a.customPaperSize.size.x,
           a.customPaperSize.size.y);
  LOG_LINE(3, "pScanParam->scanAreaInfo.customPaperSize.size.x  %d %d\n", a.customPaperSize.size.x, 0);
  LOG_LINE(3, "pScanParam->scanAreaInfo.customPaperSize.size.y  %d %d\n", a.customPaperSize.size.y, 0);
  LOG_LINE(3, "pScanParam->brightness  %d %d\n", r->brightness, 0);
  LOG_LINE(3, "pScanParam->contrast  %d %d\n", r->contrast, 0);
  LOG_LINE(3, "pScanParam->duplextype  %d %d\n", r->duplextype, 0);
  LOG_LINE(3, "pScanParam->paperSource  %d %d\n", r->paperSource, 2);
  LOG_LINE(3, "pScanParam->landscapeMode  %d %d\n", r->landscapeMode, 0);
  LOG_LINE(3, "pScanParam->enhanced.imageMerge  %d %d\n", r->enhanced_imageMerge, 1);
  LOG_LINE(3, "pScanParam->enhanced.multifeedDetect  %d %d\n", r->enhanced_multifeedDetect, 1);
  LOG_LINE(3, "pScanParam->enhanced.deskew  %d %d\n", r->enhanced_deskew, 0);
  LOG_LINE(3, "pScanParam->blankRemoval.remove(%d),level(%d)\n", r->blankRemoval.remove, r->blankRemoval.level);
  LOG_LINE(3, "pScanParam->scanAreaInfo.selectArea.offsetX =%d\n", a.selectArea.offsetX);
  LOG_LINE(3, "pScanParam->scanAreaInfo.selectArea.offsetY =%d\n", a.selectArea.offsetY);
  LOG_LINE(3, "pScanParam->scanAreaInfo.selectArea.width =%d\n", a.selectArea.width);
  LOG_LINE(3, "pScanParam->scanAreaInfo.selectArea.height =%d\n", a.selectArea.height);
  LOG_LINE(3, "pScanParam->scanAreaInfo.selectArea.unit =%d\n", a.selectArea.unit);
  LOG_LINE(3, "pScanParam->scanAreaInfo.areaSelected =%d\n", a.areaSelected);
  return 0;
}

// ======================= reader thread =======================

int scan_time_budget_seconds(int32_t dpi) {
  if (dpi < 300) return 10;
  if (dpi <= 600) return 30;
  return 120;
}

ScanStallBounds scan_get_stall_bounds() {
  return {g_running_stall_ms.load(), g_insertion_stall_ms.load(), g_cancelled_stall_ms.load()};
}

void scan_set_stall_bounds(int64_t running_ms, int64_t insertion_ms, int64_t cancelled_ms) {
  g_running_stall_ms.store(running_ms > 0 ? running_ms : kDefaultRunningStallMs);
  g_insertion_stall_ms.store(insertion_ms > 0 ? insertion_ms : kDefaultInsertionStallMs);
  g_cancelled_stall_ms.store(cancelled_ms > 0 ? cancelled_ms : kDefaultCancelledStallMs);
}

ScanQueueLimits scan_get_queue_limits() { return {g_queue_pages.load(), g_queue_bytes.load()}; }

void scan_set_queue_limits(int32_t pages, int64_t bytes) {
  g_queue_pages.store(pages > 0 ? pages : kDefaultQueuePages);
  g_queue_bytes.store(bytes > 0 ? bytes : kDefaultQueueBytes);
}

void scan_queue_init(My_Scanner* h) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&h->queue_cond, &attr);
  pthread_condattr_destroy(&attr);
  h->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void scan_queue_destroy(My_Scanner* h) {
  pthread_cond_destroy(&h->queue_cond);
  if (h->wake_fd >= 0) close(h->wake_fd);
  h->wake_fd = -1;
}

namespace {

// Page images of the library that the page list holds, and whether the
// front end waits for the page still to come (its record, the last, has a
// closed gate that someone waits on).
struct HeldImages {
  int32_t count;
  int64_t bytes;
  int64_t largest;
  bool awaited;
};

// List lock held.
HeldImages held_images(const My_Scanner* h) {
  HeldImages held{0, 0, 0, false};
  for (PageRecord* p = h->pagelink; p; p = p->next) {
    if (!p->next) held.awaited = std::atomic_ref<int>(p->gate.waiters).load() > 0;
    // an image claimed for handing back counts until it is back
    if (!p->filled || p->ScannedBmpData.pDataPtr == nullptr) continue;
    const int64_t bytes = p->ScannedBmpData.dataSize > 0 ? p->ScannedBmpData.dataSize : 0;
    held.count += 1;
    held.bytes += bytes;
    if (bytes > held.largest) held.largest = bytes;
  }
  return held;
}

// The reader hands back the images of the pages the front end has
// finished, in the order of the list, so that the front end's last read of
// a page does not wait for the library's release of its memory.
void give_back_finished_images(My_Scanner* h) {
  pthread_mutex_lock(&h->pagelink_mutex);
  bool gave = false;
  for (PageRecord* p = h->pagelink; p; p = p->next) {
    if (!p->finished || !holds_image(p)) continue;
    std::atomic_ref<int>(p->released).store(1);
    LOG_LINE(3, "qxsdkwrapper_FreeImageData (page %lld finished)\n", (long long)p->pagenum);
    qxsdkwrapper_FreeImageData(int32_t(p->pagenum));
    p->ScannedBmpData.pDataPtr = nullptr;
    gave = true;
  }
  if (gave) pthread_cond_broadcast(&h->queue_cond);  // a front end that ends the job waits for it
  pthread_mutex_unlock(&h->pagelink_mutex);
}

bool queue_full(const HeldImages& held, const ScanQueueLimits& limits) {
  if (held.count >= limits.pages) return true;
  return held.count > 0 && held.bytes + held.largest > limits.bytes;
}

// Whether the front end's last call on the handle ended longer ago than
// the job's idle bound (whatever runs now).
bool idle_too_long(const My_Scanner* h) {
  return h->job_idle_ms > 0 && monotonic_ms() - h->last_call_ms.load() > h->job_idle_ms;
}

// Whether the front end has made no call on the handle for longer than the
// job's idle bound (no call runs now).
bool idle_bound_passed(const My_Scanner* h) { return !scan_call_in_progress(h) && idle_too_long(h); }

// Ends the job of a front end that has gone (see IdleTimeout): once the
// idle bound has passed, the reader claims the idle handle (its entry
// points wait meanwhile), marks the job ended, as a cancel would (the
// reader then stops the device and hands back what still comes), and hands
// back every page image the list holds, the page being delivered included:
// a front end that comes back gets CANCELLED and reads none of them.
// Returns whether the job was so ended. List lock not held.
bool end_job_of_gone_front_end(My_Scanner* h) {
  if (h->idle_ended.load() != 0) return true;
  if (!idle_bound_passed(h) || !scan_claim_idle_handle(h)) return false;
  if (idle_too_long(h)) {
    LOG_LINE(1, "scan_all_page: no call of the front end for %" PRId64 " s (IdleTimeout): the scan job is ended\n",
             (monotonic_ms() - h->last_call_ms.load()) / 1000);
    h->idle_ended.store(1);
    h->cancelled.store(1);
    pthread_mutex_lock(&h->pagelink_mutex);
    for (PageRecord* p = h->pagelink; p; p = p->next) {
      if (!holds_image(p)) continue;
      std::atomic_ref<int>(p->released).store(1);
      qxsdkwrapper_FreeImageData(int32_t(p->pagenum));
      p->ScannedBmpData.pDataPtr = nullptr;
    }
    pthread_mutex_unlock(&h->pagelink_mutex);
  }
  scan_release_claim(h);
  return h->idle_ended.load() != 0;
}

// List lock held (released while it waits and works). The reader's pause:
// until the deadline or a wake-up (a finished page, a cancel), then, without
// the lock, it hands back the finished pages and ends the job of a front
// end that has gone (the caller then sees cancel_requested).
void reader_pause(My_Scanner* h, const timespec& until) {
  pthread_cond_timedwait(&h->queue_cond, &h->pagelink_mutex, &until);
  pthread_mutex_unlock(&h->pagelink_mutex);
  give_back_finished_images(h);
  end_job_of_gone_front_end(h);
  pthread_mutex_lock(&h->pagelink_mutex);
}

// Holds the reader back, without asking the library for a page, while the
// page list holds its limit of page images and the front end is not waiting
// for a page; a cancel ends the wait (re-checked at short intervals, as a
// cancel from a signal handler only sets the flag), and so does a front
// end that has gone.
void wait_for_queue_room(My_Scanner* h) {
  const ScanQueueLimits limits = scan_get_queue_limits();
  bool logged = false;
  give_back_finished_images(h);
  pthread_mutex_lock(&h->pagelink_mutex);
  while (!cancel_requested(h)) {
    const HeldImages held = held_images(h);
    if (held.awaited || !queue_full(held, limits)) break;
    if (!logged) {
      logged = true;
      LOG_LINE(3, "scan_all_page: holding back, %d pages of %" PRId64 " bytes queued\n", held.count, held.bytes);
    }
    const timespec until = recheck_deadline();
    reader_pause(h, until);
  }
  pthread_mutex_unlock(&h->pagelink_mutex);
  if (logged) LOG_LINE(3, "scan_all_page: going on\n");
}

}  // namespace

namespace {

// After the library's last page: the reader stays while the list holds page
// images, handing back those the front end finishes, until a cancel or a
// front end that has gone ends the job.
void hand_back_until_done(My_Scanner* h) {
  pthread_mutex_lock(&h->pagelink_mutex);
  while (!cancel_requested(h)) {
    bool held = false;
    for (PageRecord* p = h->pagelink; p && !held; p = p->next) held = holds_image(p);
    if (!held) break;
    // a finished page and the front end's cancel wake it; the deadline is
    // for the idle bound
    reader_pause(h, deadline_after_ns(1000000000L));
  }
  pthread_mutex_unlock(&h->pagelink_mutex);
}

}  // namespace

void* scan_all_page(void* arg) {
  auto* h = static_cast<My_Scanner*>(arg);
  do {
    wait_for_queue_room(h);
  } while (read_one_page(h) == 1);
  hand_back_until_done(h);
  return nullptr;
}

namespace {

void log_status_name(uint32_t st) {
  switch (st) {
    case QX_STANDBY: LOG_LINE(3, "GetScanStatus() STANDBY\n"); break;
    case QX_WAITINGNEXTPAGE: LOG_LINE(3, "GetScanStatus() WAITINGNEXTPAGE\n"); break;
    case QX_RECEIVING: LOG_LINE(3, "GetScanStatus() RECEIVING\n"); break;
    case QX_XFERREADY: LOG_LINE(3, "GetScanStatus() XFERREADY\n"); break;
    case QX_WAITINGDOCUMENTINSERTION: LOG_LINE(3, "GetScanStatus() WAITINGDOCUMENTINSERTION\n"); break;
    case QX_ALLEND: LOG_LINE(3, "GetScanStatus() ALLEND\n"); break;
    default: LOG_LINE(3, "GetScanStatus() UNKNOWN\n"); break;
  }
}

// Whether the library has made no progress for too long: since the last
// status change (or, once cancelled, since the cancel was seen, whichever is
// later). A cancelled job allows only a short wait, whatever the status.
// Above 600 dpi a page takes longer, and so may the library between two
// status changes: the running bound is four times as long there.
bool stalled(const My_Scanner* h, uint32_t st, int64_t now, int64_t last_progress, int64_t* cancel_seen) {
  if (h->cancelled.load() != 0) {
    if (*cancel_seen == 0) *cancel_seen = now;
    const int64_t since = now - (last_progress > *cancel_seen ? last_progress : *cancel_seen);
    return since > g_cancelled_stall_ms.load();
  }
  if (st == QX_WAITINGDOCUMENTINSERTION) return now - last_progress > g_insertion_stall_ms.load();
  const int64_t factor = h->pScanParam && h->pScanParam->resolutionX > 600 ? 4 : 1;
  return now - last_progress > factor * g_running_stall_ms.load();
}

// One poll interval of the reader (ms milliseconds); while a cancel is
// still to be handled it is cut short when one comes (stop_running_job
// sets the cancel flag, then wakes the reader).
void sleep_poll_interval(My_Scanner* h, bool until_cancel, int64_t ms) {
  const timespec until = deadline_after_ns(ms * 1000000L);
  pthread_mutex_lock(&h->pagelink_mutex);
  if (!until_cancel || !cancel_requested(h)) pthread_cond_timedwait(&h->queue_cond, &h->pagelink_mutex, &until);
  pthread_mutex_unlock(&h->pagelink_mutex);
}

// The reader ends: how, then the trailing record's gate, so that no
// consumer stays blocked. A reader that drains after a page without memory
// has said NO_MEM already; the end of its drain changes nothing for the
// front end.
void reader_stops(My_Scanner* h, ScanReaderEnd end) {
  if (h->nomem_drain.load() == 0 || end == SCAN_READER_NO_MEM) h->reader_end.store(end);
  unlock_last_pagelink_mutex(h);
}

// When the reader polls the library next while a page is on its way.
struct PollSchedule {
  int64_t next;            // monotonic ms of the next status call
  int64_t interval;        // the wait after it while nothing changes
  int64_t last_not_ready;  // ms after the call's start of the last poll that found no page (-1: none)
};

// A change is followed by another look at once. While nothing changes the
// reader waits until the page is due by the estimate (the job's previous
// pages), at most kPollLongestMs, and from then on kPollAfterDueMs,
// doubling up to kPollLongestMs.
void plan_next_poll(PollSchedule* poll, bool changed, int64_t now, int64_t call_start, int64_t estimate_ms) {
  poll->last_not_ready = now - call_start;
  const int64_t due = call_start + estimate_ms;
  if (changed) {
    poll->next = now;
    poll->interval = kPollFirstMs;
  } else if (estimate_ms > 0 && now < due) {
    poll->next = due < now + kPollLongestMs ? due : now + kPollLongestMs;
    poll->interval = kPollAfterDueMs;
  } else {
    poll->next = now + poll->interval;
    poll->interval = poll->interval * 2 < kPollLongestMs ? poll->interval * 2 : kPollLongestMs;
  }
}

// The time after which the next page is due, from the page just found
// ready: the last poll that found it not ready is a lower bound of the
// device's time. A page ready at the first poll waited in the device and
// says nothing; one ready at the poll made when it was due may have come
// sooner: the estimate then comes down by an eighth.
int64_t next_page_estimate(int64_t estimate_ms, int64_t last_not_ready) {
  if (last_not_ready < 0) return estimate_ms;
  if (estimate_ms > 0 && last_not_ready < estimate_ms) {
    const int64_t lower = estimate_ms - estimate_ms / 8;
    return lower > last_not_ready ? lower : last_not_ready;
  }
  return last_not_ready;
}

}  // namespace

int read_one_page(My_Scanner* h) {
  ScannedBmpData block{};
  int32_t pagenum = 0;
  const int budget = scan_time_budget_seconds(h->pScanParam ? h->pScanParam->resolutionX : 0);
  const int64_t cpu_start = thread_cpu_us();
  int64_t last_progress = monotonic_ms();
  int64_t cancel_seen = 0;
  uint32_t prev = 0;
  uint32_t st = 0;
  bool cancel_handled = false;
  const int64_t call_start = last_progress;
  PollSchedule poll{call_start, kPollFirstMs, -1};
  for (;;) {
    if (!cancel_handled && h->cancelled.load() == 1) {
      // the queued pages go back and the device stops at once, while the
      // front end may be idle
      cancel_handled = true;
      give_back_queued_images(h);
      abort_cancelled_job(h);
    }
    if ((thread_cpu_us() - cpu_start) / 1000000 > budget) {
      LOG_LINE(3, "read_one_page: processor time budget of %d s exceeded\n", budget);
      reader_stops(h, SCAN_READER_STALLED);
      return 3;
    }
    if (!cancel_handled) end_job_of_gone_front_end(h);
    give_back_finished_images(h);
    // a wake-up before the next poll (a finished page, a cancel) polls not
    const int64_t before = monotonic_ms();
    if (before < poll.next) {
      sleep_poll_interval(h, !cancel_handled, poll.next - before);
      continue;
    }
    LOG_LINE(3, "qxsdkwrapper_GetScanStatus\n");
    st = qxsdkwrapper_GetScanStatus();
    const int64_t now = monotonic_ms();
    const bool changed = st != prev;
    if (changed) {
      log_status_name(st);
      prev = st;
      last_progress = now;
    }
    if (st == QX_XFERREADY || st == QX_ALLEND) break;
    if (stalled(h, st, now, last_progress, &cancel_seen)) {
      LOG_LINE(3, "read_one_page: no progress of the library for %" PRId64 " ms, status %u\n", now - last_progress,
               st);
      ERROR_POINT();
      reader_stops(h, h->cancelled.load() != 0 ? SCAN_READER_CANCELLED : SCAN_READER_STALLED);
      return 3;
    }
    plan_next_poll(&poll, changed, now, call_start, h->reader_page_ms);
  }
  if (st == QX_XFERREADY) h->reader_page_ms = next_page_estimate(h->reader_page_ms, poll.last_not_ready);
  if (st == QX_ALLEND) {
    LOG_LINE(3, "ReadImageData  ALLEND pagenum = %d\n", pagenum);
    std::atomic_ref<int64_t>(h->total_pages).store(std::atomic_ref<int64_t>(h->last_page_received).load());
    reader_stops(h, SCAN_READER_ALLEND);
    return 0;
  }
  LOG_LINE(3, "ReadImageData  XFERREADY pagenum = %d; start\n", pagenum);
  LOG_LINE(3, "qxsdkwrapper_ReadImageData\n");
  const uint32_t r = qxsdkwrapper_ReadImageData(&block, &pagenum);
  if (h->nomem_drain.load() == 1) {
    // drained after a page without memory: the front end has its NO_MEM
    LOG_LINE(3, "qxsdkwrapper_FreeImageData (drain after no memory)\n");
    if (block.pDataPtr != nullptr) qxsdkwrapper_FreeImageData(pagenum);
    return r == 0 && h->cancelled.load() == 0 ? 1 : 3;
  }
  if (h->cancelled.load() == 1) {
    // the pages before it first, as far as they can go back now
    give_back_queued_images(h);
    LOG_LINE(3, "qxsdkwrapper_FreeImageData (after sane_cancel)\n");
    if (block.pDataPtr != nullptr) qxsdkwrapper_FreeImageData(pagenum);
    abort_cancelled_job(h);
    if (r == 0) return 1;
    reader_stops(h, SCAN_READER_CANCELLED);
    return 3;
  }
  LOG_LINE(3, "ReadImageData  pagenum = %d; result=%x ptr=%lx\n", pagenum, r,
           (unsigned long)(uintptr_t)block.pDataPtr);
  int64_t number = pagenum;
  if (r != 0) {
    // A failed read may leave no page number (0): the error is recorded for
    // the page the job expects next, so that the front end meets it there.
    const int64_t expected = expected_pagenum(h);
    if (number < expected) number = expected;
  }
  if (add_page_to_pagelink(h, &block, number, int32_t(r)) == -2) {
    // No record for the next page: the page goes back, the library's job
    // ends, and the front end gets NO_MEM at this page.
    LOG_LINE(3, "read_one_page: no memory for page %lld\n", (long long)number);
    ERROR_POINT();
    if (block.pDataPtr != nullptr) qxsdkwrapper_FreeImageData(pagenum);
    if (h->job_cancel_drain) {
      // CancelDrain=1: the library's job is drained, not aborted; the
      // front end has its NO_MEM at once
      LOG_LINE(3, "read_one_page: draining the job (CancelDrain=1)\n");
      h->nomem_drain.store(1);
      reader_stops(h, SCAN_READER_NO_MEM);
      return r == 0 ? 1 : 3;
    }
    LOG_LINE(3, "qxsdkwrapper_AbortScanning\n");
    qxsdkwrapper_AbortScanning();
    reader_stops(h, SCAN_READER_NO_MEM);
    return 3;
  }
  std::atomic_ref<int64_t>(h->last_page_received).store(number);
  if (r == 0) return 1;
  reader_stops(h, SCAN_READER_FAILED);
  return 3;
}

int scan_job_end(My_Scanner* h) {
  h->scanning = 0;
  if (h->reader_started) {
    pthread_join(h->reader_thread, nullptr);
    h->reader_started = 0;
  }
  remove_page_link(h);
  h->pagelink = nullptr;
  if (h->pScanParam) {
    BUGCHK_FREE(h->pScanParam);
    h->pScanParam = nullptr;
  }
  h->cancelled.store(0);
  My_Scanner* expected = h;
  g_job_owner.compare_exchange_strong(expected, nullptr);
  return 0;
}

int scan_claim_library(My_Scanner* h) {
  My_Scanner* expected = nullptr;
  return g_job_owner.compare_exchange_strong(expected, h) || expected == h ? 1 : 0;
}

void scan_release_library(My_Scanner* h) {
  My_Scanner* expected = h;
  g_job_owner.compare_exchange_strong(expected, nullptr);
}

// ======================= raster conversion =======================

namespace {

// Geometry of the lines of a page in the job's mode: bytes handed out per
// line and distance between lines in the library's buffer.
struct LineGeometry {
  int64_t out;
  int64_t stride;
};

LineGeometry line_geometry(int32_t mode, const ScannedBmpData& b) {
  switch (mode) {
    case 5:
    case 7: return {3 * int64_t(b.width), 3 * int64_t(b.width)};
    case 3: return {int64_t(b.width), int64_t(b.width)};
    case 0:
    case 1: return {(int64_t(b.width) + 7) / 8, int64_t(b.bytesPerLine)};
    default: return {0, 0};
  }
}

// Whether the image block describes at most dataSize bytes of pixel data in
// the job's mode, so that reading the page never goes past its end.
bool page_is_readable(const My_Scanner* h, const PageRecord* p) {
  const ScannedBmpData& b = p->ScannedBmpData;
  if (b.pDataPtr == nullptr || b.width <= 0 || b.height <= 0 || b.dataSize <= 0) return false;
  if (int64_t(b.width) * b.height > INT32_MAX) return false;
  const LineGeometry g = line_geometry(h->job_mode, b);
  if (g.stride < g.out) return false;
  return g.stride * (int64_t(b.height) - 1) + g.out <= int64_t(b.dataSize);
}

// Complement of n bytes, 64 bytes at a time where it can.
void invert_bytes(SANE_Byte* dst, const uint8_t* src, size_t n) {
  typedef uint8_t Block __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __builtin_prefetch(src + i + 1024);
    Block a, b, c, d;
    std::memcpy(&a, src + i, 16);
    std::memcpy(&b, src + i + 16, 16);
    std::memcpy(&c, src + i + 32, 16);
    std::memcpy(&d, src + i + 48, 16);
    a = ~a;
    b = ~b;
    c = ~c;
    d = ~d;
    std::memcpy(dst + i, &a, 16);
    std::memcpy(dst + i + 16, &b, 16);
    std::memcpy(dst + i + 32, &c, 16);
    std::memcpy(dst + i + 48, &d, 16);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v = ~v;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = SANE_Byte(~src[i]);
}

}  // namespace

int check_next_end_of_job(My_Scanner* h) {
  int64_t total = total_pages_of(h);
  if (total > 0 && h->current_page >= total) return 1;
  PageRecord* next = get_page_from_pagelink(h, h->current_page + 1, nullptr);
  if (!next) return 1;
  total = total_pages_of(h);
  if (total > 0 && next->pagenum > total) return 1;
  return 0;
}

namespace {

// The end of a page's conversion once `done` has moved on: more lines, the
// page used up, or progress past its end.
int after_lines(My_Scanner* h, PageRecord* page, SANE_Int len) {
  if (page->done < page->num_of_pixel) return GRFQX_CONTINUE;
  if (page->done == page->num_of_pixel) {
    if (len == 0) {
      h->current_page += 1;
      h->current = nullptr;
      remove_page_from_pagelink(h, page->pagenum);
    }
    LOG_LINE(3, "get_rawdata_from_qx_bmp:GRFQX_END_OF_PAGE;\n");
    return GRFQX_END_OF_PAGE;
  }
  LOG_LINE(3, "get_rawdata_from_qx_bmp:GRFQX_ERROR 5; %d %d\n", page->done, page->num_of_pixel);
  return GRFQX_ERROR;
}

// A buffer smaller than the rest of the next line (front ends such as saned
// and scanimage -T ask for a few bytes at a time): hands out as much of the
// line as fits, remembering the position within the line; the line counts
// as handed out once its last byte is.
int convert_part_of_line(My_Scanner* h, PageRecord* page, const LineGeometry& g, SANE_Byte* buf,
                         SANE_Int maxlen, SANE_Int* len) {
  const ScannedBmpData& b = page->ScannedBmpData;
  const int64_t k = page->line;
  const int64_t rest = g.out - page->line_offset;
  const int64_t n = maxlen < rest ? maxlen : rest;
  const uint8_t* from = b.pDataPtr + g.stride * k + page->line_offset;
  if (h->job_mode == 0 || h->job_mode == 1) {
    invert_bytes(buf, from, size_t(n));
  } else {
    std::memcpy(buf, from, size_t(n));
  }
  *len = SANE_Int(n);
  page->line_offset = i32(page->line_offset + n);
  if (page->line_offset < g.out) return GRFQX_CONTINUE;
  page->line_offset = 0;
  page->done = i32(int64_t(page->done) + b.width);
  page->line += 1;
  return after_lines(h, page, *len);
}

// Converts up to max_lines whole lines of the page into buf, as that many
// calls of get_rawdata_from_qx_bmp in a row would (each stops at the end of
// the page), with one block copy for lines that lie next to each other.
int convert_lines(My_Scanner* h, PageRecord* page, SANE_Byte* buf, SANE_Int maxlen, int32_t max_lines,
                  SANE_Int* len) {
  if (h->end_of_job == 1) {
    *len = 0;
    return GRFQX_END_OF_JOB;
  }
  if (page->done == page->num_of_pixel) {
    *len = 0;
    // The front end has every line: the page is marked finished and the
    // reader hands its image back (or the next sane_start, once the reader
    // has stopped); the record stays (for the frame and a further EOF).
    // The read returns at once; what follows the page is settled by the
    // next sane_start.
    pthread_mutex_lock(&h->pagelink_mutex);
    page->finished = 1;
    pthread_cond_broadcast(&h->queue_cond);
    pthread_mutex_unlock(&h->pagelink_mutex);
    return GRFQX_END_OF_PAGE;
  }
  const ScannedBmpData& b = page->ScannedBmpData;
  const int32_t w = b.width;
  const LineGeometry g = line_geometry(h->job_mode, b);
  if (maxlen <= 0 && g.out > 0) {
    switch (h->job_mode) {
      case 5:
      case 7: LOG_LINE(3, "get_rawdata_from_qx_bmp:GRFQX_ERROR 1 %d/%d;\n", maxlen, w); break;
      case 3: LOG_LINE(3, "get_rawdata_from_qx_bmp:GRFQX_ERROR 2;maxlen = %d width = %d\n", maxlen, w); break;
      default:
        LOG_LINE(3, "get_rawdata_from_qx_bmp:GRFQX_ERROR 3;maxlen = %d width = %d\n", maxlen, int(g.out));
        break;
    }
    *len = 0;
    return GRFQX_ERROR_BUFFER;
  }
  if (page->line_offset > 0 || maxlen < g.out) return convert_part_of_line(h, page, g, buf, maxlen, len);
  int64_t lines = 1;
  if (w > 0) {
    const int64_t left = int64_t(page->height) - page->line;
    lines = left < max_lines ? (left > 1 ? left : 1) : max_lines;
  }
  const int64_t k = page->line;
  const uint8_t* line = b.pDataPtr + g.stride * k;
  const size_t bytes = size_t(g.out * lines);
  switch (h->job_mode) {
    case 5:
    case 7:
    case 3:
      std::memcpy(buf, line, bytes);
      break;
    case 0:
    case 1:
      if (g.stride == g.out) {
        invert_bytes(buf, line, bytes);
      } else {
        for (int64_t i = 0; i < lines; ++i) invert_bytes(buf + g.out * i, line + g.stride * i, size_t(g.out));
      }
      break;
    default:
      break;
  }
  *len = SANE_Int(bytes);
  page->done = i32(int64_t(page->done) + int64_t(w) * lines);
  page->line = i32(int64_t(page->line) + lines);
  return after_lines(h, page, *len);
}

// Number of lines of length l that one sane_read of maxlen bytes hands out:
// lines follow while the room left exceeds a line and 32 bytes, at most 257.
int32_t lines_per_read(SANE_Int maxlen, int64_t l) {
  constexpr int64_t kMaxLines = 257;
  const int64_t q = int64_t(maxlen) - l - 32;
  if (q <= 0) return 1;
  if (l <= 0) return int32_t(kMaxLines);
  const int64_t n = (q + l - 1) / l;
  return int32_t(n < 1 ? 1 : (n > kMaxLines ? kMaxLines : n));
}

}  // namespace

int get_rawdata_from_qx_bmp(My_Scanner* h, PageRecord* page, SANE_Byte* buf, SANE_Int maxlen, SANE_Int* len) {
  return convert_lines(h, page, buf, maxlen, 1, len);
}

// ======================= start, read, cancel =======================

namespace {

// Sheet and side of a page, for the log lines of a page's condition.
struct SheetSide {
  int64_t sheet;
  const char* side;
};

SheetSide sheet_side(const My_Scanner* h, int64_t pagenum) {
  const int64_t first = h->job_first_pagenum > 0 ? h->job_first_pagenum : pagenum;
  const int64_t n = pagenum >= first ? pagenum - first : 0;
  const bool duplex = h->pScanParam && h->pScanParam->duplextype != 0 && !h->job_flatbed;
  if (!duplex) return {n + 1, "front"};
  return {n / 2 + 1, n % 2 == 0 ? "front" : "back"};
}

// The SANE status of a page whose read failed: the device condition its
// result code reports (a non-zero top byte and one of the condition codes
// in the low byte), else a failed read at this page, whatever its code.
SANE_Status device_condition(const My_Scanner* h, int32_t status, int64_t pagenum) {
  LOG_LINE(3, "Error detect %x   page=%lld\n", unsigned(status), (long long)pagenum);
  const uint32_t s = uint32_t(status);
  const SheetSide at = sheet_side(h, pagenum);
  if ((s >> 24) != 0) {
    switch (s & 0xffu) {
      case QX_COND_NO_DOCUMENT:
        LOG_LINE(3, "my_sane_read SANE_STATUS_NO_DOCS; page = %lld\n", (long long)pagenum);
        return SANE_STATUS_NO_DOCS;
      case QX_COND_PAPER_JAM:
        LOG_LINE(3, "my_sane_read SANE_STATUS_JAMMED; page = %lld, sheet %lld, %s side\n", (long long)pagenum,
                 (long long)at.sheet, at.side);
        return SANE_STATUS_JAMMED;
      case QX_COND_COVER_OPEN:
        LOG_LINE(3, "my_sane_read SANE_STATUS_COVER_OPEN; page = %lld, sheet %lld, %s side\n", (long long)pagenum,
                 (long long)at.sheet, at.side);
        return SANE_STATUS_COVER_OPEN;
      default:
        break;
    }
  }
  LOG_LINE(3, "my_sane_read ERR2  status = %x; read failed at page = %lld, sheet %lld, %s side\n", s,
           (long long)pagenum, (long long)at.sheet, at.side);
  ERROR_POINT();
  return SANE_STATUS_IO_ERROR;
}

// The status of the current page before a line of it is handed out: its
// device condition, or INVAL when its image block does not fit its data.
// The block does not change once the reader filled the record, so the fit
// is checked once per page, not on every read.
SANE_Status current_page_status(My_Scanner* h, PageRecord* cur) {
  if (cur->status != 0) {
    const SANE_Status st = device_condition(h, cur->status, cur->pagenum);
    if (st != SANE_STATUS_GOOD) return st;
  }
  if (h->end_of_job != 1 && cur->readable != 1) {
    if (!page_is_readable(h, cur)) {
      LOG_LINE(3, "page %lld does not fit its data (%d bytes)\n", (long long)cur->pagenum,
               cur->ScannedBmpData.dataSize);
      ERROR_POINT();
      return SANE_STATUS_IO_ERROR;
    }
    cur->readable = 1;
  }
  return SANE_STATUS_GOOD;
}

}  // namespace

namespace {

// Ends a job whose reader is still running (or stays for the images of the
// pages after the library's end of the job): the reader, told by the
// cancel flag, stops the device (see abort_cancelled_job; only the reader
// calls AbortScanning, so that it never comes between the reader's status
// poll and its ReadImageData) and hands back whatever the library still
// delivers until ALLEND or the cancelled-job bound. A reader that drains
// after a page without memory is told the same.
void stop_running_job(My_Scanner* h) {
  if (!h->reader_started) return;
  const bool running = h->reader_end.load() == SCAN_READER_RUNNING || h->nomem_drain.load() != 0;
  h->cancelled.store(1);  // also ends a reader that stays for the pages' images
  wake_reader(h);
  if (running && h->job_cancel_drain) LOG_LINE(3, "my_sane_cancel: draining the job (CancelDrain=1)\n");
}

// Before a job that was not cancelled ends: the reader, still running,
// hands back the images of the pages the front end has finished, so that
// every finished page goes back on the reader's thread, in list order.
void wait_for_finished_images(My_Scanner* h) {
  if (!h->reader_started) return;
  pthread_mutex_lock(&h->pagelink_mutex);
  for (;;) {
    bool waiting = false;
    for (PageRecord* p = h->pagelink; p && !waiting; p = p->next) waiting = reader_hands_back(h, p);
    if (!waiting) break;
    const timespec until = recheck_deadline();
    pthread_cond_timedwait(&h->queue_cond, &h->pagelink_mutex, &until);
  }
  pthread_mutex_unlock(&h->pagelink_mutex);
}

// Ends a job whose pages have all been delivered (or that has no page
// left), as a cancel does but without one: the reader has stopped (or is
// stopped), every page still in the list is handed back.
void finish_job(My_Scanner* h) {
  wait_for_finished_images(h);
  stop_running_job(h);
  scan_job_end(h);
  h->pagelink = nullptr;
  h->current = nullptr;
  h->frame_known = 0;
  h->page_finished = 0;
  h->job_condition = SANE_STATUS_GOOD;
  h->delivering.store(0);
}

// The SANE status for the page at current_page that did not come: the
// reader stopped without it (or a cancel ended the wait).
SANE_Status page_missing(My_Scanner* h) {
  if (cancel_requested(h) || h->idle_ended.load() != 0) return SANE_STATUS_CANCELLED;
  switch (h->reader_end.load()) {
    case SCAN_READER_NO_MEM:
      LOG_LINE(3, "my_sane_start SANE_STATUS_NO_MEM; no memory for page %lld\n", (long long)h->current_page);
      return SANE_STATUS_NO_MEM;
    case SCAN_READER_ALLEND:
      // the end of a batch, or a job whose every page was passed over
      // (blank pages) or that had none
      if (h->job_first_pagenum > 0) {
        LOG_LINE(3, "my_sane_start SANE_STATUS_NO_DOCS; end of job after page %lld\n",
                 (long long)h->current_page - 1);
      } else {
        LOG_LINE(3, "my_sane_start SANE_STATUS_NO_DOCS; no page left, page count = %lld\n",
                 (long long)h->current_page);
      }
      return SANE_STATUS_NO_DOCS;
    default:
      // the reader gave up on a library that made no progress: pages may
      // be missing, the batch is not complete
      LOG_LINE(3, "my_sane_read ERR1  page count = %lld\n", (long long)h->current_page);
      ERROR_POINT();
      return SANE_STATUS_IO_ERROR;
  }
}

// Keeps a condition that sane_start reports with the job kept: every
// further sane_start and sane_read reports it until sane_cancel, and
// sane_get_parameters reports the job's frame (no page is current).
SANE_Status keep_condition(My_Scanner* h, SANE_Status st) {
  if (st == SANE_STATUS_GOOD || st == SANE_STATUS_CANCELLED) return st;
  h->job_condition = st;
  h->current = nullptr;  // the failed page is never read
  h->frame_known = 1;
  h->frame_width = h->job_frame_width;
  h->frame_height = h->job_frame_height;
  h->frame_depth = 0;
  return st;
}

// The page awaited by sane_start did not come. No memory for it and no
// page left both end the job, so that the next sane_start begins a new
// one; an error keeps it for the front end's sane_cancel.
SANE_Status no_page_came(My_Scanner* h) {
  h->current = nullptr;
  h->frame_known = 0;
  const SANE_Status st = page_missing(h);
  if (st == SANE_STATUS_NO_DOCS || st == SANE_STATUS_NO_MEM) {
    finish_job(h);
    return st;
  }
  return keep_condition(h, st);
}

// Waits for the page at current_page (or the first after it that is not
// passed over); NULL when none came.
PageRecord* wait_for_page(My_Scanner* h) {
  int64_t skipped = 0;
  PageRecord* cur = get_page_from_pagelink(h, h->current_page, &skipped);
  if (skipped > 0) h->current_page += skipped;
  return cur;
}

// Makes `cur` the page being delivered and keeps its frame: the page's own,
// as the library delivered it.
void make_current(My_Scanner* h, PageRecord* cur) {
  h->current = cur;
  h->frame_known = 1;
  h->frame_width = cur->width;
  h->frame_height = cur->height;
  h->frame_depth = cur->depth;
  h->delivering.store(cur->pagenum);
  if (h->job_first_pagenum == 0) h->job_first_pagenum = cur->pagenum;
}

// The front end has every line of the current page: the next sane_start
// goes on with the page after it, or ends the job (a flatbed job has one
// page; the library's end of the job may be known already).
void leave_finished_page(My_Scanner* h) {
  h->page_finished = 0;
  PageRecord* done = h->current;
  const int64_t total = total_pages_of(h);
  if (h->job_flatbed || (total > 0 && done->pagenum >= total)) {
    h->end_of_job = 1;
    return;
  }
  h->current_page = done->pagenum + 1;
  h->current = nullptr;
  remove_page_from_pagelink(h, done->pagenum);
}

// What the sane_start after a job's last page reports: GOOD for a flatbed
// job (the caller then starts a new one), NO_DOCS for the end of a feeder
// or card-slot job.
SANE_Status after_last_page(My_Scanner* h) {
  if (h->job_flatbed) {
    LOG_LINE(3, "my_sane_start: flatbed page delivered, a new job\n");
    return SANE_STATUS_GOOD;
  }
  LOG_LINE(3, "my_sane_start SANE_STATUS_NO_DOCS; end of job after page %lld\n", (long long)h->current_page);
  return SANE_STATUS_NO_DOCS;
}

}  // namespace

SANE_Status my_sane_start(My_Scanner* h) {
  LOG_LINE(3, "my_sane_start \n");
  h->page_eof = 0;
  if (h->pagelink && h->job_condition != SANE_STATUS_GOOD) {
    LOG_LINE(3, "my_sane_start: the job's condition %d stands until sane_cancel\n", int(h->job_condition));
    return h->job_condition;
  }
  if (h->pagelink && h->idle_ended.load() != 0) return SANE_STATUS_CANCELLED;
  if (h->pagelink && h->current && h->page_finished) {
    if (cancel_requested(h)) return SANE_STATUS_CANCELLED;
    leave_finished_page(h);
  }
  if (h->pagelink && h->end_of_job == 1) {
    const SANE_Status st = after_last_page(h);
    finish_job(h);
    if (st != SANE_STATUS_GOOD) return st;
  }
  if (!h->pagelink) {
    const SANE_Status st = scan_job_start(h);
    if (st != SANE_STATUS_GOOD) return st;
  }
  // The page's image, or its condition, is there before sane_start returns:
  // the frame sane_get_parameters reports is the page's own.
  PageRecord* cur = wait_for_page(h);
  if (!cur) return no_page_came(h);
  make_current(h, cur);
  return keep_condition(h, current_page_status(h, cur));
}

SANE_Status my_sane_read(My_Scanner* h, SANE_Byte* buf, SANE_Int maxlen, SANE_Int* len) {
  *len = 0;
  if (maxlen < 0) {
    ERROR_POINT();
    LOG_LINE(3, "my_sane_read ERR3  len = %d\n", maxlen);
    return SANE_STATUS_INVAL;
  }
  if (h->cancelled.load() == 1 || (h->pagelink && h->idle_ended.load() != 0)) return SANE_STATUS_CANCELLED;
  if (h->pagelink && h->job_condition != SANE_STATUS_GOOD) return h->job_condition;
  PageRecord* cur = h->current;
  if (!cur) {
    if (h->page_eof) {
      // the page was finished by the read before
      LOG_LINE(3, "sane_read   : SANE_STATUS_EOF;\n");
      return SANE_STATUS_EOF;
    }
    ERROR_POINT();
    return SANE_STATUS_INVAL;
  }
  // sane_start checked the page it made current (its condition, the fit of
  // its block, kept with the page); a page made current otherwise is
  // checked here, so that no read ever converts a block without its data.
  const SANE_Status page_status = keep_condition(h, current_page_status(h, cur));
  if (page_status != SANE_STATUS_GOOD) return page_status;
  // Whole lines while the room left exceeds a line and 32 bytes, at most
  // 257, converted in one go.
  const int32_t lines = lines_per_read(maxlen, line_geometry(h->job_mode, cur->ScannedBmpData).out);
  SANE_Int l = 0;
  const int r = convert_lines(h, cur, buf, maxlen, lines, &l);
  const int total = l;
  if (maxlen - l < 0) {
    ERROR_POINT();
    LOG_LINE(3, "my_sane_read ERR3  len = %x\n", unsigned(l));
    return SANE_STATUS_INVAL;
  }
  if (cancel_requested(h)) return SANE_STATUS_CANCELLED;
  *len = total;
  switch (r) {
    case GRFQX_CONTINUE:
      return SANE_STATUS_GOOD;
    case GRFQX_END_OF_PAGE:
      if (total > 0) {
        LOG_LINE(3, "sane_read   : SANE_STATUS_EOF but data remained %d\n", total);
        return SANE_STATUS_GOOD;
      }
      LOG_LINE(3, "sane_read   : SANE_STATUS_EOF;\n");
      h->page_eof = 1;
      h->page_finished = 1;
      return SANE_STATUS_EOF;
    case GRFQX_END_OF_JOB:
      // the job's last page was finished by the read before; the next
      // sane_start ends the job
      if (total > 0) return SANE_STATUS_GOOD;
      LOG_LINE(3, "sane_read   : SANE_STATUS_EOF; last page=%lld\n", (long long)cur->pagenum);
      h->page_eof = 1;
      return SANE_STATUS_EOF;
    case GRFQX_ERROR:
      *len = 0;
      ERROR_POINT();
      LOG_LINE(3, "my_sane_read ERR4  result = %x\n", unsigned(r));
      return SANE_STATUS_INVAL;
    case GRFQX_ERROR_BUFFER:
      *len = 0;
      ERROR_POINT();
      LOG_LINE(3, "my_sane_read ERR5  result = %x\n", unsigned(r));
      return SANE_STATUS_NO_MEM;
    default:
      *len = 0;
      ERROR_POINT();
      return SANE_STATUS_INVAL;
  }
}

int my_sane_cancel(My_Scanner* h) {
  h->cancelled.store(1);
  LOG_LINE(3, "my_sane_cancel(SANE_Handle handle)\n");
  finish_job(h);
  h->page_eof = 0;
  return 0;
}

// ======================= entry-point bracketing =======================

namespace {

// Added to calls_in_progress while another handle's thread has claimed an
// idle handle to end its job: the handle's own entry points wait for it.
constexpr int kClaimedByOther = 1 << 20;

}  // namespace

int scan_enter_call(My_Scanner* h) {
  for (;;) {
    int calls = h->calls_in_progress.load();
    if (calls >= kClaimedByOther) {
      h->calls_in_progress.wait(calls);  // until scan_release_claim
      continue;
    }
    if (h->calls_in_progress.compare_exchange_weak(calls, calls + 1)) {
      h->last_call_ms.store(monotonic_ms());
      return calls == 0 ? 1 : 0;
    }
  }
}

int scan_outermost_call(const My_Scanner* h) { return h->calls_in_progress.load() == 1 ? 1 : 0; }

void scan_leave_call(My_Scanner* h) {
  h->last_call_ms.store(monotonic_ms());
  h->calls_in_progress.fetch_sub(1);
}

int scan_call_in_progress(const My_Scanner* h) { return h->calls_in_progress.load() > 0; }

void scan_cancel_async(My_Scanner* h) {
  h->cancelled.store(1);
  h->cancel_deferred.store(1);
  wake_front_end(h);
}

// Called at the start and the end of every outermost entry point (every
// sane_read): a plain load first, the exchange only when there is a request.
int scan_take_cancel_request(My_Scanner* h) {
  if (h->cancel_deferred.load(std::memory_order_relaxed) == 0) return 0;
  return h->cancel_deferred.exchange(0) != 0 ? 1 : 0;
}

int scan_cancel_pending(const My_Scanner* h) { return h->cancel_deferred.load() != 0 ? 1 : 0; }

int scan_claim_idle_handle(My_Scanner* h) {
  int idle = 0;
  return h->calls_in_progress.compare_exchange_strong(idle, kClaimedByOther) ? 1 : 0;
}

void scan_release_claim(My_Scanner* h) {
  h->calls_in_progress.fetch_sub(kClaimedByOther);
  h->calls_in_progress.notify_all();
}

My_Scanner* scan_job_owner() { return g_job_owner.load(); }
