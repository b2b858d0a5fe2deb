// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The SANE entry points of libsane-pelora1.
//
// Each entry point is a thin layer: it logs, checks the front end's
// arguments, calls the unit that does the work and returns a SANE status.
// The backend-specific names (sane_pelora1_*) do the work; the plain SANE
// names only forward to them.
#include "pelora1.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "bugchk.h"
#include "ini.h"
#include "sanei.h"

static constexpr const char kUnit[] = "pelora1";

namespace {

constexpr SANE_Int kVersionCode = 0x1000001;  // SANE 1.0, build 1

// Handles given out by sane_open and not yet closed; sane_exit closes them.
std::mutex open_mutex;
My_Scanner* open_handles = nullptr;

void remember_handle(My_Scanner* h) {
  std::lock_guard<std::mutex> lock(open_mutex);
  h->next_open = open_handles;
  open_handles = h;
}

void forget_handle(My_Scanner* h) {
  std::lock_guard<std::mutex> lock(open_mutex);
  for (My_Scanner** p = &open_handles; *p; p = &(*p)->next_open) {
    if (*p == h) {
      *p = h->next_open;
      h->next_open = nullptr;
      return;
    }
  }
}

My_Scanner* first_open_handle() {
  std::lock_guard<std::mutex> lock(open_mutex);
  return open_handles;
}

void run_requested_cancel(My_Scanner* h);

// Brackets an entry point's work on a handle (see scan_enter_call): the
// outermost entry point ends a job whose cancel was requested, when it
// begins and when it returns.
struct CallGuard {
  My_Scanner* h;
  explicit CallGuard(My_Scanner* handle) : h(handle) {
    if (scan_enter_call(h)) run_requested_cancel(h);
  }
  ~CallGuard() {
    if (scan_outermost_call(h)) run_requested_cancel(h);
    scan_leave_call(h);
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
};

// True from a successful sane_init to sane_exit.
bool started = false;

// Closes the handles the front end left open (so that no scan job and no
// page reader thread outlives the library) and frees the device lists.
void stop_backend() {
  while (My_Scanner* h = first_open_handle()) sane_pelora1_close(h);
  freeTDevice();
  started = false;
}

My_Scanner* as_scanner(SANE_Handle handle) { return static_cast<My_Scanner*>(handle); }

// A fresh zero-filled handle, or NULL when there is no memory.
My_Scanner* new_handle() {
  void* p = BUGCHK_MALLOC(sizeof(My_Scanner));
  if (!p) return nullptr;
  auto* h = new (p) My_Scanner{};
  pthread_mutex_init(&h->pagelink_mutex, nullptr);
  scan_queue_init(h);
  return h;
}

// Releases what sane_open built before the options: the DevCap record (when
// still held), the device name, the lock and the handle itself.
void release_handle(My_Scanner* h) {
  if (h->devcap) BUGCHK_FREE(h->devcap);
  h->devcap = nullptr;
  if (h->dev_name) BUGCHK_FREE(h->dev_name);
  h->dev_name = nullptr;
  scan_queue_destroy(h);
  pthread_mutex_destroy(&h->pagelink_mutex);
  h->~My_Scanner();
  BUGCHK_FREE(h);
}

// True while the handle has a scan job that sane_cancel would end.
bool job_open(const My_Scanner* h) {
  return h->scanning || h->pagelink || h->current || h->pScanParam || h->reader_started;
}

// The work of a cancel, on the front end's thread inside an entry point of
// the handle: logs, ends the job and resets the flags.
void cancel_job(My_Scanner* h) {
  LOG_LINE(0, "sane_read  x %d SUCCESS\n", h->read_count);
  if (h->read_count != 0) LOG_LINE(0, "sane_read(2)  x %d \n", h->read_count);
  h->read_count = 0;
  LOG_LINE(0, "sane_cancel start\n");
  my_sane_cancel(h);
  h->cancelled = 1;
  h->scanning = 0;
  h->read_count = 0;
  LOG_LINE(0, "sane_cancel end");
}

// Ends the job of every cancel requested since (one more may come in from a
// signal handler or another thread meanwhile).
void run_requested_cancel(My_Scanner* h) {
  while (scan_take_cancel_request(h)) cancel_job(h);
}

// The job of another handle whose cancel was requested while none of that
// handle's entry points ran: it is ended here, as that handle's next entry
// point would, so that it does not keep this handle from scanning.
void end_cancelled_job_of_other_handle(My_Scanner* h) {
  My_Scanner* owner = scan_job_owner();
  if (!owner || owner == h || !scan_cancel_pending(owner)) return;
  if (!scan_claim_idle_handle(owner)) return;
  run_requested_cancel(owner);
  scan_release_claim(owner);
}

}  // namespace

SANE_Status sane_pelora1_init(SANE_Int* version_code, SANE_Auth_Callback) {
  sanei_init_debug("pelora1", &sanei_debug_pelora1);
  if (version_code) {
    *version_code = kVersionCode;
    DBG(2, " version: %lx\n", static_cast<unsigned long>(kVersionCode));
  }
  // A second sane_init without sane_exit starts afresh, as after sane_exit.
  if (started) stop_backend();
  loging_start();
  bugchk_start();
  LOG_LINE(0, "<<< sane_init start >>> ");
  const int rc = initializeTDevice();
  started = rc == 0;
  LOG_LINE(0, "<<< sane_init end >>> ");
  return rc == 0 ? SANE_STATUS_GOOD : SANE_STATUS_INVAL;
}

void sane_pelora1_exit(void) {
  LOG_LINE(0, "<<< sane_exit start >>> ");
  stop_backend();
  bugchk_end();
  LOG_LINE(0, "<<< sane_exit end >>> ");
}

SANE_Status sane_pelora1_get_devices(const SANE_Device*** device_list, SANE_Bool local_only) {
  LOG_LINE(0, "<<< sane_get_devices start >>> ");
  if (!device_list) {
    ERROR_POINT();
    return SANE_STATUS_INVAL;
  }
  const SANE_Status status = my_get_devices(device_list, local_only);
  LOG_LINE(0, "<<< sane_get_devices end >>> ");
  return status;
}

SANE_Status sane_pelora1_open(SANE_String_Const devicename, SANE_Handle* handle) {
  LOG_LINE(0, "<<< sane_open start\n");
  if (!devicename || !handle) {
    ERROR_POINT();
    return SANE_STATUS_INVAL;
  }
  My_Scanner* h = new_handle();
  if (!h) {
    ERROR_POINT();
    return SANE_STATUS_NO_MEM;
  }
  h->devcap = static_cast<DevCap*>(BUGCHK_MALLOC(sizeof(DevCap)));
  if (!h->devcap) {
    release_handle(h);
    ERROR_POINT();
    return SANE_STATUS_NO_MEM;
  }
  h->dev_name = BUGCHK_STRDUP(devicename);
  if (!h->dev_name) {
    release_handle(h);
    ERROR_POINT();
    return SANE_STATUS_NO_MEM;
  }

  // A job whose cancel was requested is over for the front end: it gives
  // the library up before this open asks for it.
  end_cancelled_job_of_other_handle(h);
  const SANE_Status opened = open_my_scanner_function(h, h->dev_name);
  if (opened != SANE_STATUS_GOOD) {
    release_handle(h);
    ERROR_POINT();
    // A device that another handle's job keeps from being selected is busy,
    // a device that fails (switched off, unreachable, refusing) an I/O
    // error; a name that is no device's is INVAL.
    return opened == SANE_STATUS_DEVICE_BUSY || opened == SANE_STATUS_IO_ERROR ? opened : SANE_STATUS_INVAL;
  }
  if (InitOptions(h) != SANE_STATUS_GOOD) {
    clearOptions(h);  // whatever was built, and the DevCap record
    release_handle(h);
    ERROR_POINT();
    return SANE_STATUS_INVAL;
  }
  remember_handle(h);
  LOG_LINE(0, "<<< sane_open end : status = %d", 0);
  *handle = h;
  return SANE_STATUS_GOOD;
}

void sane_pelora1_close(SANE_Handle handle) {
  LOG_LINE(0, "<<< sane_close start >>> ");
  My_Scanner* h = as_scanner(handle);
  if (!h) {
    ERROR_POINT();
    return;
  }
  forget_handle(h);
  {
    CallGuard guard(h);
    if (job_open(h)) cancel_job(h);
  }
  clearOptions(h);
  release_handle(h);
  LOG_LINE(0, "<<< sane_close end >>> ");
}

const SANE_Option_Descriptor* sane_pelora1_get_option_descriptor(SANE_Handle handle,
                                                                 SANE_Int option) {
  My_Scanner* h = as_scanner(handle);
  if (!h || option < 0 || option >= NUM_OPTIONS) return nullptr;
  return &h->opt[option];
}

SANE_Status sane_pelora1_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                        void* value, SANE_Int* info) {
  if (info) *info = 0;
  My_Scanner* h = as_scanner(handle);
  if (!h || option < 0 || option >= NUM_OPTIONS) {
    ERROR_POINT();
    return SANE_STATUS_INVAL;
  }
  CallGuard guard(h);
  switch (action) {
    case SANE_ACTION_GET_VALUE:
      if (!value) break;
      return my_control_get_option(h, option, value);
    case SANE_ACTION_SET_VALUE:
      if (!value) break;
      return my_control_set_option(h, option, value, info);
    case SANE_ACTION_SET_AUTO:
      ERROR_POINT();
      return SANE_STATUS_UNSUPPORTED;
    default:
      return SANE_STATUS_GOOD;
  }
  ERROR_POINT();  // no value pointer
  return SANE_STATUS_INVAL;
}

SANE_Status sane_pelora1_get_parameters(SANE_Handle handle, SANE_Parameters* params) {
  LOG_LINE(0, "<<< sane_get_parameters start >>> ");
  My_Scanner* h = as_scanner(handle);
  if (!h || !params) {
    ERROR_POINT();
    return SANE_STATUS_INVAL;
  }
  CallGuard guard(h);
  my_get_actual_scanarea(h);
  const SANE_Status status = my_sane_get_parameters(h, params);
  LOG_LINE(0, "<<< my_sane_get_parameters end (%x)(bytes_per_line=%d, lines=%d) >>> ", status,
           params->bytes_per_line, params->lines);
  return status;
}

SANE_Status sane_pelora1_start(SANE_Handle handle) {
  LOG_LINE(0, "<<< sane_start start >>> ");
  My_Scanner* h = as_scanner(handle);
  if (!h) {
    ERROR_POINT();
    return SANE_STATUS_INVAL;
  }
  CallGuard guard(h);
  end_cancelled_job_of_other_handle(h);
  my_get_actual_scanarea(h);
  const SANE_Status status = my_sane_start(h);
  h->cancelled = 0;
  // a start that ended the job (the end of a batch, no document) leaves
  // no job open
  h->scanning = h->pagelink ? 1 : 0;
  h->read_count = 0;
  LOG_LINE(0, "<<< sane_start End %d >>> ", status);
  return status;
}

SANE_Status sane_pelora1_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max_length,
                              SANE_Int* length) {
  My_Scanner* h = as_scanner(handle);
  if (length) *length = 0;
  if (!h) {
    ERROR_POINT();
    return SANE_STATUS_INVAL;
  }
  CallGuard guard(h);
  SANE_Status status;
  if (!data || !length) {
    ERROR_POINT();
    status = SANE_STATUS_INVAL;
  } else {
    status = my_sane_read(h, data, max_length, length);
  }
  if (status == SANE_STATUS_GOOD) {
    ++h->read_count;
    return status;
  }
  if (h->read_count != 0) LOG_LINE(0, "sane_read(1)  x %d \n", h->read_count);
  h->read_count = 0;
  LOG_LINE(0, "<<< sane_read  >>>  return %x", status);
  return status;
}

void sane_pelora1_cancel(SANE_Handle handle) {
  My_Scanner* h = as_scanner(handle);
  if (!h) return;
  // Only the request: the front end may call from a signal handler or from
  // another thread, at any moment. Nothing here may wait, log or allocate;
  // the next entry point of the handle (or the interrupted one, when it
  // returns) ends the job.
  scan_cancel_async(h);
}

SANE_Status sane_pelora1_set_io_mode(SANE_Handle, SANE_Bool non_blocking) {
  return non_blocking == SANE_TRUE ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status sane_pelora1_get_select_fd(SANE_Handle, SANE_Int*) {
  ERROR_POINT();
  return SANE_STATUS_UNSUPPORTED;
}

// The plain SANE names: forwarders only.
extern "C" {
PELORA_EXPORT SANE_Status sane_init(SANE_Int* v, SANE_Auth_Callback a) {
  return sane_pelora1_init(v, a);
}
PELORA_EXPORT void sane_exit(void) { sane_pelora1_exit(); }
PELORA_EXPORT SANE_Status sane_get_devices(const SANE_Device*** l, SANE_Bool o) {
  return sane_pelora1_get_devices(l, o);
}
PELORA_EXPORT SANE_Status sane_open(SANE_String_Const n, SANE_Handle* h) {
  return sane_pelora1_open(n, h);
}
PELORA_EXPORT void sane_close(SANE_Handle h) { sane_pelora1_close(h); }
PELORA_EXPORT const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle h, SANE_Int o) {
  return sane_pelora1_get_option_descriptor(h, o);
}
PELORA_EXPORT SANE_Status sane_control_option(SANE_Handle h, SANE_Int o, SANE_Action a, void* v,
                                              SANE_Int* i) {
  return sane_pelora1_control_option(h, o, a, v, i);
}
PELORA_EXPORT SANE_Status sane_get_parameters(SANE_Handle h, SANE_Parameters* p) {
  return sane_pelora1_get_parameters(h, p);
}
PELORA_EXPORT SANE_Status sane_start(SANE_Handle h) { return sane_pelora1_start(h); }
PELORA_EXPORT SANE_Status sane_read(SANE_Handle h, SANE_Byte* d, SANE_Int m, SANE_Int* l) {
  return sane_pelora1_read(h, d, m, l);
}
PELORA_EXPORT void sane_cancel(SANE_Handle h) { sane_pelora1_cancel(h); }
PELORA_EXPORT SANE_Status sane_set_io_mode(SANE_Handle h, SANE_Bool n) {
  return sane_pelora1_set_io_mode(h, n);
}
PELORA_EXPORT SANE_Status sane_get_select_fd(SANE_Handle h, SANE_Int* f) {
  return sane_pelora1_get_select_fd(h, f);
}

PELORA_EXPORT SANE_String_Const sane_strstatus(SANE_Status status) {
  static const char* const kTexts[] = {
      "Success",
      "Operation not supported",
      "Operation was cancelled",
      "Device busy",
      "Invalid argument",
      "End of file reached",
      "Document feeder jammed",
      "Document feeder out of documents",
      "Scanner cover is open",
      "Error during device I/O",
      "Out of memory",
      "Access to resource has been denied",
  };
  static char unknown[80];
  const int code = static_cast<int>(status);
  if (code >= 0 && code < static_cast<int>(sizeof kTexts / sizeof kTexts[0])) return kTexts[code];
  std::snprintf(unknown, sizeof unknown, "Unknown SANE status code %d", code);
  return unknown;
}
}
