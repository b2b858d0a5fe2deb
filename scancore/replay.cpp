// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Replay of a recorded session (recorder/, docs/recording.md). Each
// CreateInstance of the process replays the next session of the file (the
// last one again when there are no more). Within a session the n-th call of
// an operation answers as its n-th recorded call did; the reader's
// operations (GetScanStatus, ReadImageData, FreeImageData, AbortScanning,
// GetCurrentReceivedLines) are counted per job, a job running from one
// StartScanning to the next, so that a job polled more or less often than
// recorded does not shift the next one.
//
// Every call is checked against the recording: each argument and record
// passed that differs is reported field by field on standard error and in
// the trace (MISMATCH lines), and the call is replayed all the same. A call
// past the recorded ones of its operation is reported as not recorded and
// fails, so that the backend's own handling of a failing library ends the
// job (a recording cut short never repeats its last answer).
//
// With replay_timing=1 every call takes as long as it did when it was
// recorded, and a job's status polls and page reads answer no earlier than
// the recorded call ended, counted from the job's start; no wait is longer
// than kMaxWait, and UnInitialize, CreateInstance and StartScanning end
// the waits of other threads.
#include "replay.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "qxrec_format.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest a replayed call waits, whatever the recording says.
constexpr auto kMaxWait = std::chrono::seconds(30);

// What a call past the recorded ones answers: a failure, and for the
// status poll XFERREADY, so that the backend asks for the page and meets
// the failure of the read.
constexpr uint32_t kNotRecorded = QXSIM_ERR_NO_SCAN;

// Calls of a session or of a job, by operation, with the cursor of each.
struct Scope {
  uint64_t t_ns = 0;  // recorded start (CreateInstance or StartScanning)
  std::vector<const QxrecCall*> calls[QX_TABLE_SIZE];
  size_t next[QX_TABLE_SIZE] = {};
  uint64_t last_status = UINT64_MAX;  // the status poll's last answer in this job
};

struct Held {
  std::unique_ptr<uint8_t[]> data;
  bool freed = false;
};

struct Replay {
  std::mutex mu;
  std::condition_variable woken;  // waits end early when epoch changes
  uint64_t epoch = 0;
  uint64_t loaded = 0;  // recordings loaded: a wait across a CreateInstance drops its recorded call
  QxrecRecording rec;
  QxrecRecording parent;  // a forked child's recording: its parent's, whose records begin the session
  std::string trace;
  std::string path;
  bool timing = true;
  Scope session;
  std::vector<Scope> jobs;  // jobs[0]: before the first StartScanning; last: past the recorded jobs
  size_t job = 0;           // the job being replayed
  size_t started = 0;       // StartScanning calls so far
  Clock::time_point job_start;
  std::map<int32_t, Held> pages;
  bool told_not_recorded[QX_TABLE_SIZE] = {};  // per job: standard error once per operation
  bool open = false;     // a session is being replayed: its unmade calls not yet reported
  bool forked = false;   // this process is a forked child of the one that loaded the recording
};

struct Object {
  void* const* table;
};

// Made at the first replayed call and never destroyed: the report at the
// process's exit reads it (a replaying library stays loaded). A library
// that does not replay makes none: it is loaded and unloaded with the
// backend at every sane_init and sane_exit.
std::atomic<Replay*> g_replay_made{nullptr};

Replay& replay_state() {
  static Replay* const made = [] {
    Replay* r = new Replay;
    g_replay_made.store(r);
    return r;
  }();
  return *made;
}
size_t g_sessions_created = 0;  // CreateInstance calls of the process in replay

bool job_scoped(uint32_t kind) {
  return kind == QX_POS_GET_SCAN_STATUS || kind == QX_POS_READ_IMAGE_DATA || kind == QX_POS_FREE_IMAGE_DATA ||
         kind == QX_POS_ABORT_SCANNING || kind == QX_POS_GET_CURRENT_RECEIVED_LINES;
}

void trace(Replay& r, const std::string& line) { qxsim_trace_write(r.trace, line); }

// Lock held. A MISMATCH line for the trace, and the same on standard
// error.
void mismatch(Replay& r, const char* op, const std::string& field, const std::string& recorded,
              const std::string& replayed) {
  // The scan parameters are named as the record they are.
  const char* label = std::strcmp(op, "StartScanning") == 0 ? "ScanParam" : op;
  fprintf(stderr, "qxsim: replay job %zu: %s %s recorded %s, now %s\n", r.started, label, field.c_str(),
          recorded.c_str(), replayed.c_str());
  std::string line = std::string("MISMATCH ") + op;
  qxsim_trace_int(line, "job", static_cast<int64_t>(r.started));
  line += " field=" + field + " recorded=" + recorded + " replayed=" + replayed;
  trace(r, line);
}

// Lock held. The recorded call that answers this call of kind, or null
// (reported: the recording has no such call).
const QxrecCall* next_call(Replay& r, uint32_t kind) {
  if (r.forked) {
    // The recording holds the calls of the process that loaded it; a
    // forked child's are in a file of its own.
    if (!r.told_not_recorded[kind]) {
      r.told_not_recorded[kind] = true;
      fprintf(stderr, "qxsim: replay: %s: %s in a forked child: the recording holds its parent's calls, not the "
                      "child's (they are in the child's own recording)\n", r.path.c_str(), qxrec_kind_name(kind));
    }
    trace(r, std::string("MISMATCH ") + qxrec_kind_name(kind) + " reason=forked");
    return nullptr;
  }
  Scope& scope = job_scoped(kind) ? r.jobs[r.job] : r.session;
  const auto& calls = scope.calls[kind];
  size_t& n = scope.next[kind];
  if (n < calls.size()) return calls[n++];
  ++n;
  if (!r.told_not_recorded[kind]) {
    r.told_not_recorded[kind] = true;
    fprintf(stderr, "qxsim: replay job %zu: %s call %zu is not in the recording (%zu recorded)\n", r.started,
            qxrec_kind_name(kind), n, calls.size());
  }
  std::string line = std::string("MISMATCH ") + qxrec_kind_name(kind);
  qxsim_trace_int(line, "job", static_cast<int64_t>(r.started));
  qxsim_trace_int(line, "call", static_cast<int64_t>(n));
  trace(r, line + " reason=not-recorded");
  return nullptr;
}

// Lock held. Compares the integer arguments of a call with the recorded
// ones (names: the operation's argument names).
void check_args(Replay& r, const QxrecCall* c, uint32_t kind, std::initializer_list<int64_t> now,
                std::initializer_list<const char*> names) {
  if (!c) return;
  size_t i = 0;
  auto name = names.begin();
  for (int64_t v : now) {
    if (i < c->args.size() && c->args[i] != v)
      mismatch(r, qxrec_kind_name(kind), *name, std::to_string(c->args[i]), std::to_string(v));
    ++i, ++name;
  }
}

// Lock held (released while waiting). Waits until when, at most kMaxWait,
// or until another thread ends the waits. The recorded call c answering
// the call is dropped (null) when a CreateInstance replaced the recording
// meanwhile.
void wait_until(std::unique_lock<std::mutex>& lock, Replay& r, Clock::time_point when, const QxrecCall*& c) {
  Clock::time_point latest = Clock::now() + kMaxWait;
  uint64_t epoch = r.epoch, loaded = r.loaded;
  r.woken.wait_until(lock, std::min(when, latest), [&] { return r.epoch != epoch; });
  if (r.loaded != loaded) c = nullptr;
}

// Lock held. Ends the waits of other threads.
void wake_all(Replay& r) {
  ++r.epoch;
  r.woken.notify_all();
}

// Lock held (released while waiting). A call of the session takes as long
// as its recorded call did.
void pace(std::unique_lock<std::mutex>& lock, Replay& r, const QxrecCall*& c, Clock::time_point start) {
  if (r.timing && c) wait_until(lock, r, start + std::chrono::nanoseconds(c->dur_ns), c);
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

// Lock held. At the end of a session (UnInitialize, the next
// CreateInstance or the process's exit): every recorded call the replay
// never made, in the order of the file, on standard error (the first
// kMaxTold) and each in the trace. What the recorded session did and this
// one did not (a cancel, a page read, a whole job) is the difference.
void report_unmade(Replay& r) {
  if (!r.open || r.forked) return;
  r.open = false;
  std::vector<std::pair<const QxrecCall*, size_t>> unmade;  // call, job (0: outside jobs)
  auto collect = [&](const Scope& scope, size_t job) {
    for (uint32_t k = 0; k < QX_TABLE_SIZE; ++k)
      for (size_t i = scope.next[k]; i < scope.calls[k].size(); ++i) unmade.emplace_back(scope.calls[k][i], job);
  };
  collect(r.session, 0);
  for (size_t j = 0; j + 1 < r.jobs.size(); ++j) collect(r.jobs[j], j);
  std::sort(unmade.begin(), unmade.end());
  constexpr size_t kMaxTold = 20;
  size_t told = 0;
  for (const auto& [c, job] : unmade) {
    long number = c - r.rec.calls.data() + 1;
    // A recorded StartScanning is job n's start.
    size_t in_job = c->kind == QX_POS_START_SCANNING ? 0 : job;
    if (told < kMaxTold) {
      fprintf(stderr, "qxsim: replay: %s: recorded call not made: %s (record %ld%s)%s\n", r.path.c_str(),
              qxrec_kind_name(c->kind), number, in_job ? (", job " + std::to_string(in_job)).c_str() : "",
              c->kind == QX_POS_ABORT_SCANNING ? ": the recorded session cancelled here" : "");
    }
    ++told;
    std::string line = std::string("MISMATCH ") + qxrec_kind_name(c->kind);
    if (in_job) qxsim_trace_int(line, "job", static_cast<int64_t>(in_job));
    qxsim_trace_int(line, "record", number);
    trace(r, line + " reason=not-made");
  }
  if (told > kMaxTold)
    fprintf(stderr, "qxsim: replay: %s: %zu more recorded calls not made (in the trace)\n", r.path.c_str(),
            told - kMaxTold);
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
// An operation answered by its result alone, its arguments checked.
template <int Pos>
uint32_t op_args(std::initializer_list<int64_t> now, std::initializer_list<const char*> names) {
  Replay& r = replay_state();
  Clock::time_point start = Clock::now();
  std::unique_lock lock(r.mu);
  const QxrecCall* c = next_call(r, Pos);
  check_args(r, c, Pos, now, names);
  pace(lock, r, c, start);
  if (Pos == QX_POS_UNINITIALIZE) {
    release_held(r, "UnInitialize");
    wake_all(r);
    report_unmade(r);
  }
  std::string line = qxrec_kind_name(Pos);
  trace_answer(r, line, c);
  trace(r, line);
  // Not recorded: a failure (CheckConnection: not connected).
  if (!c) return Pos == QX_POS_CHECK_CONNECTION ? 0 : kNotRecorded;
  return result_of(c);
}

template <int Pos>
uint32_t op_plain(void*) {
  return op_args<Pos>({}, {});
}

uint32_t op_initialize(void*, void* value, uint8_t flag) {
  return op_args<QX_POS_INITIALIZE>({static_cast<int64_t>(reinterpret_cast<uintptr_t>(value)), flag},
                                    {"value", "flag"});
}
template <int Pos>
uint32_t op_two_pointers(void*, void* a, void* b) {
  return op_args<Pos>({static_cast<int64_t>(reinterpret_cast<uintptr_t>(a)),
                       static_cast<int64_t>(reinterpret_cast<uintptr_t>(b))},
                      {"pointer1", "pointer2"});
}
uint32_t op_free_image_data(void*, int32_t pagenum);
uint32_t op_current_lines(void*, int32_t value) {
  return op_args<QX_POS_GET_CURRENT_RECEIVED_LINES>({value}, {"value"});
}

// Lock held. The device-selection record against the recorded one, field
// by field.
void check_select(Replay& r, const QxrecCall* c, const QxDeviceSelect* sel) {
  const QxrecBlob* b = c ? qxrec_blob(*c, QXREC_SELECT) : nullptr;
  bool stripped = r.rec.flags & QXREC_FLAG_NO_ADDRESSES;
  if (!b) return;
  if ((b->size == 0) != (sel == nullptr)) {
    mismatch(r, "SelectDevice", "record", b->size ? "passed" : "null", sel ? "passed" : "null");
    return;
  }
  if (!sel) return;
  QxDeviceSelect was{};
  std::memcpy(&was, b->data, sizeof was);
  auto text = [](const char* t, size_t max) {
    std::string v;
    qxsim_trace_text(v, "v", t, max);
    return v.substr(3);
  };
  auto number = [&](const char* field, int64_t a, int64_t n) {
    if (a != n) mismatch(r, "SelectDevice", field, std::to_string(a), std::to_string(n));
  };
  number("connection_type", was.connection_type, sel->connection_type);
  number("connection_kind", was.connection_kind, sel->connection_kind);
  if (!stripped && std::memcmp(was.name, sel->name, sizeof was.name) != 0)
    mismatch(r, "SelectDevice", "name", text(was.name, sizeof was.name), text(sel->name, sizeof sel->name));
  if (!stripped && std::memcmp(was.address, sel->address, sizeof was.address) != 0)
    mismatch(r, "SelectDevice", "address", text(was.address, sizeof was.address),
             text(sel->address, sizeof sel->address));
  number("usb_vendor_id", was.usb_vendor_id, sel->usb_vendor_id);
  number("usb_product_id", was.usb_product_id, sel->usb_product_id);
  number("reserved", was.reserved, sel->reserved);
}

uint32_t op_select_device(void*, const QxDeviceSelect* sel) {
  Replay& r = replay_state();
  Clock::time_point start = Clock::now();
  std::unique_lock lock(r.mu);
  const QxrecCall* c = next_call(r, QX_POS_SELECT_DEVICE);
  check_select(r, c, sel);
  pace(lock, r, c, start);
  std::string line = "SelectDevice";
  trace_answer(r, line, c);
  trace(r, line);
  return c ? result_of(c) : kNotRecorded;
}

// An operation that fills a record as recorded.
template <int Pos, uint32_t Tag, typename T>
uint32_t op_filling(T* out, std::initializer_list<int64_t> now = {}, std::initializer_list<const char*> names = {}) {
  Replay& r = replay_state();
  Clock::time_point start = Clock::now();
  std::unique_lock lock(r.mu);
  const QxrecCall* c = next_call(r, Pos);
  check_args(r, c, Pos, now, names);
  pace(lock, r, c, start);
  copy_blob(c, Tag, out);
  std::string line = qxrec_kind_name(Pos);
  trace_answer(r, line, c);
  trace(r, line);
  return c ? result_of(c) : kNotRecorded;
}

uint32_t op_get_selected_dev_info(void*, QxDeviceInfo* info) {
  return op_filling<QX_POS_GET_SELECTED_DEV_INFO, QXREC_DEVINFO>(info);
}
uint32_t op_get_push_scan_parameter(void*, int32_t version, PushScanParameter* rec) {
  return op_filling<QX_POS_GET_PUSH_SCAN_PARAMETER, QXREC_PUSHSCAN>(rec, {version}, {"version"});
}
QxBitmapImageInfo op_get_scan_bitmap_image_info(void*) {
  QxBitmapImageInfo info{};
  op_filling<QX_POS_GET_SCAN_BITMAP_IMAGE_INFO, QXREC_BITMAP_INFO>(&info);
  return info;
}

// Lock held. Writes again into out the bytes the library changed between
// the recorded blobs before and after (the bytes it left as the caller had
// filled them stay as this caller filled them).
void apply_written(const QxrecBlob* before, const QxrecBlob* after, uint8_t* out, size_t size) {
  if (!out || !after || after->size != size) return;
  for (size_t i = 0; i < size; ++i)
    if (!before || before->size != size || before->data[i] != after->data[i]) out[i] = after->data[i];
}

// The capability record as the library left it: the bytes it wrote are
// written again; the bytes it left as the caller had filled them are left
// as this caller filled them.
uint32_t op_query_device_capabilities(void*, int32_t version, DevCapV1* cap) {
  Replay& r = replay_state();
  Clock::time_point start = Clock::now();
  std::unique_lock lock(r.mu);
  const QxrecCall* c = next_call(r, QX_POS_QUERY_DEVICE_CAPABILITIES);
  check_args(r, c, QX_POS_QUERY_DEVICE_CAPABILITIES, {version}, {"version"});
  pace(lock, r, c, start);
  if (c)
    apply_written(qxrec_blob(*c, QXREC_CAPS_IN), qxrec_blob(*c, QXREC_CAPS), reinterpret_cast<uint8_t*>(cap),
                  sizeof *cap);
  std::string line = "QueryDeviceCapabilities";
  trace_answer(r, line, c);
  trace(r, line);
  return c ? result_of(c) : kNotRecorded;
}

// Lock held. Reports every difference between the recorded and the passed
// ScanParam: the named fields, then runs of other bytes.
void report_mismatch(Replay& r, size_t job, const ScanParam& recorded, const ScanParam& now) {
  (void)job;
  auto say = [&](const std::string& what, int64_t was, int64_t is) {
    mismatch(r, "StartScanning", what, std::to_string(was), std::to_string(is));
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
  Replay& r = replay_state();
  Clock::time_point start = Clock::now();
  std::unique_lock lock(r.mu);
  release_held(r, "StartScanning");
  wake_all(r);
  size_t job = ++r.started;
  // jobs: [0] before the first start, [1 .. n] the recorded jobs, [n + 1]
  // past them.
  r.job = std::min(job, r.jobs.size() - 1);
  std::fill(std::begin(r.told_not_recorded), std::end(r.told_not_recorded), false);
  r.job_start = start;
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
    // The fields the library wrote during the call, written again.
    apply_written(b, qxrec_blob(*c, QXREC_SCANPARAM_OUT), reinterpret_cast<uint8_t*>(param), sizeof *param);
  }
  pace(lock, r, c, start);
  qxsim_trace_hex(line, "result", result);
  if (c) qxsim_trace_int(line, "record", c - r.rec.calls.data() + 1);
  trace(r, line);
  return result;
}

// A status that says the device is still on its way (receiving, waiting
// for the next page or for a document): how many of them a backend sees
// depends on when it polls, not on what the device did.
bool waiting_status(const QxrecCall* c) {
  return c->result == QX_STANDBY || c->result == QX_WAITINGNEXTPAGE || c->result == QX_RECEIVING ||
         c->result == QX_WAITINGDOCUMENTINSERTION;
}

// How far ahead a status poll with replay_timing=1 waits for the recorded
// device's next status rather than repeat the one the backend saw last: a
// poll interval of the backend's (200 ms).
constexpr uint64_t kPollHorizonNs = 200ull * 1000 * 1000;

// Lock held. Status answers follow the recorded device's timeline, not the
// count of polls: a backend's poll interval is cut short by other events,
// so how many waiting statuses it meets depends on when it polls. With
// replay_timing=0 the waiting statuses before the next status that is not
// one (a page ready, the end) are passed over, as the device would be
// there already. With replay_timing=1 those whose next recorded poll is
// already due on the replay's clock are (a poll answers the status the
// recorded device had at that moment, so that a replay behind the
// recorded timeline catches up instead of drifting). The ones passed over
// count as made.
void skip_waiting_polls(Replay& r) {
  if (r.forked) return;
  Scope& scope = r.jobs[r.job];
  const auto& polls = scope.calls[QX_POS_GET_SCAN_STATUS];
  size_t& n = scope.next[QX_POS_GET_SCAN_STATUS];
  if (!r.timing) {
    size_t m = n;
    while (m < polls.size() && waiting_status(polls[m])) ++m;
    if (m < polls.size()) n = m;
    return;
  }
  uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           Clock::now() - r.job_start).count()) + scope.t_ns;
  while (n + 1 < polls.size() && waiting_status(polls[n]) && polls[n + 1]->t_ns <= now) ++n;
  // The status the backend saw last once more, while the device's next
  // one is due within a poll interval: the poll waits for that one, as a
  // backend that had polled then would have met it.
  while (n + 1 < polls.size() && waiting_status(polls[n]) && polls[n]->result == scope.last_status &&
         polls[n + 1]->t_ns <= now + kPollHorizonNs)
    ++n;
}

uint32_t op_get_scan_status(void*) {
  Replay& r = replay_state();
  std::unique_lock lock(r.mu);
  skip_waiting_polls(r);
  const QxrecCall* c = next_call(r, QX_POS_GET_SCAN_STATUS);
  if (c && !r.forked) r.jobs[r.job].last_status = c->result;
  wait_until(lock, r, due(r, c), c);
  std::string line = "GetScanStatus";
  trace_answer(r, line, c);
  trace(r, line);
  return c ? result_of(c) : QX_XFERREADY;
}

// Lock held. The pixels of a recorded page into a buffer of its own, of
// the bytes the recording holds (zeros when it kept only their size; one
// byte for a failed read's block, whose pixels were not taken); null when
// memory is short or the recorded pixels are damaged (said in error).
std::unique_ptr<uint8_t[]> page_pixels(const QxrecCall& c, std::string& error) {
  const QxrecBlob* px = qxrec_blob(c, QXREC_PIXELS);
  const QxrecBlob* sum = qxrec_blob(c, QXREC_PIXEL_SUM);
  QxrecPixels pixels;
  size_t size = 1;
  if ((px || sum) && qxrec_pixels(px ? *px : *sum, pixels) && pixels.size > 0) size = pixels.size;
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]());
  if (!data) {
    error = "no memory for a page of " + std::to_string(size) + " bytes";
    return data;
  }
  if (px && !qxrec_inflate(pixels, data.get(), error)) data.reset();
  return data;
}

uint32_t op_read_image_data(void*, ScannedBmpData* block, int32_t* pagenum) {
  Replay& r = replay_state();
  std::unique_lock lock(r.mu);
  if (!block || !pagenum) {
    trace(r, "ERROR ReadImageData reason=null-argument");
    return QXSIM_ERR_BAD_ARGUMENT;
  }
  const QxrecCall* c = next_call(r, QX_POS_READ_IMAGE_DATA);
  // The page is inflated before the wait, so that the call ends when the
  // recorded one did.
  Held held;
  std::string error;
  ScannedBmpData recorded{};
  copy_blob(c, QXREC_BLOCK, &recorded);
  if (c && recorded.pDataPtr) held.data = page_pixels(*c, error);
  wait_until(lock, r, due(r, c), c);
  std::memset(block, 0, sizeof *block);
  *pagenum = 0;
  std::string line = "ReadImageData";
  if (!c) {
    // More pages read than the job had.
    line += " pagenum=0 result=0x71000002 record=none";
    trace(r, line);
    return kNotRecorded;
  }
  *block = recorded;
  *pagenum = static_cast<int32_t>(c->args[0]);
  uint32_t result = result_of(c);
  if (block->pDataPtr) {
    if (!held.data) {
      fprintf(stderr, "qxsim: replay: %s: record %td (ReadImageData): %s\n", r.path.c_str(),
              c - r.rec.calls.data() + 1, error.c_str());
      trace(r, "MISMATCH ReadImageData job=" + std::to_string(r.started) + " reason=pixels");
      *block = ScannedBmpData{};
      result = QXSIM_ERR_NO_MEMORY;
    } else {
      block->pDataPtr = held.data.get();
      r.pages[*pagenum] = std::move(held);
    }
  }
  qxsim_trace_int(line, "pagenum", *pagenum);
  qxsim_trace_hex(line, "result", result);
  qxsim_trace_block(line, *block);
  qxsim_trace_int(line, "record", c - r.rec.calls.data() + 1);
  trace(r, line);
  return result;
}

// Lock held. Brings the job's first recorded hand-back of page pagenum
// not yet made to the front of those still to come: the backend's page
// reader and the front end's thread hand images back, whichever comes
// first, so their order across pages is the moment's, not the device's.
void hand_back_in_page_order(Replay& r, int32_t pagenum) {
  if (r.forked) return;
  Scope& scope = r.jobs[r.job];
  auto& calls = scope.calls[QX_POS_FREE_IMAGE_DATA];
  const size_t n = scope.next[QX_POS_FREE_IMAGE_DATA];
  for (size_t k = n; k < calls.size(); ++k) {
    if (calls[k]->args.empty() || calls[k]->args[0] != pagenum) continue;
    std::rotate(calls.begin() + static_cast<std::ptrdiff_t>(n), calls.begin() + static_cast<std::ptrdiff_t>(k),
                calls.begin() + static_cast<std::ptrdiff_t>(k + 1));
    return;
  }
}

uint32_t op_free_image_data(void*, int32_t pagenum) {
  Replay& r = replay_state();
  std::lock_guard lock(r.mu);
  hand_back_in_page_order(r, pagenum);
  const QxrecCall* c = next_call(r, QX_POS_FREE_IMAGE_DATA);
  check_args(r, c, QX_POS_FREE_IMAGE_DATA, {pagenum}, {"pagenum"});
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
  return c ? result_of(c) : kNotRecorded;
}

// Positions the backend does not use: their results are not recorded; 0.
uint64_t op_unlisted_any(uint32_t pos) {
  Replay& r = replay_state();
  std::lock_guard lock(r.mu);
  std::string line = "Unlisted";
  qxsim_trace_int(line, "position", pos);
  trace(r, line + " result=0x0 record=none");
  return 0;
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
    if (c.kind >= QX_TABLE_SIZE) continue;  // CreateInstance, information, begun and end records
    (job_scoped(c.kind) ? r.jobs.back() : r.session).calls[c.kind].push_back(&c);
  }
  r.jobs.emplace_back();  // past the recorded jobs: nothing recorded
  r.open = true;
  r.job = 0;
  r.started = 0;
  std::fill(std::begin(r.told_not_recorded), std::end(r.told_not_recorded), false);
  r.job_start = Clock::now();
  return create;
}

// At the process's exit, the session still open is reported as
// UnInitialize would have.
__attribute__((destructor)) void report_at_exit() {
  Replay* made = g_replay_made.load();
  if (!made) return;
  Replay& r = *made;
  std::lock_guard lock(r.mu);
  report_unmade(r);
}

void forked_child() { replay_state().forked = true; }

// The value of a key of the information record, or "".
std::string info_value(const QxrecRecording& rec, const std::string& key) {
  for (const QxrecCall& c : rec.calls) {
    if (c.kind != QXREC_INFO) continue;
    const QxrecBlob* b = qxrec_blob(c, QXREC_INFO_TEXT);
    std::string text(reinterpret_cast<const char*>(b->data), b->size);
    size_t at = ("\n" + text).find("\n" + key + "=");
    if (at == std::string::npos) return "";
    size_t eol = text.find('\n', at);
    return text.substr(at + key.size() + 1, eol == std::string::npos ? std::string::npos : eol - at - key.size() - 1);
  }
  return "";
}

// Lock held. A forked child's recording begins with the object it
// inherited: its session is replayed after the records its parent's file
// had at the fork (from the parent's last CreateInstance before them), so
// that a front end that makes the parent's calls and then the child's
// meets both. Without the parent's file (or when it does not fit) the
// replay says that it cannot, and the calls made before the fork fail as
// not recorded.
void prefix_parent(Replay& r) {
  r.parent = QxrecRecording{};
  std::string parent = info_value(r.rec, "parent_file");
  if (parent.empty()) return;
  std::string count = info_value(r.rec, "parent_records"), error;
  char* end = nullptr;
  unsigned long long upto = std::strtoull(count.c_str(), &end, 10);
  QxrecRecording p;
  bool ok = !count.empty() && end && !*end && qxrec_map(parent, p, error);
  size_t start = 0;
  if (ok) {
    ok = upto >= 1 && upto <= p.calls.size();
    if (!ok) error = parent + " has " + std::to_string(p.calls.size()) + " records, not " + count;
  }
  if (ok) {
    for (size_t i = 0; i < upto; ++i)
      if (p.calls[i].kind == QXREC_CREATE_INSTANCE) start = i + 1;
    ok = start > 0;
    if (!ok) error = parent + " has no CreateInstance before its record " + count;
  }
  auto first = std::find_if(r.rec.calls.begin(), r.rec.calls.end(),
                            [](const QxrecCall& c) { return c.kind == QXREC_CREATE_INSTANCE; });
  if (!ok) {
    fprintf(stderr, "qxsim: replay: %s is a forked child's recording whose session began in %s (after its record %s), "
                    "which cannot be read (%s): the calls made before the fork are answered as not recorded\n",
            r.path.c_str(), parent.c_str(), count.c_str(), error.c_str());
    return;
  }
  // The parent's records of that session, then the child's after the
  // CreateInstance that stands for the object it inherited; record
  // numbers count through both.
  std::vector<QxrecCall> calls(p.calls.begin() + static_cast<long>(start) - 1,
                               p.calls.begin() + static_cast<long>(upto));
  calls.insert(calls.end(), first + 1, r.rec.calls.end());
  r.rec.calls = std::move(calls);
  r.parent = std::move(p);
  fprintf(stderr, "qxsim: replay: %s is a forked child's recording: replayed after its parent's %s up to its record "
                  "%s (record numbers count through both)\n", r.path.c_str(), parent.c_str(), count.c_str());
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
  Replay& r = replay_state();
  std::lock_guard lock(r.mu);
  r.trace = trace_path;
  report_unmade(r);
  release_held(r, "CreateInstance");
  wake_all(r);
  std::string line = "CreateInstance";
  qxsim_trace_text(line, "replay", profile.replay.c_str(), 4096);
  std::string error;
  QxrecRecording rec;
  // Mapped, not read: each page is inflated when it is read.
  if (!qxrec_map(profile.replay, rec, error)) {
    fprintf(stderr, "qxsim: %s\n", error.c_str());
    trace(r, line + " result=NULL reason=recording");
    return nullptr;
  }
  r.rec = std::move(rec);
  ++r.loaded;
  r.path = profile.replay;
  r.timing = profile.replay_timing != 0;
  if (r.rec.flags & QXREC_FLAG_SIZES_ONLY)
    fprintf(stderr, "qxsim: replay: %s holds the pages' sizes only: every page replayed is blank\n",
            r.path.c_str());
  if (r.rec.version >= 2 && !r.rec.complete)
    fprintf(stderr, "qxsim: replay: %s has no end record: the recording was cut short\n", r.path.c_str());
  if (r.rec.cut_at)
    fprintf(stderr, "qxsim: replay: %s: the incomplete record at byte %llu (%llu bytes) is left out\n",
            r.path.c_str(), static_cast<unsigned long long>(r.rec.cut_at),
            static_cast<unsigned long long>(r.rec.cut_bytes));
  prefix_parent(r);
  static bool watching_fork = false;
  if (!watching_fork) watching_fork = pthread_atfork(nullptr, nullptr, forked_child) == 0;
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
