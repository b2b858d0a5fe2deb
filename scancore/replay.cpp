// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Replay of a recorded session (recorder/, docs/recording.md). Each
// CreateInstance of the process replays the next session of the file (the
// last one again when there are no more). Within a session the n-th call of
// an operation answers as its n-th recorded call did; the reader's
// operations (GetScanStatus, ReadImageData, FreeImageData, AbortScanning,
// GetCurrentReceivedLines) are counted per job, a job running from one
// StartScanning to the next, so that a job polled more or less often than
// recorded does not shift the next one. Past the recorded calls of an
// operation the last one answers again; an operation never recorded
// answers 0 and leaves its records untouched.
//
// With replay_timing=1 a status poll or page read of a job answers no
// earlier than the recorded call ended, counted from the job's start.
// A StartScanning whose ScanParam differs from the recorded one is
// reported field by field on standard error and in the trace (MISMATCH
// lines); the job is replayed all the same.
#include "replay.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "qxrec_format.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls of a session or of a job, by operation, with the cursor of each.
struct Scope {
  uint64_t t_ns = 0;  // recorded start (CreateInstance or StartScanning)
  std::vector<const QxrecCall*> calls[QX_TABLE_SIZE];
  size_t next[QX_TABLE_SIZE] = {};
};

struct Held {
  std::unique_ptr<uint8_t[]> data;
  bool freed = false;
};

struct Replay {
  std::mutex mu;
  QxrecRecording rec;
  std::string trace;
  bool timing = true;
  Scope session;
  std::vector<Scope> jobs;  // jobs[0]: before the first StartScanning; last: past the recorded jobs
  size_t job = 0;           // the job being replayed
  size_t started = 0;       // StartScanning calls so far
  Clock::time_point job_start;
  std::map<int32_t, Held> pages;
};

struct Object {
  void* const* table;
};

Replay g_replay;
size_t g_sessions_created = 0;  // CreateInstance calls of the process in replay

bool job_scoped(uint32_t kind) {
  return kind == QX_POS_GET_SCAN_STATUS || kind == QX_POS_READ_IMAGE_DATA || kind == QX_POS_FREE_IMAGE_DATA ||
         kind == QX_POS_ABORT_SCANNING || kind == QX_POS_GET_CURRENT_RECEIVED_LINES;
}

void trace(Replay& r, const std::string& line) { qxsim_trace_write(r.trace, line); }

// Lock held. The recorded call that answers this call of kind, or null.
const QxrecCall* next_call(Replay& r, uint32_t kind) {
  Scope& scope = job_scoped(kind) ? r.jobs[r.job] : r.session;
  const auto& calls = scope.calls[kind];
  if (calls.empty()) return nullptr;
  size_t& n = scope.next[kind];
  return n < calls.size() ? calls[n++] : calls.back();
}

uint32_t result_of(const QxrecCall* c) { return c ? static_cast<uint32_t>(c->result) : 0; }

// " result=0x... record=N" (the record's number in the file, from 1).
void trace_answer(const Replay& r, std::string& line, const QxrecCall* c) {
  qxsim_trace_hex(line, "result", result_of(c));
  if (!c) {
    line += " record=none";
    return;
  }
  qxsim_trace_int(line, "record", c - r.rec.calls.data() + 1);
}

// Lock held. When the recorded call of the current job ended, on the
// replay's clock; now when timing is off.
Clock::time_point due(const Replay& r, const QxrecCall* c) {
  if (!r.timing || !c) return Clock::now();
  uint64_t end = c->t_ns + c->dur_ns;
  uint64_t from = r.jobs[r.job].t_ns;
  return r.job_start + std::chrono::nanoseconds(end > from ? end - from : 0);
}

// Lock held. Releases the pages still held, with an ERROR line for each.
void release_held(Replay& r, const char* op) {
  for (auto& [n, held] : r.pages)
    if (!held.freed && held.data) {
      std::string line = "ERROR ";
      line += op;
      line += " reason=page-still-held";
      qxsim_trace_int(line, "pagenum", n);
      trace(r, line);
    }
  r.pages.clear();
}

template <typename T>
void copy_blob(const QxrecCall* c, uint32_t tag, T* out) {
  const QxrecBlob* b = c ? qxrec_blob(*c, tag) : nullptr;
  if (out && b && b->size == sizeof(T)) std::memcpy(out, b->data, sizeof(T));
}

// An operation answered by its result alone.
template <int Pos>
uint32_t op_plain(void*) {
  Replay& r = g_replay;
  std::lock_guard lock(r.mu);
  const QxrecCall* c = next_call(r, Pos);
  if (Pos == QX_POS_UNINITIALIZE) release_held(r, "UnInitialize");
  std::string line = qxrec_kind_name(Pos);
  trace_answer(r, line, c);
  trace(r, line);
  return result_of(c);
}

uint32_t op_initialize(void*, void*, uint8_t) { return op_plain<QX_POS_INITIALIZE>(nullptr); }
template <int Pos>
uint32_t op_two_pointers(void*, void*, void*) {
  return op_plain<Pos>(nullptr);
}
uint32_t op_select_device(void*, const QxDeviceSelect*) { return op_plain<QX_POS_SELECT_DEVICE>(nullptr); }
uint32_t op_free_image_data(void*, int32_t pagenum);
uint32_t op_current_lines(void*, int32_t) { return op_plain<QX_POS_GET_CURRENT_RECEIVED_LINES>(nullptr); }

// An operation that fills a record as recorded.
template <int Pos, uint32_t Tag, typename T>
uint32_t op_filling(T* out) {
  Replay& r = g_replay;
  std::lock_guard lock(r.mu);
  const QxrecCall* c = next_call(r, Pos);
  copy_blob(c, Tag, out);
  std::string line = qxrec_kind_name(Pos);
  trace_answer(r, line, c);
  trace(r, line);
  return result_of(c);
}

uint32_t op_get_selected_dev_info(void*, QxDeviceInfo* info) {
  return op_filling<QX_POS_GET_SELECTED_DEV_INFO, QXREC_DEVINFO>(info);
}
uint32_t op_get_push_scan_parameter(void*, int32_t, PushScanParameter* rec) {
  return op_filling<QX_POS_GET_PUSH_SCAN_PARAMETER, QXREC_PUSHSCAN>(rec);
}
QxBitmapImageInfo op_get_scan_bitmap_image_info(void*) {
  QxBitmapImageInfo info{};
  op_filling<QX_POS_GET_SCAN_BITMAP_IMAGE_INFO, QXREC_BITMAP_INFO>(&info);
  return info;
}

// The capability record as the library left it: the bytes it wrote are
// written again; the bytes it left as the caller had filled them are left
// as this caller filled them.
uint32_t op_query_device_capabilities(void*, int32_t, DevCapV1* cap) {
  Replay& r = g_replay;
  std::lock_guard lock(r.mu);
  const QxrecCall* c = next_call(r, QX_POS_QUERY_DEVICE_CAPABILITIES);
  const QxrecBlob* in = c ? qxrec_blob(*c, QXREC_CAPS_IN) : nullptr;
  const QxrecBlob* out = c ? qxrec_blob(*c, QXREC_CAPS) : nullptr;
  if (cap && out && out->size == sizeof *cap) {
    auto* bytes = reinterpret_cast<uint8_t*>(cap);
    for (size_t i = 0; i < sizeof *cap; ++i)
      if (!in || in->size != sizeof *cap || in->data[i] != out->data[i]) bytes[i] = out->data[i];
  }
  std::string line = "QueryDeviceCapabilities";
  trace_answer(r, line, c);
  trace(r, line);
  return result_of(c);
}

// Lock held. Reports every difference between the recorded and the passed
// ScanParam: the named fields, then runs of other bytes.
void report_mismatch(Replay& r, size_t job, const ScanParam& recorded, const ScanParam& now) {
  auto say = [&](const std::string& what, int64_t was, int64_t is) {
    fprintf(stderr, "qxsim: replay job %zu: ScanParam %s recorded %lld, now %lld\n", job, what.c_str(),
            static_cast<long long>(was), static_cast<long long>(is));
    std::string line = "MISMATCH StartScanning";
    qxsim_trace_int(line, "job", static_cast<int64_t>(job));
    line += " field=" + what;
    qxsim_trace_int(line, "recorded", was);
    qxsim_trace_int(line, "replayed", is);
    trace(r, line);
  };
  bool named[sizeof(ScanParam)] = {};
  for (size_t i = 0; i < kQxsimParamFieldCount; ++i) {
    const QxsimParamField& f = kQxsimParamFields[i];
    std::fill(named + f.offset, named + f.offset + f.size, true);
    int32_t was = qxsim_param_get(recorded, f), is = qxsim_param_get(now, f);
    if (was != is) say(f.name, was, is);
  }
  const auto* a = reinterpret_cast<const uint8_t*>(&recorded);
  const auto* b = reinterpret_cast<const uint8_t*>(&now);
  for (size_t i = 0; i < sizeof(ScanParam); ++i)
    if (!named[i] && a[i] != b[i]) say("byte" + std::to_string(i), a[i], b[i]);
}

uint32_t op_start_scanning(void*, ScanParam* param) {
  Replay& r = g_replay;
  std::lock_guard lock(r.mu);
  release_held(r, "StartScanning");
  size_t job = ++r.started;
  // jobs: [0] before the first start, [1 .. n] the recorded jobs, [n + 1]
  // past them.
  r.job = std::min(job, r.jobs.size() - 1);
  r.job_start = Clock::now();
  const QxrecCall* c = r.job < r.jobs.size() - 1 ? next_call(r, QX_POS_START_SCANNING) : nullptr;
  std::string line = "StartScanning";
  if (param) qxsim_trace_params(line, *param);
  qxsim_trace_int(line, "job", static_cast<int64_t>(job));
  uint32_t result = result_of(c);
  if (!c) {
    fprintf(stderr, "qxsim: replay job %zu: the recording has no such job\n", job);
    trace(r, "MISMATCH StartScanning job=" + std::to_string(job) + " reason=not-recorded");
    result = QXSIM_ERR_BAD_ARGUMENT;
    line += " reason=not-recorded";
  } else if (param) {
    const QxrecBlob* b = qxrec_blob(*c, QXREC_SCANPARAM);
    ScanParam recorded{};
    if (b->size == sizeof recorded) std::memcpy(&recorded, b->data, sizeof recorded);
    report_mismatch(r, job, recorded, *param);
  }
  qxsim_trace_hex(line, "result", result);
  if (c) qxsim_trace_int(line, "record", c - r.rec.calls.data() + 1);
  trace(r, line);
  return result;
}

uint32_t op_get_scan_status(void*) {
  Replay& r = g_replay;
  std::unique_lock lock(r.mu);
  const QxrecCall* c = next_call(r, QX_POS_GET_SCAN_STATUS);
  Clock::time_point when = due(r, c);
  lock.unlock();
  std::this_thread::sleep_until(when);
  lock.lock();
  std::string line = "GetScanStatus";
  trace_answer(r, line, c);
  trace(r, line);
  return result_of(c);
}

// Lock held. The pixels of a recorded page into a buffer of its own
// (zeros when the recording kept only their size); null when memory is
// short.
std::unique_ptr<uint8_t[]> page_pixels(const QxrecCall& c, const ScannedBmpData& block) {
  size_t size = block.dataSize > 0 ? static_cast<size_t>(block.dataSize) : 1;
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]());
  const QxrecBlob* px = qxrec_blob(c, QXREC_PIXELS);
  QxrecPixels pixels;
  std::string error;
  // The recording was checked when it was loaded.
  if (data && px && qxrec_pixels(*px, pixels) && pixels.size == size && !qxrec_inflate(pixels, data.get(), error))
    fprintf(stderr, "qxsim: replay: %s\n", error.c_str());
  return data;
}

uint32_t op_read_image_data(void*, ScannedBmpData* block, int32_t* pagenum) {
  Replay& r = g_replay;
  std::unique_lock lock(r.mu);
  if (!block || !pagenum) {
    trace(r, "ERROR ReadImageData reason=null-argument");
    return QXSIM_ERR_BAD_ARGUMENT;
  }
  const QxrecCall* c = next_call(r, QX_POS_READ_IMAGE_DATA);
  Clock::time_point when = due(r, c);
  lock.unlock();
  std::this_thread::sleep_until(when);
  lock.lock();
  std::memset(block, 0, sizeof *block);
  *pagenum = 0;
  std::string line = "ReadImageData";
  if (!c) {
    // More pages read than the job had.
    trace(r, "MISMATCH ReadImageData job=" + std::to_string(r.started) + " reason=not-recorded");
    line += " pagenum=0 result=0x71000002 record=none";
    trace(r, line);
    return QXSIM_ERR_NO_SCAN;
  }
  copy_blob(c, QXREC_BLOCK, block);
  *pagenum = static_cast<int32_t>(c->args[0]);
  uint32_t result = result_of(c);
  if (block->pDataPtr) {
    Held held;
    held.data = page_pixels(*c, *block);
    if (!held.data) {
      *block = ScannedBmpData{};
      result = QXSIM_ERR_NO_MEMORY;
    }
    block->pDataPtr = held.data.get();
    r.pages[*pagenum] = std::move(held);
  }
  qxsim_trace_int(line, "pagenum", *pagenum);
  qxsim_trace_hex(line, "result", result);
  qxsim_trace_block(line, *block);
  qxsim_trace_int(line, "record", c - r.rec.calls.data() + 1);
  trace(r, line);
  return result;
}

uint32_t op_free_image_data(void*, int32_t pagenum) {
  Replay& r = g_replay;
  std::lock_guard lock(r.mu);
  const QxrecCall* c = next_call(r, QX_POS_FREE_IMAGE_DATA);
  auto it = r.pages.find(pagenum);
  const char* fault = it == r.pages.end() ? nullptr : it->second.freed ? "freed-twice" : nullptr;
  if (fault) {
    trace(r, std::string("ERROR FreeImageData reason=") + fault + " pagenum=" + std::to_string(pagenum));
  } else if (it != r.pages.end()) {
    it->second.data.reset();
    it->second.freed = true;
  }
  std::string line = "FreeImageData";
  qxsim_trace_int(line, "pagenum", pagenum);
  trace_answer(r, line, c);
  trace(r, line);
  return result_of(c);
}

uint64_t op_unlisted_any(uint32_t pos) {
  Replay& r = g_replay;
  std::lock_guard lock(r.mu);
  const QxrecCall* c = next_call(r, pos);
  std::string line = "Unlisted";
  qxsim_trace_int(line, "position", pos);
  trace_answer(r, line, c);
  trace(r, line);
  return result_of(c);
}

template <int Pos>
uint64_t op_unlisted(void*) {
  return op_unlisted_any(Pos);
}

template <typename F>
void* entry(F f) {
  return reinterpret_cast<void*>(f);
}

void* const kTable[QX_TABLE_SIZE] = {
    entry(op_unlisted<0>),
    entry(op_unlisted<1>),
    entry(op_initialize),
    entry(op_plain<QX_POS_UNINITIALIZE>),
    entry(op_unlisted<4>),
    entry(op_unlisted<5>),
    entry(op_two_pointers<QX_POS_ENUMERATE_DEVICE>),
    entry(op_select_device),
    entry(op_get_selected_dev_info),
    entry(op_plain<QX_POS_CHECK_CONNECTION>),
    entry(op_query_device_capabilities),
    entry(op_two_pointers<QX_POS_GET_ICC_PROFILE>),
    entry(op_get_push_scan_parameter),
    entry(op_plain<QX_POS_IS_ADF_INSERTED>),
    entry(op_unlisted<14>),
    entry(op_start_scanning),
    entry(op_read_image_data),
    entry(op_plain<QX_POS_ABORT_SCANNING>),
    entry(op_unlisted<18>),
    entry(op_free_image_data),
    entry(op_get_scan_status),
    entry(op_unlisted<21>),
    entry(op_unlisted<22>),
    entry(op_unlisted<23>),
    entry(op_current_lines),
    entry(op_get_scan_bitmap_image_info),
};

Object g_object{kTable};

// Lock held. Splits session number n (from 1; the last when there are
// fewer) into its scopes; returns its CreateInstance record.
const QxrecCall* pick_session(Replay& r, size_t n) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < r.rec.calls.size(); ++i)
    if (r.rec.calls[i].kind == QXREC_CREATE_INSTANCE) starts.push_back(i);
  size_t s = std::min(n, starts.size()) - 1;
  size_t begin = starts[s], end = s + 1 < starts.size() ? starts[s + 1] : r.rec.calls.size();
  const QxrecCall* create = &r.rec.calls[begin];
  r.session = Scope{};
  r.session.t_ns = create->t_ns;
  r.jobs.assign(1, Scope{});
  r.jobs[0].t_ns = create->t_ns;
  for (size_t i = begin + 1; i < end; ++i) {
    const QxrecCall& c = r.rec.calls[i];
    if (c.kind == QX_POS_START_SCANNING) {
      r.jobs.emplace_back();
      r.jobs.back().t_ns = c.t_ns;
    }
    if (c.kind >= QX_TABLE_SIZE) continue;
    (job_scoped(c.kind) ? r.jobs.back() : r.session).calls[c.kind].push_back(&c);
  }
  r.jobs.emplace_back();  // past the recorded jobs: nothing recorded
  r.job = 0;
  r.started = 0;
  r.job_start = Clock::now();
  return create;
}

// Keeps the library loaded when its caller closes it, so that the count
// of sessions survives sane_exit and the next sane_init of the process
// (a simulation is unloaded as usual).
void stay_loaded() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&stay_loaded), &self) && self.dli_fname)
    dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

void* qxsim_replay_create(const QxsimProfile& profile, const std::string& trace_path) {
  Replay& r = g_replay;
  std::lock_guard lock(r.mu);
  r.trace = trace_path;
  release_held(r, "CreateInstance");
  std::string line = "CreateInstance";
  qxsim_trace_text(line, "replay", profile.replay.c_str(), 4096);
  std::string error;
  QxrecRecording rec;
  if (!qxrec_load(profile.replay, rec, error)) {
    fprintf(stderr, "qxsim: %s\n", error.c_str());
    trace(r, line + " result=NULL reason=recording");
    return nullptr;
  }
  r.rec = std::move(rec);
  r.timing = profile.replay_timing != 0;
  stay_loaded();
  const QxrecCall* create = pick_session(r, ++g_sessions_created);
  qxsim_trace_int(line, "record", create - r.rec.calls.data() + 1);
  if (create->result == 0) {
    trace(r, line + " result=NULL reason=recorded");
    return nullptr;
  }
  trace(r, line + " result=ok");
  return &g_object;
}
