// Scan engine (stub until the scan unit lands).
#include "scan.h"

#include "pelora1.h"

int debug_margin = 0;

int initialize_pagelink(My_Scanner*) { return 0; }
int add_page_to_pagelink(My_Scanner*, const ScannedBmpData*, int32_t, int32_t) { return -1; }
PageRecord* get_page_from_pagelink(My_Scanner*, int32_t, int*) { return nullptr; }
int unlock_last_pagelink_mutex(My_Scanner*) { return -1; }
int remove_page_from_pagelink(My_Scanner*, int32_t) { return -1; }
int remove_page_link(My_Scanner*) { return -1; }
int debug_print_all_pagelink(My_Scanner*) { return -1; }
SANE_Status scan_job_start(My_Scanner*) { return SANE_STATUS_INVAL; }
int debug_print_scan_setting(const ScanParam*) { return 0; }
void* scan_all_page(void*) { return nullptr; }
int read_one_page(My_Scanner*) { return 3; }
int scan_job_end(My_Scanner*) { return 0; }
int get_rawdata_from_qx_bmp(My_Scanner*, PageRecord*, SANE_Byte*, SANE_Int, SANE_Int* len) {
  *len = 0;
  return GRFQX_ERROR;
}
int check_next_end_of_job(My_Scanner*) { return 1; }
SANE_Status my_sane_start(My_Scanner*) { return SANE_STATUS_INVAL; }
SANE_Status my_sane_read(My_Scanner*, SANE_Byte*, SANE_Int, SANE_Int*) { return SANE_STATUS_INVAL; }
int my_sane_cancel(My_Scanner*) { return 0; }
void scan_enter_call(My_Scanner* h) { h->calls_in_progress.fetch_add(1); }
void scan_leave_call(My_Scanner* h) { h->calls_in_progress.fetch_sub(1); }
int scan_call_in_progress(const My_Scanner* h) { return h->calls_in_progress.load() > 0; }
void scan_cancel_async(My_Scanner* h) { h->cancelled.store(1); }
