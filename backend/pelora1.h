// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The open-scanner handle behind every SANE_Handle of the backend.
#pragma once

#include <sane/sane.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "device.h"
#include "option.h"
#include "qxsdk_records.h"
#include "scan.h"

struct My_Scanner {
  SANE_Option_Descriptor opt[NUM_OPTIONS];
  Option_Value val[NUM_OPTIONS];
  char* dev_name;
  DevCap* devcap;
  std::atomic<uint32_t> cancelled;
  uint32_t scanning;
  int64_t area_mm[4];  // tl-x, tl-y, br-x, br-y
  int64_t area_px[4];
  int64_t width_px;
  int64_t height_px;
  pthread_t reader_thread;
  ScanParam* pScanParam;
  // Page numbers in 64 bits (the library's are 32-bit): see PageRecord.
  int64_t last_page_received;
  int64_t current_page;
  int64_t total_pages;
  uint32_t end_of_job;
  PageRecord* pagelink;
  PageRecord* current;
  pthread_mutex_t pagelink_mutex;
  // Signalled, under pagelink_mutex, when a page leaves the page list or a
  // front end begins to wait for a page: the reader holding back looks again.
  pthread_cond_t queue_cond;
  uint32_t read_count;

  // Constraint lists and ranges of this handle's options.
  SANE_String_Const* scanModeList;
  SANE_String_Const* scanSrcList;
  SANE_Word* scanResoList;
  SANE_Range rangeXmm;
  SANE_Range rangeYmm;

  // The device selection made at open, replayed when another handle has
  // selected a different device since.
  QxDeviceSelect selection;

  // Scan job state beyond the handle fields above.
  int reader_started;       // a reader thread runs and has not been joined
  int32_t job_mode;         // mode identifier fixed at job start
  // 1 for a job of one page on the flatbed: the sane_start after its last
  // page starts a new job; a feeder or card-slot job ends with NO_DOCS.
  int job_flatbed;
  // The frame of the job's area (pixels per line, lines), fixed at job
  // start: sane_get_parameters reports it for a page that failed.
  int32_t job_frame_width;
  int32_t job_frame_height;
  // A condition that sane_start reported with the job kept (a jam, an open
  // cover, a failed read, a scanner that stopped answering): every further
  // sane_start and sane_read reports it again until sane_cancel. GOOD: none.
  SANE_Status job_condition;
  // How the reader thread ended (ScanReaderEnd), written before it opens
  // the trailing record's gate.
  std::atomic<int> reader_end;
  // 1 once sane_read has returned EOF for the current page: a further read
  // returns EOF again, until the next sane_start.
  int page_eof;
  // The frame of the page that sane_start made current (the job's frame
  // for a page that failed), reported by sane_get_parameters until the next
  // sane_start, also once the page's last read has removed it (saned asks
  // for it then).
  int32_t frame_width;
  int32_t frame_height;
  int32_t frame_depth;
  int frame_known;
  // 1 once sane_read has returned EOF for the current page: the next
  // sane_start settles what follows.
  int page_finished;
  // The library's page number of the job's first page (0: none yet), for
  // the side of a duplex sheet.
  int64_t job_first_pagenum;
  // Page the front end delivers (claimed before it copies a line): pages
  // after it are queued, and a cancelled reader hands their images back.
  std::atomic<int64_t> delivering;
  // 1 when the settings say CancelDrain=1 at the job's start: a cancel
  // drains the job instead of calling AbortScanning.
  int job_cancel_drain;
  // 1 once AbortScanning was called for the job (by the reader that saw
  // the cancel, or by the end of the job).
  std::atomic<int> abort_sent;
  // 1 when the reader drains the job after a page it had no memory for
  // (CancelDrain=1): every further page goes back as it is read.
  std::atomic<int> nomem_drain;
  // Seconds without a call of the front end after which the reader ends
  // the device's job (0: never), read from the settings at job start; and
  // the monotonic time in milliseconds at which the front end's last
  // entry point on this handle returned (or began, while one runs).
  int64_t job_idle_ms;
  std::atomic<int64_t> last_call_ms;
  // 1 once the reader ended the device's job for a front end that made no
  // call within job_idle_ms: the job reports CANCELLED until sane_cancel.
  std::atomic<int> idle_ended;
  // Milliseconds the reader waited for the job's last page (0: none yet):
  // when the next one is due. The reader's own.
  int64_t reader_page_ms;
  // An event counter (eventfd) that the reader and a cancel write when the
  // front end's wait for a page may end; -1 when none could be made.
  int wake_fd = -1;
  std::atomic<int> calls_in_progress;
  std::atomic<int> cancel_deferred;

  // Next handle in the backend's list of open handles (closed by sane_exit).
  My_Scanner* next_open;
};

#define PELORA_EXPORT extern "C" __attribute__((visibility("default")))

PELORA_EXPORT SANE_Status sane_pelora1_init(SANE_Int* version_code, SANE_Auth_Callback authorize);
PELORA_EXPORT void sane_pelora1_exit(void);
PELORA_EXPORT SANE_Status sane_pelora1_get_devices(const SANE_Device*** device_list, SANE_Bool local_only);
PELORA_EXPORT SANE_Status sane_pelora1_open(SANE_String_Const devicename, SANE_Handle* handle);
PELORA_EXPORT void sane_pelora1_close(SANE_Handle handle);
PELORA_EXPORT const SANE_Option_Descriptor* sane_pelora1_get_option_descriptor(SANE_Handle handle, SANE_Int option);
PELORA_EXPORT SANE_Status sane_pelora1_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void* value, SANE_Int* info);
PELORA_EXPORT SANE_Status sane_pelora1_get_parameters(SANE_Handle handle, SANE_Parameters* params);
PELORA_EXPORT SANE_Status sane_pelora1_start(SANE_Handle handle);
PELORA_EXPORT SANE_Status sane_pelora1_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max_length, SANE_Int* length);
PELORA_EXPORT void sane_pelora1_cancel(SANE_Handle handle);
PELORA_EXPORT SANE_Status sane_pelora1_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking);
PELORA_EXPORT SANE_Status sane_pelora1_get_select_fd(SANE_Handle handle, SANE_Int* fd);
