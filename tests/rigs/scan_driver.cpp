// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// A small SANE front end for the scanning tests: runs a list of commands
// against the backend's entry points in one process and prints one line per
// result, so that a test can run several jobs, handles and cancels in one
// process.
//
//   scan_driver DEVICE COMMAND...
//
// Commands (an "@1" suffix on the verb addresses the second handle):
//   open[:NAME]       open DEVICE, or NAME ("" = first device)
//   set:NAME=VALUE    set an option (string, integer, fixed or boolean)
//   start             sane_start            -> "start STATUS"
//   params            sane_get_parameters   -> "params FORMAT DEPTH PPL LINES BPL"
//   page:FILE         sane_read until a status other than GOOD, writing the
//                     data as PNM ("-" discards it) -> "page STATUS BYTES"
//   read:N            read in 32 KiB calls until N bytes or more came -> "read STATUS BYTES"
//   batch:PREFIX[:N]  like scanimage --batch: start, page to PREFIX%d.pnm, until
//                     start or a page fails, or N pages came (then STATUS is
//                     GOOD) -> "batch PAGES STATUS"
//   delay:MS          from now on, wait MS milliseconds before reading each
//                     page in page and batch (a slow front end) -> "delay MS"
//   sleep:MS          wait MS milliseconds -> "sleep"
//   cancel            sane_cancel           -> "cancel"
//   close             sane_close            -> "close"
//   burn:N            N threads of the front end busy computing until the
//                     driver ends (a GUI's work) -> "burn"
//   reinit            sane_exit, then sane_init with the stand-in profile
//                     named by PELORA_REINIT_PROFILE (if set) -> "reinit STATUS"
//   race:HOW:RUNS     RUNS batches, each cancelled at a random moment: from a
//                     second thread (HOW "thread") or from a signal handler
//                     on this thread (HOW "signal"); the moment is drawn
//                     from the time an uncancelled batch takes (a first run)
//                     and a bit more; seed from PELORA_RACE_SEED, else the
//                     clock -> "race HOW seed=S runs=N cancelled=A complete=B other=C"
//                     and a "race-other RUN PAGES STATUS BYTES" line per run
//                     that ended otherwise
//
// Built a second time with SCAN_DRIVER_HOOKS (scan_driver_hooks, linked with
// the backend's static archive) it also takes
//   bounds:RUN:INS:CANCEL  the reader's wall-clock bounds on a library that
//                     makes no progress, in ms (0: the default) -> "bounds"
#include <pthread.h>
#include <sane/sane.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef SCAN_DRIVER_HOOKS
void scan_set_stall_bounds(int64_t running_ms, int64_t insertion_ms, int64_t cancelled_ms);
#endif

namespace {

SANE_Handle handles[2];
std::string device;
std::atomic<bool> burning{true};
std::vector<std::thread> burners;

int page_delay_ms = 0;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const char* status_name(SANE_Status st) {
  static const char* const names[] = {"GOOD",  "UNSUPPORTED", "CANCELLED", "DEVICE_BUSY",
                                      "INVAL", "EOF",         "JAMMED",    "NO_DOCS",
                                      "COVER_OPEN", "IO_ERROR", "NO_MEM",   "ACCESS_DENIED"};
  if (st >= 0 && st < 12) return names[st];
  return "UNKNOWN";
}

SANE_Status set_option(SANE_Handle h, const std::string& name, const std::string& value) {
  for (SANE_Int i = 1;; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
    if (!d) return SANE_STATUS_UNSUPPORTED;
    if (!d->name || name != d->name) continue;
    SANE_Int info = 0;
    if (d->type == SANE_TYPE_STRING) {
      std::vector<char> buf(size_t(d->size) + value.size() + 1, 0);
      std::memcpy(buf.data(), value.c_str(), value.size());
      return sane_control_option(h, i, SANE_ACTION_SET_VALUE, buf.data(), &info);
    }
    SANE_Word w = 0;
    if (d->type == SANE_TYPE_FIXED) {
      w = SANE_FIX(std::atof(value.c_str()));
    } else if (d->type == SANE_TYPE_BOOL) {
      w = (value == "yes" || value == "1" || value == "true") ? SANE_TRUE : SANE_FALSE;
    } else {
      w = std::atoi(value.c_str());
    }
    return sane_control_option(h, i, SANE_ACTION_SET_VALUE, &w, &info);
  }
}

// Reads until a status other than GOOD; returns it and the byte count.
SANE_Status read_page(SANE_Handle h, const std::string& file, long long* bytes) {
  sleep_ms(page_delay_ms);
  SANE_Parameters p{};
  sane_get_parameters(h, &p);
  FILE* out = nullptr;
  if (file != "-") {
    out = std::fopen(file.c_str(), "wb");
    if (!out) return SANE_STATUS_INVAL;
    const char* magic = p.format == SANE_FRAME_RGB ? "P6" : (p.depth == 1 ? "P4" : "P5");
    if (p.depth == 1) {
      std::fprintf(out, "%s\n%d %d\n", magic, p.pixels_per_line, p.lines);
    } else {
      std::fprintf(out, "%s\n%d %d\n255\n", magic, p.pixels_per_line, p.lines);
    }
  }
  std::vector<SANE_Byte> buf(32768);
  *bytes = 0;
  SANE_Status st;
  for (;;) {
    SANE_Int len = 0;
    st = sane_read(h, buf.data(), SANE_Int(buf.size()), &len);
    if (st != SANE_STATUS_GOOD) break;
    *bytes += len;
    if (out) std::fwrite(buf.data(), 1, size_t(len), out);
  }
  if (out) std::fclose(out);
  return st;
}

// ---- cancel at random moments ----

SANE_Handle race_handle;
volatile sig_atomic_t race_signalled = 0;

void race_signal_handler(int) {
  sane_cancel(race_handle);
  race_signalled = 1;
}

struct BatchResult {
  int pages = 0;
  SANE_Status status = SANE_STATUS_GOOD;
  long long bytes = 0;  // of the page that ended the batch otherwise than with EOF
  long long first_page_bytes = 0;
  bool short_page = false;  // a page ended with EOF before all its bytes
};

// A batch as scanimage runs it; page_bytes > 0 checks each page's length.
// Like a front end whose user pressed Cancel, it stops (CANCELLED) once
// stopped() says the cancel was sent.
template <typename Stopped>
BatchResult race_batch(SANE_Handle h, long long page_bytes, Stopped stopped) {
  BatchResult r;
  for (;;) {
    if (stopped()) {
      r.status = SANE_STATUS_CANCELLED;
      return r;
    }
    r.status = sane_start(h);
    if (r.status != SANE_STATUS_GOOD) return r;
    long long bytes = 0;
    r.status = read_page(h, "-", &bytes);
    r.bytes = bytes;
    if (r.status != SANE_STATUS_EOF) return r;
    if (page_bytes > 0 && bytes != page_bytes) r.short_page = true;
    if (r.pages == 0) r.first_page_bytes = bytes;
    ++r.pages;
  }
}

int race(const std::string& arg) {
  const size_t colon = arg.find(':');
  const std::string how = arg.substr(0, colon);
  const int runs = colon == std::string::npos ? 0 : std::atoi(arg.c_str() + colon + 1);
  const bool by_signal = how == "signal";
  if (!by_signal && how != "thread") return 2;
  SANE_Handle h = handles[0];
  race_handle = h;
  const char* seed_text = std::getenv("PELORA_RACE_SEED");
  const unsigned seed = seed_text ? unsigned(std::strtoul(seed_text, nullptr, 10))
                                  : unsigned(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  struct sigaction sa {};
  sa.sa_handler = race_signal_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  const pthread_t front = pthread_self();

  // The uncancelled batch: what complete means, and how long it takes (the
  // fastest of three: the first job of a process pays for what later ones
  // find ready).
  BatchResult whole;
  long long span_us = 0;
  for (int k = 0; k < 3; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    whole = race_batch(h, 0, [] { return false; });
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    sane_cancel(h);
    if (whole.status != SANE_STATUS_NO_DOCS || whole.pages == 0) {
      std::printf("race-other 0 %d %s %lld\n", whole.pages, status_name(whole.status), whole.bytes);
      return 0;
    }
    if (k == 0 || us < span_us) span_us = us;
  }
  // every page of the batch has the size of the first
  const long long page_bytes = whole.first_page_bytes;
  int cancelled = 0, complete = 0, other = 0;
  for (int run = 1; run <= runs; ++run) {
    race_signalled = 0;
    // Moments within the batch and a little past it; while none has landed
    // within a batch yet (a loaded machine ran the measured batches
    // slowly), every twentieth run narrows them.
    if (run % 20 == 0 && cancelled == 0) span_us /= 2;
    std::uniform_int_distribution<long long> moment(0, span_us + span_us / 8 + 1);
    const long long delay = moment(rng);
    std::atomic<bool> fired{false};
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGUSR1);
      pthread_sigmask(SIG_BLOCK, &block, nullptr);
      while (!go.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      if (by_signal) {
        pthread_kill(front, SIGUSR1);
      } else {
        sane_cancel(h);
      }
      fired = true;
    });
    go = true;
    const BatchResult r = race_batch(h, page_bytes, [&] { return fired.load() || race_signalled != 0; });
    canceller.join();
    sane_cancel(h);
    if (r.status == SANE_STATUS_CANCELLED && !r.short_page) {
      ++cancelled;
    } else if (r.status == SANE_STATUS_NO_DOCS && r.pages == whole.pages && !r.short_page) {
      ++complete;
    } else {
      ++other;
      std::printf("race-other %d %d %s %lld\n", run, r.pages, status_name(r.status), r.bytes);
    }
  }
  std::printf("race %s seed=%u runs=%d cancelled=%d complete=%d other=%d\n", how.c_str(), seed, runs, cancelled,
              complete, other);
  return 0;
}

int run(const std::string& cmd) {
  std::string verb = cmd, arg;
  const size_t colon = cmd.find(':');
  if (colon != std::string::npos) {
    verb = cmd.substr(0, colon);
    arg = cmd.substr(colon + 1);
  }
  int which = 0;
  if (verb.size() > 2 && verb.compare(verb.size() - 2, 2, "@1") == 0) {
    which = 1;
    verb.resize(verb.size() - 2);
  }
  SANE_Handle& h = handles[which];
  if (verb == "open") {
    const SANE_Status st = sane_open(arg.empty() ? device.c_str() : arg.c_str(), &h);
    std::printf("open %s\n", status_name(st));
  } else if (verb == "set") {
    const size_t eq = arg.find('=');
    const SANE_Status st = set_option(h, arg.substr(0, eq), eq == std::string::npos ? "" : arg.substr(eq + 1));
    std::printf("set %s\n", status_name(st));
  } else if (verb == "start") {
    std::printf("start %s\n", status_name(sane_start(h)));
  } else if (verb == "params") {
    SANE_Parameters p{};
    const SANE_Status st = sane_get_parameters(h, &p);
    std::printf("params %s %d %d %d %d %d\n", status_name(st), int(p.format), p.depth, p.pixels_per_line, p.lines,
                p.bytes_per_line);
  } else if (verb == "page") {
    long long bytes = 0;
    const SANE_Status st = read_page(h, arg.empty() ? "-" : arg, &bytes);
    std::printf("page %s %lld\n", status_name(st), bytes);
  } else if (verb == "read") {
    long long want = std::atoll(arg.c_str()), got = 0;
    std::vector<SANE_Byte> buf(32768);
    SANE_Status st = SANE_STATUS_GOOD;
    while (got < want) {
      SANE_Int len = 0;
      st = sane_read(h, buf.data(), SANE_Int(buf.size()), &len);
      if (st != SANE_STATUS_GOOD) break;
      got += len;
    }
    std::printf("read %s %lld\n", status_name(st), got);
  } else if (verb == "batch") {
    int pages = 0;
    int count = -1;
    const size_t colon2 = arg.find(':');
    if (colon2 != std::string::npos) {
      count = std::atoi(arg.c_str() + colon2 + 1);
      arg.resize(colon2);
    }
    SANE_Status st = SANE_STATUS_GOOD;
    while (pages != count) {
      st = sane_start(h);
      if (st != SANE_STATUS_GOOD) break;
      long long bytes = 0;
      const std::string file = arg + std::to_string(pages + 1) + ".pnm";
      st = read_page(h, file, &bytes);
      if (st != SANE_STATUS_EOF) {
        std::remove(file.c_str());
        break;
      }
      ++pages;
      st = SANE_STATUS_GOOD;
    }
    std::printf("batch %d %s\n", pages, status_name(st));
  } else if (verb == "delay") {
    page_delay_ms = std::atoi(arg.c_str());
    std::printf("delay %d\n", page_delay_ms);
  } else if (verb == "sleep") {
    sleep_ms(std::atoi(arg.c_str()));
    std::printf("sleep\n");
  } else if (verb == "cancel") {
    sane_cancel(h);
    std::printf("cancel\n");
  } else if (verb == "close") {
    sane_close(h);
    h = nullptr;
    std::printf("close\n");
  } else if (verb == "race") {
    if (race(arg) != 0) {
      std::fprintf(stderr, "bad race command %s\n", cmd.c_str());
      return 2;
    }
#ifdef SCAN_DRIVER_HOOKS
  } else if (verb == "bounds") {
    long long ms[3] = {0, 0, 0};
    std::sscanf(arg.c_str(), "%lld:%lld:%lld", &ms[0], &ms[1], &ms[2]);
    scan_set_stall_bounds(ms[0], ms[1], ms[2]);
    std::printf("bounds\n");
#endif
  } else if (verb == "burn") {
    for (int i = std::atoi(arg.c_str()); i > 0; --i)
      burners.emplace_back([] {
        volatile unsigned x = 0;
        while (burning.load(std::memory_order_relaxed)) x = x * 1664525u + 1013904223u;
      });
    std::printf("burn\n");
  } else if (verb == "reinit") {
    sane_exit();
    handles[0] = handles[1] = nullptr;
    if (const char* profile = std::getenv("PELORA_REINIT_PROFILE")) setenv("QXSIM_PROFILE", profile, 1);
    SANE_Int version = 0;
    std::printf("reinit %s\n", status_name(sane_init(&version, nullptr)));
  } else {
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_driver DEVICE COMMAND...\n");
    return 2;
  }
  device = argv[1];
  SANE_Int version = 0;
  const SANE_Status st = sane_init(&version, nullptr);
  std::printf("init %s\n", status_name(st));
  if (st != SANE_STATUS_GOOD) return 1;
  int rc = 0;
  for (int i = 2; i < argc && rc == 0; ++i) rc = run(argv[i]);
  sane_exit();
  burning = false;
  for (std::thread& t : burners) t.join();
  std::printf("exit\n");
  return rc;
}
