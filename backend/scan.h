// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The scan engine: page list, job start, page reader thread, raster
// conversion, and start/read/cancel.
#pragma once

#include <sane/sane.h>

#include <pthread.h>

#include <cstdint>

#include "qxsdk_records.h"

struct My_Scanner;

// One-shot completion gate of a page record: starts closed, opened once.
// The front end waits on its handle's wake-up counter (see My_Scanner's
// wake_fd), which the opening of a gate and a cancel (also one from a
// signal handler) write; without that counter, on the condition variable,
// re-checking the cancel flag at short intervals.
struct PageGate {
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // on CLOCK_MONOTONIC
  int open;
  int waiters;  // waits begun while the gate was closed (atomic access)
};

// One page of the page list (or the trailing empty record).
// Page numbers are the library's (32-bit); kept in 64 bits so that the
// trailing record after page 2147483647 and the arithmetic on them never
// overflow.
struct PageRecord {
  int64_t pagenum;
  ::ScannedBmpData ScannedBmpData;  // copy of the library's image block
  PageRecord* next;
  int32_t done;          // pixels already handed out
  int32_t num_of_pixel;  // width * height
  int32_t status;        // library result of the read of this page
  int32_t width;
  int32_t height;
  int32_t depth;
  PageGate gate;
  int filled;  // 1 once the reader stored a page of the library here
  int32_t line_offset;  // bytes of the next line already handed to a buffer smaller than a line
  int readable;  // 1 once the image block was found to fit its data (checked once per page)
  int32_t line;  // lines handed out: done / width, kept so that a read needs no division
  int released;  // 1 once the image is claimed for handing back (atomic access)
  // 1 once the front end has every line of the page: the reader hands its
  // image back (under the list lock).
  int finished;
};

// Result codes of get_rawdata_from_qx_bmp.
enum GrfqxResult : int {
  GRFQX_ERROR_BUFFER = -2,
  GRFQX_ERROR = -1,
  GRFQX_END_OF_PAGE = 0,
  GRFQX_CONTINUE = 1,
  GRFQX_END_OF_JOB = 2,
};

// How a job's page reader thread ended.
enum ScanReaderEnd : int {
  SCAN_READER_RUNNING = 0,
  SCAN_READER_ALLEND = 1,      // the library reported the end of the job
  SCAN_READER_FAILED = 2,      // a read failed: its error record is in the list
  SCAN_READER_STALLED = 3,     // a bound ran out: the library stopped answering
  SCAN_READER_NO_MEM = 4,      // a page record could not be allocated
  SCAN_READER_CANCELLED = 5,   // stopped for a cancel
};

extern "C" __attribute__((visibility("default"))) int debug_margin;

// Page list
int initialize_pagelink(My_Scanner* handle);
int add_page_to_pagelink(My_Scanner* handle, const ScannedBmpData* block, int64_t pagenum, int32_t status);
PageRecord* get_page_from_pagelink(My_Scanner* handle, int64_t pagenum, int64_t* skipped);
int unlock_last_pagelink_mutex(My_Scanner* handle);
int remove_page_from_pagelink(My_Scanner* handle, int64_t pagenum);
// Number of the page the job expects next: the trailing record's.
int64_t expected_pagenum(My_Scanner* handle);
int remove_page_link(My_Scanner* handle);
int debug_print_all_pagelink(My_Scanner* handle);

// Job start and end, reader thread
SANE_Status scan_job_start(My_Scanner* handle);
int debug_print_scan_setting(const ScanParam* record);
void* scan_all_page(void* handle);
int read_one_page(My_Scanner* handle);
int scan_job_end(My_Scanner* handle);

// The scan-core library serves one job at a time, on the device selected
// last. scan_claim_library claims it for `handle` (1) unless another handle's
// job holds it (0); a claim that no job of `handle` has taken over is given
// up by scan_release_library.
int scan_claim_library(My_Scanner* handle);
void scan_release_library(My_Scanner* handle);
// The page queue's bound: the reader takes no further page from the library
// while the page list holds `pages` page images (the one being read
// included), or while one more page of the largest size seen in the job
// would take the images past `bytes`; it goes on when the front end has
// finished a page, or at once when the front end waits for a page the
// library has not handed over yet. Tests may change them;
// scan_set_queue_limits(0, 0) restores the defaults.
struct ScanQueueLimits {
  int32_t pages;
  int64_t bytes;
};
ScanQueueLimits scan_get_queue_limits();
void scan_set_queue_limits(int32_t pages, int64_t bytes);
// The queue's wake-up of a handle, made and destroyed with the handle.
void scan_queue_init(My_Scanner* handle);
void scan_queue_destroy(My_Scanner* handle);

// Processor-time budget of the reader for one page, in seconds, by dpi.
int scan_time_budget_seconds(int32_t dpi);

// Wall-clock bounds of the reader on a library that makes no progress (no
// status change and no page), in milliseconds: while the job runs (four
// times that above 600 dpi), while the library waits for a document to be
// inserted, and once the job has been cancelled. Tests may shorten them;
// scan_set_stall_bounds(0, 0, 0) restores the defaults.
struct ScanStallBounds {
  int64_t running_ms;
  int64_t insertion_ms;
  int64_t cancelled_ms;
};
ScanStallBounds scan_get_stall_bounds();
void scan_set_stall_bounds(int64_t running_ms, int64_t insertion_ms, int64_t cancelled_ms);

// Push-scan decision of a job start: 1 on, 0 off.
int scan_push_scan_decision(My_Scanner* handle);

// Raster conversion
int get_rawdata_from_qx_bmp(My_Scanner* handle, PageRecord* page, SANE_Byte* buf, SANE_Int maxlen, SANE_Int* len);
int check_next_end_of_job(My_Scanner* handle);

// Start, read, cancel
SANE_Status my_sane_start(My_Scanner* handle);
SANE_Status my_sane_read(My_Scanner* handle, SANE_Byte* buf, SANE_Int maxlen, SANE_Int* len);
int my_sane_cancel(My_Scanner* handle);

// The cancel, safe from a signal handler and from another thread in every
// state: sane_cancel only requests it (scan_cancel_async: atomic stores and
// one write to the handle's wake-up counter, which ends a wait for a page;
// the reader sees the flag and hands back every page that still arrives).
// The job is torn down on
// the front end's thread by the outermost entry point of the handle that
// runs next, when it begins and when it returns: every entry point that
// takes a handle calls scan_enter_call on entry (1: the outermost) and
// scan_leave_call on return, and the outermost one takes a pending request
// with scan_take_cancel_request and ends the job.
int scan_enter_call(My_Scanner* handle);
int scan_outermost_call(const My_Scanner* handle);
void scan_leave_call(My_Scanner* handle);
int scan_call_in_progress(const My_Scanner* handle);
void scan_cancel_async(My_Scanner* handle);
int scan_take_cancel_request(My_Scanner* handle);
int scan_cancel_pending(const My_Scanner* handle);
// Claims a handle on which no entry point runs (1); 0 when one runs.
// Another handle's thread uses it to end a job whose cancel was requested;
// until scan_release_claim the handle's own entry points wait at
// scan_enter_call, so that they never run beside that end of the job.
int scan_claim_idle_handle(My_Scanner* handle);
void scan_release_claim(My_Scanner* handle);
// The handle whose job is running, or NULL.
My_Scanner* scan_job_owner();
