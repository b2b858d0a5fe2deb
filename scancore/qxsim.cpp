// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Simulated scan-core library libQxScanCoreApi.so.3: the object, its table
// of operations and the device's state. Every operation takes the one lock
// of the state, so the reader thread and the front end's thread may call in
// at the same time.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "qxsim.h"
#include "replay.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pixel memory of one page (page.cpp), handed back when the page is
// freed.
struct PageMemory {
  void operator()(uint8_t* p) const { qxsim_page_memory_give(p, size); }
  size_t size = 0;
};
using PageBuffer = std::unique_ptr<uint8_t[], PageMemory>;

PageBuffer new_page_buffer(size_t size) {
  if (size == 0) size = 1;
  uint8_t* p = qxsim_page_memory_take(size);
  return PageBuffer(p, PageMemory{p ? size : 0});
}

// A page handed out by ReadImageData, until FreeImageData (kept afterwards
// with freed set, so that a second release is recognised).
struct Held {
  PageBuffer data;
  bool has_image = false;
  bool freed = false;
};

// A phase of the device that lasts at least some polls and some
// wall-clock time, counted from its first poll.
struct TimedPhase {
  bool pending = false;  // the phase has yet to run out
  bool started = false;
  int32_t polls = 0;
  Clock::time_point since;
};

// The scan job the device runs.
struct Job {
  bool active = false;  // started, ALLEND not yet reported
  bool ended = false;   // ALLEND reported (until the next start)
  QxsimPlan plan;
  int32_t next = 1;     // the page the device works on
  int32_t next_page_left = 0;
  TimedPhase insertion;  // waiting for a document before this page
  TimedPhase receiving;  // over: XFERREADY, the page can be read
  int32_t stall_left = 0;
  bool stalled = false;  // the last poll reported the stall's status
  Clock::time_point started;  // StartScanning, the origin of pace_ms
};

struct State {
  std::mutex mu;
  QxsimProfile profile;
  std::string trace;
  bool initialized = false;
  int32_t feeder_sheets = 0;
  Job job;
  std::map<int32_t, Held> pages;
  // Processor time spent making page images (allocation, first touch and
  // drawing): what a real device does in its own hardware. Traced with each
  // ReadImageData so that a benchmark can tell it from the backend's work.
  int64_t device_cpu_ns = 0;
};

struct Object {
  void* const* table;  // first word: the table of operations
  State* state;
};

State g_state;

void trace(State& s, const std::string& line) { qxsim_trace_write(s.trace, line); }

void trace_error(State& s, const char* op, const char* reason, int64_t pagenum = -1) {
  std::string line = "ERROR ";
  line += op;
  line += " reason=";
  line += reason;
  if (pagenum >= 0) qxsim_trace_int(line, "pagenum", pagenum);
  trace(s, line);
}

// Lock held. False, with an ERROR line, when Initialize has not succeeded.
bool usable(State& s, const char* op) {
  if (s.initialized) return true;
  trace_error(s, op, "before-Initialize");
  return false;
}

// Lock held. Releases every page image still handed out, reporting each.
void release_held(State& s, const char* op) {
  for (auto& [n, held] : s.pages)
    if (!held.freed && held.has_image) trace_error(s, op, "page-still-held", n);
  s.pages.clear();
}

uint32_t adf_value(const State& s) {
  if (s.profile.adf_inserted >= 0) return static_cast<uint32_t>(s.profile.adf_inserted);
  return s.feeder_sheets > 0 ? 2u : 0u;
}

// Lock held. The device begins work on page n.
void begin_page(State& s, int32_t n) {
  Job& j = s.job;
  j.next = n;
  bool new_sheet = n > 1 && (n - 1) % j.plan.sides == 0;
  j.next_page_left = new_sheet ? s.profile.next_page_polls : 0;
  j.insertion = TimedPhase{};
  j.insertion.pending = n == 1 || (new_sheet && s.profile.insertion_every_sheet == 1);
  j.receiving = TimedPhase{};
  j.receiving.pending = true;
}

void end_job(State& s) {
  s.job.active = false;
  s.job.ended = true;
}

// One poll of a phase: true while it lasts (this poll counted), false once
// it has run out.
bool phase_lasts(TimedPhase& phase, int32_t min_polls, int32_t min_ms) {
  if (!phase.pending) return false;
  if (!phase.started) {
    phase.started = true;
    phase.since = Clock::now();
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - phase.since).count();
  if (phase.polls < min_polls || elapsed < min_ms) {
    ++phase.polls;
    return true;
  }
  phase.pending = false;
  return false;
}

// Lock held. The status one poll reports, advancing the device.
uint32_t poll_status(State& s) {
  Job& j = s.job;
  const QxsimProfile& p = s.profile;
  if (!j.active) return j.ended ? QX_ALLEND : QX_STANDBY;
  j.stalled = p.stall != 0 && j.next == p.stall && (p.stall_polls == 0 || j.stall_left > 0);
  if (j.stalled) {
    if (j.stall_left > 0) --j.stall_left;
    return static_cast<uint32_t>(p.stall_status);
  }
  if (j.next > j.plan.pages) {
    end_job(s);
    return QX_ALLEND;
  }
  if (j.next_page_left > 0) {
    --j.next_page_left;
    return QX_WAITINGNEXTPAGE;
  }
  if (phase_lasts(j.insertion, p.insertion_polls, p.insertion_ms)) return QX_WAITINGDOCUMENTINSERTION;
  if (phase_lasts(j.receiving, p.receiving_polls, p.page_ms)) return QX_RECEIVING;
  if (p.pace_ms > 0) {
    // The device scans on at its own pace while pages wait to be read.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - j.started).count();
    if (since < int64_t{j.next} * p.pace_ms) return QX_RECEIVING;
  }
  return QX_XFERREADY;
}

Object& object_of(void*) {
  static Object object{nullptr, &g_state};
  return object;
}

State& state_of(void* self) { return *object_of(self).state; }

// ---- The operations, by table position ----

uint32_t op_initialize(void* self, void* value, uint8_t flag) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  uint32_t r = s.profile.result_initialize;
  s.initialized = r == 0;
  std::string line = "Initialize";
  qxsim_trace_hex(line, "value", reinterpret_cast<uintptr_t>(value));
  qxsim_trace_int(line, "flag", flag);
  qxsim_trace_hex(line, "result", r);
  trace(s, line);
  return r;
}

uint32_t op_uninitialize(void* self) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  release_held(s, "UnInitialize");
  s.job = Job{};
  s.initialized = false;
  trace(s, "UnInitialize result=0x0");
  return 0;
}

uint32_t op_enumerate_device(void* self, void*, void*) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "EnumerateDevice")) return QXSIM_ERR_NOT_INITIALIZED;
  trace(s, "EnumerateDevice result=0x0");
  return 0;
}

uint32_t op_select_device(void* self, const QxDeviceSelect* sel) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "SelectDevice")) return QXSIM_ERR_NOT_INITIALIZED;
  if (!sel) {
    trace_error(s, "SelectDevice", "null-record");
    return QXSIM_ERR_BAD_ARGUMENT;
  }
  uint32_t r = s.profile.result_select;
  std::string line = "SelectDevice";
  qxsim_trace_int(line, "connection_type", sel->connection_type);
  qxsim_trace_int(line, "connection_kind", sel->connection_kind);
  qxsim_trace_text(line, "name", sel->name, sizeof sel->name);
  qxsim_trace_text(line, "address", sel->address, sizeof sel->address);
  qxsim_trace_hex(line, "usb_vendor_id", sel->usb_vendor_id);
  qxsim_trace_hex(line, "usb_product_id", sel->usb_product_id);
  qxsim_trace_int(line, "reserved", sel->reserved);
  qxsim_trace_hex(line, "result", r);
  trace(s, line);
  return r;
}

uint32_t op_get_selected_dev_info(void* self, QxDeviceInfo* info) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "GetSelectedDevInfo")) return QXSIM_ERR_NOT_INITIALIZED;
  uint32_t r = info ? s.profile.result_devinfo : QXSIM_ERR_BAD_ARGUMENT;
  if (r == 0) {
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->bytes, "QXSIM", 5);
  }
  std::string line = "GetSelectedDevInfo";
  qxsim_trace_hex(line, "result", r);
  trace(s, line);
  return r;
}

uint32_t op_check_connection(void* self) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "CheckConnection")) return QXSIM_ERR_NOT_INITIALIZED;
  std::string line = "CheckConnection";
  qxsim_trace_hex(line, "result", s.profile.connection);
  trace(s, line);
  return s.profile.connection;
}

void fill_capabilities(const QxsimProfile& p, DevCapV1& cap) {
  cap.deviceCategory = p.category;
  std::memcpy(cap.resolutions, p.resolutions, sizeof cap.resolutions);
  cap.modeBlackWhite = static_cast<uint8_t>(p.mode_bw);
  cap.modeGrayErrorDiffusion = static_cast<uint8_t>(p.mode_gray_diffusion);
  cap.modeTrueGray = static_cast<uint8_t>(p.mode_true_gray);
  cap.modeColor24 = static_cast<uint8_t>(p.mode_color24);
  const int32_t* sizes[3] = {p.size_flatbed, p.size_feeder, p.size_duplex};
  for (int i = 0; i < 3; ++i) {
    cap.maxSize.pair[i][0] = sizes[i][0];
    cap.maxSize.pair[i][1] = sizes[i][1];
  }
  cap.maxSize.unit = p.size_unit;
  std::memcpy(cap.paperSizes, p.paper_sizes, sizeof cap.paperSizes);
  cap.paperSizeCount = p.paper_size_count;
  cap.srcFlatbed = static_cast<uint8_t>(p.src_flatbed);
  cap.srcAdf = static_cast<uint8_t>(p.src_feeder);
  cap.srcDuplex = static_cast<uint8_t>(p.src_duplex);
  cap.srcCardSlot = static_cast<uint8_t>(p.src_card);
  cap.adfAlignment = p.feeder_alignment;
  std::memcpy(cap.margins, p.margins, sizeof cap.margins);
  cap.marginUnit = p.margin_unit;
  cap.autoCrop = p.autocrop;
  cap.deskew[0] = p.deskew;
  cap.deskew[1] = 0;
  cap.deskew[2] = 0;
  cap.groundColor0 = p.ground_colors[0];
  cap.groundColor1 = p.ground_colors[1];
  cap.groundColor2 = p.ground_colors[2];
  cap.groundColor3 = p.ground_colors[3];
  cap.blankRemovalCap = p.blank_removal;
  cap.blankLevelCap = p.blank_level_cap;
  cap.blankLevelMax = p.blank_level_max;
  cap.blankLevelMin = p.blank_level_min;
  cap.blankLevelDef = p.blank_level_def;
  cap.multifeedDetect = p.multifeed;
}

uint32_t op_query_device_capabilities(void* self, int32_t version, DevCapV1* cap) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "QueryDeviceCapabilities")) return QXSIM_ERR_NOT_INITIALIZED;
  uint32_t r = !cap || version != 1 ? QXSIM_ERR_BAD_ARGUMENT : s.profile.result_capabilities;
  if (r == 0) {
    const DevCapV1 before = *cap;
    fill_capabilities(s.profile, *cap);
    for (int32_t i : s.profile.caps_untouched) {
      const QxsimCapField& f = kQxsimCapFields[i];
      std::memcpy(reinterpret_cast<unsigned char*>(cap) + f.offset,
                  reinterpret_cast<const unsigned char*>(&before) + f.offset, f.size);
    }
  }
  std::string line = "QueryDeviceCapabilities";
  qxsim_trace_int(line, "version", version);
  qxsim_trace_hex(line, "result", r);
  trace(s, line);
  return r;
}

uint32_t op_get_icc_profile(void* self, void*, void*) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "GetIccProfile")) return QXSIM_ERR_NOT_INITIALIZED;
  trace(s, "GetIccProfile result=0x0");
  return 0;
}

uint32_t op_get_push_scan_parameter(void* self, int32_t version, PushScanParameter* rec) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "GetPushScanParameter")) return QXSIM_ERR_NOT_INITIALIZED;
  uint32_t r = !rec || version != 1 ? QXSIM_ERR_BAD_ARGUMENT : s.profile.result_pushscan;
  if (r == 0) {
    std::memset(rec, 0, sizeof *rec);
    rec->valid = static_cast<uint8_t>(s.profile.pushscan_valid);
    rec->duplextype = s.profile.pushscan_duplex;
  }
  std::string line = "GetPushScanParameter";
  qxsim_trace_int(line, "version", version);
  qxsim_trace_int(line, "valid", r == 0 ? s.profile.pushscan_valid : 0);
  qxsim_trace_int(line, "duplextype", r == 0 ? s.profile.pushscan_duplex : 0);
  qxsim_trace_hex(line, "result", r);
  trace(s, line);
  return r;
}

uint32_t op_is_adf_inserted(void* self) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "IsAdfInserted")) return QXSIM_ERR_NOT_INITIALIZED;
  uint32_t r = adf_value(s);
  std::string line = "IsAdfInserted";
  qxsim_trace_hex(line, "result", r);
  trace(s, line);
  return r;
}

const char* source_name(int32_t source) {
  return source == QXSIM_FEEDER ? "feeder" : source == QXSIM_CARD ? "card" : "flatbed";
}

uint32_t op_start_scanning(void* self, ScanParam* param) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "StartScanning")) return QXSIM_ERR_NOT_INITIALIZED;
  if (!param) {
    trace_error(s, "StartScanning", "null-record");
    return QXSIM_ERR_BAD_ARGUMENT;
  }
  bool restarted = s.job.active;
  release_held(s, "StartScanning");
  s.job = Job{};

  std::string line = "StartScanning";
  qxsim_trace_params(line, *param);
  uint32_t r = s.profile.result_start;
  std::string reason;
  QxsimPlan plan;
  if (r == 0) r = qxsim_plan_job(s.profile, *param, s.feeder_sheets, adf_value(s), plan, reason);
  if (r == 0) {
    s.job.active = true;
    s.job.plan = plan;
    s.job.stall_left = s.profile.stall_polls;
    s.job.started = Clock::now();
    begin_page(s, 1);
    if (plan.source == QXSIM_FEEDER && s.profile.feeder_consume) s.feeder_sheets = 0;
    line += " source=";
    line += source_name(plan.source);
    qxsim_trace_int(line, "sheets", plan.sheets);
    qxsim_trace_int(line, "pages", plan.pages);
    qxsim_trace_int(line, "width", plan.width);
    qxsim_trace_int(line, "height", plan.height);
    qxsim_trace_int(line, "depth", plan.depth);
  } else if (!reason.empty()) {
    line += " reason=" + reason;
  }
  if (restarted) line += " restarted=1";
  qxsim_trace_hex(line, "result", r);
  trace(s, line);
  return r;
}

// Microseconds from the moment the device had the current page ready (its
// RECEIVING time over, and with pace_ms its place in the pace reached) to
// `now`: how long a finished page waited for its ReadImageData.
int64_t page_waited_us(const Job& j, const QxsimProfile& p, Clock::time_point now) {
  Clock::time_point ready = j.started;
  if (j.receiving.started) ready = std::max(ready, j.receiving.since + std::chrono::milliseconds(p.page_ms));
  if (p.pace_ms > 0) ready = std::max(ready, j.started + std::chrono::milliseconds(int64_t{j.next} * p.pace_ms));
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - ready).count();
  return waited > 0 ? waited : 0;
}

void trace_read(State& s, const QxsimPage& page, const ScannedBmpData& block, uint32_t r, int64_t waited_us) {
  std::string line = "ReadImageData";
  qxsim_trace_int(line, "pagenum", page.pagenum);
  qxsim_trace_hex(line, "result", r);
  qxsim_trace_int(line, "sheet", page.sheet);
  line += page.side ? " side=back" : " side=front";
  qxsim_trace_block(line, block);
  qxsim_trace_int(line, "device_cpu_us", s.device_cpu_ns / 1000);
  qxsim_trace_int(line, "waited_us", waited_us);
  trace(s, line);
}

int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

uint32_t op_read_image_data(void* self, ScannedBmpData* block, int32_t* pagenum) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "ReadImageData")) return QXSIM_ERR_NOT_INITIALIZED;
  if (!block || !pagenum) {
    trace_error(s, "ReadImageData", "null-argument");
    return QXSIM_ERR_BAD_ARGUMENT;
  }
  std::memset(block, 0, sizeof *block);
  if (s.job.active && s.job.receiving.pending && s.job.stalled) {
    // The device said XFERREADY while stalled (stall_status 3): its own
    // fault, the read fails without a page.
    *pagenum = 0;
    trace(s, "ReadImageData pagenum=0 result=0x71000002 reason=stalled");
    return QXSIM_ERR_NO_SCAN;
  }
  if (!s.job.active || s.job.receiving.pending) {
    *pagenum = 0;
    trace_error(s, "ReadImageData", s.job.active ? "not-ready" : "no-scan");
    return QXSIM_ERR_NO_SCAN;
  }
  const int64_t waited_us = page_waited_us(s.job, s.profile, Clock::now());
  QxsimPage page = qxsim_page(s.profile, s.job.plan, s.job.next);
  Held held;
  held.has_image = page.has_image;
  *block = page.block;
  const int64_t made = thread_cpu_ns();
  if (page.has_image) {
    held.data = new_page_buffer(static_cast<size_t>(page.data_bytes));
    if (!held.data) {
      // Out of memory: the page fails like a device error, without image.
      page.result = QXSIM_ERR_NO_MEMORY;
      page.has_image = false;
      held.has_image = false;
      *block = ScannedBmpData{};
    } else {
      qxsim_render(s.job.plan, page, held.data.get());
      block->pDataPtr = held.data.get();
    }
  }
  s.device_cpu_ns += thread_cpu_ns() - made;
  s.pages[page.pagenum] = std::move(held);
  *pagenum = page.pagenum;
  trace_read(s, page, *block, page.result, waited_us);
  if (page.result != 0)
    end_job(s);
  else
    begin_page(s, s.job.next + 1);
  return page.result;
}

uint32_t op_abort_scanning(void* self) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "AbortScanning")) return QXSIM_ERR_NOT_INITIALIZED;
  if (s.profile.abort_ignored == 1) {
    trace(s, "AbortScanning result=0x0 ignored=1");
    return 0;
  }
  if (s.job.active) end_job(s);
  trace(s, "AbortScanning result=0x0");
  return 0;
}

uint32_t op_free_image_data(void* self, int32_t pagenum) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "FreeImageData")) return QXSIM_ERR_NOT_INITIALIZED;
  auto it = s.pages.find(pagenum);
  uint32_t r = 0;
  if (it == s.pages.end()) {
    trace_error(s, "FreeImageData", "never-handed-out", pagenum);
    r = QXSIM_ERR_PAGE_NOT_HELD;
  } else if (it->second.freed) {
    trace_error(s, "FreeImageData", "freed-twice", pagenum);
    r = QXSIM_ERR_PAGE_NOT_HELD;
  } else {
    it->second.data.reset();
    it->second.freed = true;
  }
  std::string line = "FreeImageData";
  qxsim_trace_int(line, "pagenum", pagenum);
  qxsim_trace_hex(line, "result", r);
  trace(s, line);
  return r;
}

uint32_t op_get_scan_status(void* self) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "GetScanStatus")) return QXSIM_ERR_NOT_INITIALIZED;
  uint32_t r = poll_status(s);
  std::string line = "GetScanStatus";
  qxsim_trace_hex(line, "result", r);
  trace(s, line);
  return r;
}

uint32_t op_get_current_received_lines(void* self, int32_t value) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  if (!usable(s, "GetCurrentReceivedLines")) return QXSIM_ERR_NOT_INITIALIZED;
  std::string line = "GetCurrentReceivedLines";
  qxsim_trace_int(line, "value", value);
  line += " result=0x0";
  trace(s, line);
  return 0;
}

QxBitmapImageInfo op_get_scan_bitmap_image_info(void* self) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  QxBitmapImageInfo info{};
  if (usable(s, "GetScanBitmapImageInfo")) trace(s, "GetScanBitmapImageInfo result=0x0");
  return info;
}

// Positions the backend never calls: harmless, traced.
template <int Pos>
uint32_t op_unlisted(void* self) {
  State& s = state_of(self);
  std::lock_guard lock(s.mu);
  std::string line = "Unlisted";
  qxsim_trace_int(line, "position", Pos);
  trace(s, line);
  return 0;
}

// What an operation answers when it runs out of memory: the library's
// failure code, or an empty record; nothing may leave the C table as an
// exception.
template <typename R>
R out_of_memory_answer() {
  if constexpr (std::is_same_v<R, uint32_t>) {
    return QXSIM_ERR_NO_MEMORY;
  } else {
    return R{};
  }
}

template <auto F>
struct Guarded;

template <typename R, typename... A, R (*F)(A...)>
struct Guarded<F> {
  static R call(A... a) noexcept {
    try {
      return F(a...);
    } catch (const std::bad_alloc&) {
      return out_of_memory_answer<R>();
    }
  }
};

template <auto F>
void* entry() {
  return reinterpret_cast<void*>(&Guarded<F>::call);
}

void* const kTable[QX_TABLE_SIZE] = {
    entry<op_unlisted<0>>(),
    entry<op_unlisted<1>>(),
    entry<op_initialize>(),                   // 2
    entry<op_uninitialize>(),                 // 3
    entry<op_unlisted<4>>(),
    entry<op_unlisted<5>>(),
    entry<op_enumerate_device>(),             // 6
    entry<op_select_device>(),                // 7
    entry<op_get_selected_dev_info>(),        // 8
    entry<op_check_connection>(),             // 9
    entry<op_query_device_capabilities>(),    // 10
    entry<op_get_icc_profile>(),              // 11
    entry<op_get_push_scan_parameter>(),      // 12
    entry<op_is_adf_inserted>(),              // 13
    entry<op_unlisted<14>>(),
    entry<op_start_scanning>(),               // 15
    entry<op_read_image_data>(),              // 16
    entry<op_abort_scanning>(),               // 17
    entry<op_unlisted<18>>(),
    entry<op_free_image_data>(),              // 19
    entry<op_get_scan_status>(),              // 20
    entry<op_unlisted<21>>(),
    entry<op_unlisted<22>>(),
    entry<op_unlisted<23>>(),
    entry<op_get_current_received_lines>(),   // 24
    entry<op_get_scan_bitmap_image_info>(),   // 25
};

// The positions must agree with the ones the backend calls.
static_assert(QX_POS_INITIALIZE == 2 && QX_POS_UNINITIALIZE == 3 && QX_POS_ENUMERATE_DEVICE == 6 &&
              QX_POS_SELECT_DEVICE == 7 && QX_POS_GET_SELECTED_DEV_INFO == 8 && QX_POS_CHECK_CONNECTION == 9 &&
              QX_POS_QUERY_DEVICE_CAPABILITIES == 10 && QX_POS_GET_ICC_PROFILE == 11 &&
              QX_POS_GET_PUSH_SCAN_PARAMETER == 12 && QX_POS_IS_ADF_INSERTED == 13 &&
              QX_POS_START_SCANNING == 15 && QX_POS_READ_IMAGE_DATA == 16 && QX_POS_ABORT_SCANNING == 17 &&
              QX_POS_FREE_IMAGE_DATA == 19 && QX_POS_GET_SCAN_STATUS == 20 &&
              QX_POS_GET_CURRENT_RECEIVED_LINES == 24 && QX_POS_GET_SCAN_BITMAP_IMAGE_INFO == 25 &&
              QX_TABLE_SIZE == 26);

}  // namespace

// The factory: reads the profile (QXSIM_PROFILE, else the built-in device)
// and the trace file name (QXSIM_TRACE), resets the device and returns the
// object; NULL when the profile is unusable.
extern "C" __attribute__((visibility("default"))) void* CreateInstance() {
  State& s = g_state;
  std::lock_guard lock(s.mu);
  const char* trace_env = getenv("QXSIM_TRACE");
  s.trace = trace_env ? trace_env : "";
  const char* profile_env = getenv("QXSIM_PROFILE");
  QxsimProfile profile;
  if (!qxsim_load_profile(profile_env ? profile_env : "", profile)) {
    trace(s, "CreateInstance result=NULL reason=profile");
    return nullptr;
  }
  if (!profile.replay.empty()) return qxsim_replay_create(profile, s.trace);
  release_held(s, "CreateInstance");
  s.profile = std::move(profile);
  s.initialized = false;
  s.job = Job{};
  s.feeder_sheets = s.profile.sheets;
  Object& obj = object_of(nullptr);
  obj.table = kTable;
  std::string line = "CreateInstance";
  qxsim_trace_text(line, "profile", profile_env ? profile_env : "", 4096);
  line += " result=ok";
  trace(s, line);
  return &obj;
}
