// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Read-path benchmark: scans A4 pages from the stand-in scan-core library
// through the SANE entry points and reads them with a 32 KiB buffer, as
// scanimage does (colour and gray also with 1 MiB); prints the read throughput as a ratio to a plain memcpy of
// the same number of bytes, in the same chunks, in the same run.
//
// It prepares its own device below the build's PELORA_ROOT (a model file
// and a network device file) and a stand-in profile, so it runs as it is:
//   build/dev/bench/read_bench [repetitions]
#include <sane/sane.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "paths.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 32768;
// A front end that reads in large pieces.
constexpr size_t kLargeChunk = size_t{1} << 20;
// memcpy runs of the same pieces after each page read.
constexpr int kCopies = 3;
constexpr const char kModel[] = "RB-100";

void make_dirs(const std::string& path) {
  for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at) mkdir(path.substr(0, at).c_str(), 0755);
}

bool write_text(const std::string& path, const std::string& text) {
  make_dirs(path);
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fputs(text.c_str(), f);
  return std::fclose(f) == 0;
}

// The stand-in's trace, from which the benchmark learns where the page it
// reads lies in memory.
const std::string& trace_path() {
  static const std::string path = std::string(PELORA_ROOT) + "/tmp/read_bench.trace";
  return path;
}

bool prepare_root() {
  const std::string models = std::string(PATH_BACKEND_MODEL_DIR) + "/";
  const std::string profile = std::string(PELORA_ROOT) + "/tmp/read_bench.profile";
  if (!write_text(models + "read_bench.ini", std::string("[Support Model]\n0x0b01,1,1,\"") + kModel + "\",0,0\n"))
    return false;
  if (!write_text(PATH_BACKEND_NETDEV,
                  std::string("DEVICE=readbench , \"") + kModel + "\" , 0xf0a5:0xb01 , IP-ADDRESS=127.0.0.1 \n"))
    return false;
  if (!write_text(profile, "# read benchmark: the default device\n")) return false;
  setenv("QXSIM_PROFILE", profile.c_str(), 1);
  if (!write_text(trace_path(), "")) return false;
  setenv("QXSIM_TRACE", trace_path().c_str(), 1);
  return true;
}

SANE_Status set_option(SANE_Handle h, const char* name, const char* str, double number) {
  for (SANE_Int i = 1;; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
    if (!d) return SANE_STATUS_UNSUPPORTED;
    if (!d->name || std::strcmp(d->name, name) != 0) continue;
    if (d->type == SANE_TYPE_STRING) {
      std::vector<char> buf(size_t(d->size) + std::strlen(str) + 1, 0);
      std::memcpy(buf.data(), str, std::strlen(str));
      return sane_control_option(h, i, SANE_ACTION_SET_VALUE, buf.data(), nullptr);
    }
    SANE_Word w = d->type == SANE_TYPE_FIXED ? SANE_FIX(number) : SANE_Word(number);
    return sane_control_option(h, i, SANE_ACTION_SET_VALUE, &w, nullptr);
  }
}

struct Result {
  long long bytes = 0;
  double read_s = 0;  // the page's sane_read calls that returned lines
  double eof_s = 0;   // the sane_read that returns EOF and hands the page back
  double copy_s = 0;  // memcpy of the same pieces
};

// Pushes the page data out of the processor's caches, so that the read and
// the copy both start from memory.
void flush_caches() {
  static std::vector<uint8_t> scratch(size_t(128) << 20);
  for (size_t i = 0; i < scratch.size(); i += 64) scratch[i] = uint8_t(scratch[i] + 1);
  asm volatile("" : : "r"(scratch.data()) : "memory");
}

// Pushes [p, p + n) out of every cache of the machine, those of other
// cores included: the stand-in draws a page on the reader's thread, which
// may run on a core whose cache the scratch buffer does not reach, and a
// read from there would be faster than one from memory.
void flush_range(const void* p, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  const auto* c = static_cast<const char*>(p);
  for (size_t i = 0; i < n; i += 64) _mm_clflush(c + i);
  _mm_mfence();
#else
  (void)p;
  (void)n;
#endif
}

// The address and size of the image of the first page handed out with an
// image since `offset` of the trace, waiting for it (at most 30 s).
bool page_in_trace(long offset, uintptr_t* ptr, size_t* size) {
  for (int waited = 0; waited < 150000; ++waited) {
    if (FILE* f = std::fopen(trace_path().c_str(), "r")) {
      std::fseek(f, offset, SEEK_SET);
      char line[1024];
      while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "ReadImageData ", 14) != 0) continue;
        const char* at = std::strstr(line, " ptr=");
        const char* sz = std::strstr(line, " dataSize=");
        if (!at || !sz) continue;
        *ptr = uintptr_t(std::strtoull(at + 5, nullptr, 16));
        *size = size_t(std::strtoull(sz + 10, nullptr, 10));
        if (*ptr == 0) continue;
        std::fclose(f);
        return true;
      }
      std::fclose(f);
    }
    usleep(200);
  }
  return false;
}

long trace_size() {
  struct stat st{};
  return stat(trace_path().c_str(), &st) == 0 ? long(st.st_size) : 0;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// One page: sane_start, then reads of at most 32 KiB (or of one line) until
// EOF; the reads that return lines are timed apart from the EOF read, which
// hands the page image back to the library. Then memcpy of the same bytes, in
// the same pieces (the lengths the reads returned), from a buffer of the
// page's size, timed. Both start with the data out of the caches.
bool one_page(SANE_Handle h, size_t piece, Result* r) {
  const long offset = trace_size();
  if (sane_start(h) != SANE_STATUS_GOOD) return false;
  uintptr_t page_at = 0;
  size_t page_size = 0;
  if (!page_in_trace(offset, &page_at, &page_size)) {
    sane_cancel(h);
    return false;
  }
  SANE_Parameters p{};
  if (sane_get_parameters(h, &p) != SANE_STATUS_GOOD || p.bytes_per_line <= 0) return false;
  const size_t chunk = piece == 0 ? size_t(p.bytes_per_line) : piece;
  std::vector<SANE_Byte> buf(chunk);
  std::vector<SANE_Int> pieces;
  pieces.reserve(1 << 17);
  // The page's size is known in advance (a flatbed page), so the loop
  // stops after its last byte without a clock reading per call; the read
  // after it is the EOF read.
  const long long page_bytes = (long long)p.bytes_per_line * p.lines;
  if (p.lines <= 0) return false;
  long long bytes = 0;
  SANE_Status st = SANE_STATUS_GOOD;
  flush_caches();
  flush_range(reinterpret_cast<const void*>(page_at), page_size);
  const auto t0 = Clock::now();
  while (bytes < page_bytes) {
    SANE_Int len = 0;
    st = sane_read(h, buf.data(), SANE_Int(chunk), &len);
    if (st != SANE_STATUS_GOOD) break;
    bytes += len;
    pieces.push_back(len);
  }
  const auto t1 = Clock::now();
  SANE_Int len = 0;
  if (st == SANE_STATUS_GOOD) st = sane_read(h, buf.data(), SANE_Int(chunk), &len);
  const auto t2 = Clock::now();
  sane_cancel(h);
  if (st != SANE_STATUS_EOF || bytes != page_bytes) return false;

  // The reference: the same pieces copied kCopies times, each from memory;
  // the fastest counts (measure() keeps the fastest of the whole case).
  std::vector<uint8_t> src(static_cast<size_t>(bytes));
  std::memset(src.data(), 0x5a, src.size());
  double copy_s = 1e30;
  for (int k = 0; k < kCopies; ++k) {
    flush_caches();
    flush_range(src.data(), src.size());
    const auto c0 = Clock::now();
    size_t at = 0;
    for (SANE_Int len : pieces) {
      std::memcpy(buf.data(), src.data() + at, size_t(len));
      asm volatile("" : : "r"(buf.data()) : "memory");
      at += size_t(len);
    }
    copy_s = std::min(copy_s, seconds(c0, Clock::now()));
  }
  r->bytes = bytes;
  r->read_s = seconds(t0, t1);
  r->eof_s = seconds(t1, t2);
  r->copy_s = copy_s;
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The figures of one mode over the repetitions.
struct Figures {
  long long bytes = 0;
  double best_read = 1e30, best_copy = 1e30;
  std::vector<double> read_s;  // the reads of the lines
  std::vector<double> page_s;  // the lines and the EOF read
  std::vector<double> eof_ms;
};

bool measure(SANE_Handle h, size_t piece, int reps, Figures* f) {
  for (int i = 0; i < reps; ++i) {
    Result r;
    if (!one_page(h, piece, &r)) return false;
    f->bytes = r.bytes;
    f->best_read = std::min(f->best_read, r.read_s);
    f->best_copy = std::min(f->best_copy, r.copy_s);
    f->read_s.push_back(r.read_s);
    f->page_s.push_back(r.read_s + r.eof_s);
    f->eof_ms.push_back(r.eof_s * 1e3);
  }
  return true;
}

// The median ratio of the reference (the fastest memcpy of the case) to
// each repetition's time.
double median_ratio(double reference_s, const std::vector<double>& times) {
  std::vector<double> ratios;
  for (double t : times) ratios.push_back(reference_s / t);
  return median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // The stand-in library, loaded first by its path: the backend's dlopen by
  // name then finds it already loaded.
  if (!dlopen(PELORA_SCANCORE_PATH, RTLD_NOW | RTLD_GLOBAL)) {
    std::fprintf(stderr, "read_bench: %s\n", dlerror());
    return 1;
  }
  if (!prepare_root()) {
    std::fprintf(stderr, "read_bench: cannot prepare %s\n", PELORA_ROOT);
    return 1;
  }
  if (sane_init(nullptr, nullptr) != SANE_STATUS_GOOD) {
    std::fprintf(stderr, "read_bench: sane_init failed\n");
    return 1;
  }
  const SANE_Device** list = nullptr;
  if (sane_get_devices(&list, SANE_FALSE) != SANE_STATUS_GOOD || !list || !list[0]) {
    std::fprintf(stderr, "read_bench: no device\n");
    sane_exit();
    return 1;
  }
  SANE_Handle h = nullptr;
  if (sane_open(list[0]->name, &h) != SANE_STATUS_GOOD) {
    std::fprintf(stderr, "read_bench: cannot open %s\n", list[0]->name);
    sane_exit();
    return 1;
  }
  struct Mode {
    const char* label;
    const char* name;
    size_t piece;  // the read buffer; 0: one line each, as a front end may ask
  } modes[] = {{"24bit Color", "colour", kChunk},
               {"True Gray", "gray", kChunk},
               {"Black & White", "1-bit", kChunk},
               {"Black & White", "1-bit/1", 0},
               {"24bit Color", "colour/1M", kLargeChunk},
               {"True Gray", "gray/1M", kLargeChunk}};
  std::printf("%-9s %4s %8s %9s %9s %5s %6s | %6s %5s | %6s %5s\n", "mode", "dpi", "MB/page", "read MB/s",
              "copy MB/s", "best", "median", "EOF ms", "page", "EOF ms", "page");
  std::printf("%-9s %4s %8s %9s %9s %12s | %12s | %12s\n", "", "", "", "", "", "(lines)", "(stand-in)",
              "(kept pages)");
  int failed = 0;
  for (int dpi : {300, 600}) {
    for (const Mode& m : modes) {
      set_option(h, "mode", m.label, 0);
      set_option(h, "resolution", nullptr, dpi);
      set_option(h, "source", "FlatBed", 0);
      set_option(h, "tl-x", nullptr, 0);
      set_option(h, "tl-y", nullptr, 0);
      set_option(h, "br-x", nullptr, 210);
      set_option(h, "br-y", nullptr, 297);
      // The stand-in as it is (each page unmapped when it is handed back),
      // then keeping freed page memory for the next page.
      Figures plain, kept;
      unsetenv("QXSIM_KEEP_PAGES");
      bool ok = measure(h, m.piece, reps, &plain);
      setenv("QXSIM_KEEP_PAGES", "1", 1);
      ok = ok && measure(h, m.piece, reps, &kept);
      unsetenv("QXSIM_KEEP_PAGES");
      if (!ok) {
        std::fprintf(stderr, "read_bench: %s %d dpi: the page could not be read\n", m.name, dpi);
        ++failed;
        continue;
      }
      // One reference for the case: the fastest memcpy of the pieces, of
      // every repetition of both passes (3 copies after each page read).
      const double ref = std::min(plain.best_copy, kept.best_copy);
      const double best_read = std::min(plain.best_read, kept.best_read);
      const double mb = double(plain.bytes) / 1e6;
      const double lines = median_ratio(ref, plain.read_s), page = median_ratio(ref, plain.page_s),
                   page_kept = median_ratio(ref, kept.page_s);
      std::printf("%-9s %4d %8.1f %9.0f %9.0f %5.2f %6.2f | %6.2f %5.2f | %6.2f %5.2f%s\n", m.name, dpi, mb,
                  mb / best_read, mb / ref, ref / best_read, lines, median(plain.eof_ms), page,
                  median(kept.eof_ms), page_kept, ref / best_read > 1.05 ? "  (reference too slow)" : "");
      std::printf("  ratio read/memcpy %s %d dpi: lines %.2f, whole page %.2f, whole page with kept page memory %.2f\n",
                  m.name, dpi, lines, page, page_kept);
    }
  }
  sane_close(h);
  sane_exit();
  return failed ? 1 : 0;
}
