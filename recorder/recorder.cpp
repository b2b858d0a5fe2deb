// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Recorder: a libQxScanCoreApi.so.3 of its own that loads the maker's
// library from QXREC_LIBRARY, forwards every operation of the table to it
// unchanged and writes each call, with its arguments, result, records,
// time and (unless QXREC_PIXELS=sizes) the page pixels, to QXREC_FILE.
// A failure of the recorder itself (the file cannot be written, memory for
// the compression is short) only stops or thins the recording: the caller
// always gets what the library answered.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <deque>
#include <thread>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "paths.h"
#include "qxrec_format.h"

// The library's object and table, and the recorder's own object: named
// for the forwarding stubs of the unlisted positions below.
struct QxrecObject {
  void* const* table;
};
extern "C" {
__attribute__((visibility("hidden"))) void* qxrec_real_object = nullptr;
__attribute__((visibility("hidden"))) void* const* qxrec_real_table = nullptr;
__attribute__((visibility("hidden"))) extern QxrecObject qxrec_object;
__attribute__((visibility("hidden"))) void qxrec_unlisted_begun(uint32_t pos);
}

namespace {

using Clock = std::chrono::steady_clock;

// A record on its way to the file: its fields, copies of its blobs, and
// for a page where its pixels are (the library's memory, which it keeps
// until the page is freed); encoded once it is ready to write.
struct Pending {
  uint32_t kind = 0;
  uint64_t t_ns = 0, dur_ns = 0, result = 0;
  uint32_t thread = 0;
  std::vector<int64_t> args;
  std::vector<std::pair<uint32_t, std::string>> blobs;  // tag, bytes
  std::vector<bool> null_blob;                          // the caller passed no record
  const uint8_t* page = nullptr;                        // pixels to compress (has_page)
  size_t page_size = 0;
  bool has_page = false;
  int32_t pagenum = 0;
  size_t cost = 0;       // bytes it holds in the queue
  bool claimed = false;  // a writer thread is encoding it
  bool done = false;     // encoded: ready to be written
  bool failed = false;   // memory short for encoding it
  std::string encoded;
};

// What the writers may hold at most: a call waits (the page reader only)
// while more is queued, so that a fast scanner cannot fill the memory.
constexpr size_t kMaxQueued = size_t{96} << 20;
// Writer threads at most: pages are compressed side by side, written in
// order.
constexpr unsigned kMaxWriters = 2;

struct Recorder {
  std::mutex mu;  // everything below but the atomics
  std::condition_variable queued;   // the writers: something to encode or write, or stop
  std::condition_variable drained;  // callers: room in the queue
  std::condition_variable released; // callers: every page's pixels compressed
  size_t borrowed = 0;              // queued pages whose pixels are still to be compressed
  void* handle = nullptr;
  int fd = -1;
  bool started = false;  // the file has been opened (or its opening failed)
  bool sizes_only = false;
  std::atomic<bool> last_end{false};  // the last record written is an end record
  std::string pattern;    // QXREC_FILE as given
  std::string path;
  Clock::time_point t0;
  std::deque<Pending> queue;
  size_t queued_bytes = 0;
  bool busy = false;         // a writer is writing a record it took
  bool stopping = false;     // the writers end once the queue is empty
  std::vector<std::thread*> writers;
  std::vector<std::thread*> orphans;  // a forked child's copies of its parent's writers (not running)
  uint64_t records = 0;      // records written or queued in this file
  // A forked child's file is opened at its first record, and says where
  // in its parent's file it began.
  bool child_pending = false;
  std::string parent_file;
  uint64_t parent_record = 0;
  Clock::time_point forked_at;
  // Thread numbers count from 0 per file: a forked child starts a new
  // generation in a file of its own.
  std::atomic<uint32_t> threads{0};
  std::atomic<uint32_t> generation{0};
  // UnInitialize was forwarded since the last CreateInstance: the caller
  // has closed the library since, and the next CreateInstance follows its
  // opening it again.
  std::atomic<bool> uninitialized{false};
  // For the SIGTERM handler: the file, and records not yet on disk.
  std::atomic<int> signal_fd{-1};
  std::atomic<int> unwritten{0};
};

Recorder g_rec;

uint32_t thread_number() {
  thread_local uint32_t generation = UINT32_MAX;
  thread_local uint32_t number = 0;
  uint32_t now = g_rec.generation.load();
  if (generation != now) {
    generation = now;
    number = g_rec.threads.fetch_add(1);
  }
  return number;
}

uint64_t since_start(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - g_rec.t0).count());
}

// Lock held, or the writer busy. Stops the recording after a failed write.
void stop_recording(const char* reason) {
  fprintf(stderr, "qxrec: cannot write recording %s: %s; recording stopped, the scan goes on\n", g_rec.path.c_str(),
          reason);
  g_rec.signal_fd = -1;
  close(g_rec.fd);
  g_rec.fd = -1;
}

// Lock held, or the writer busy. One record (or the header) with one
// write where it can, so that what a crash leaves ends at a record's end.
void write_all(const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (g_rec.fd >= 0 && left > 0) {
    ssize_t n = write(g_rec.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stop_recording(n < 0 ? strerror(errno) : "nothing written");
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Threads that compress one page: half the processors, at most eight.
unsigned compress_threads() { return std::max(1u, std::min(8u, std::thread::hardware_concurrency() / 2)); }

// Encodes one record, its page compressed here (any thread, no lock: the
// record is claimed by the caller). A shortage of memory marks it failed.
void encode_pending(Pending& rec) {
  try {
    std::string pixels;
    std::vector<QxrecOutBlob> blobs;
    for (size_t i = 0; i < rec.blobs.size(); ++i)
      blobs.push_back({rec.blobs[i].first, rec.null_blob[i] ? nullptr : rec.blobs[i].second.data(),
                       static_cast<uint32_t>(rec.blobs[i].second.size())});
    if (rec.has_page) {
      const uint8_t* data = rec.page;
      bool ok = qxrec_encode_pixels(data, rec.page_size, g_rec.sizes_only, pixels, compress_threads());
      uint32_t tag = g_rec.sizes_only ? QXREC_PIXEL_SUM : QXREC_PIXELS;
      // Short of memory for the compressed page: its size and checksum
      // at least.
      if (!ok && !g_rec.sizes_only) {
        fprintf(stderr, "qxrec: no memory to compress page %d; only its size and checksum are recorded\n",
                rec.pagenum);
        ok = qxrec_encode_pixels(data, rec.page_size, true, pixels);
        tag = QXREC_PIXEL_SUM;
      }
      if (ok) blobs.push_back({tag, pixels.data(), static_cast<uint32_t>(pixels.size())});
    }
    rec.encoded = qxrec_encode_call(rec.kind, rec.t_ns, rec.dur_ns, rec.result, rec.thread, rec.args, blobs);
  } catch (const std::bad_alloc&) {
    rec.failed = true;
  }
  rec.page = nullptr;
}

// Lock held. A page's pixels are compressed: the library may free it.
void page_released(Pending& rec) {
  if (!rec.has_page) return;
  rec.has_page = false;
  --g_rec.borrowed;
  g_rec.released.notify_all();
}

// Lock not held. Waits until the library's pages the writers still read
// are compressed (only page pagenum when it is not -1): before a call that
// may free them (FreeImageData, AbortScanning, StartScanning,
// UnInitialize, a new CreateInstance).
void wait_for_pages(int64_t pagenum = -1) {
  std::unique_lock lock(g_rec.mu);
  g_rec.released.wait(lock, [pagenum] {
    if (pagenum < 0) return g_rec.borrowed == 0;
    for (const Pending& p : g_rec.queue)
      if (p.has_page && p.pagenum == pagenum) return false;
    return true;
  });
}

// Lock held, or busy set by this thread. Writes an encoded record.
void write_encoded(const Pending& rec) {
  if (g_rec.fd < 0) return;
  if (rec.failed) {
    stop_recording("out of memory");
    return;
  }
  write_all(rec.encoded);
  g_rec.last_end = rec.kind == QXREC_END;
}

// A writer thread: compresses the queued pages (several writers side by
// side) and writes the records in their order, each as soon as it and
// every record before it are ready.
void writer_loop() {
  std::unique_lock lock(g_rec.mu);
  for (;;) {
    if (!g_rec.busy && !g_rec.queue.empty() && g_rec.queue.front().done) {
      Pending rec = std::move(g_rec.queue.front());
      g_rec.queue.pop_front();
      g_rec.busy = true;
      lock.unlock();
      write_encoded(rec);
      lock.lock();
      g_rec.busy = false;
      g_rec.queued_bytes -= rec.cost;
      --g_rec.unwritten;
      g_rec.drained.notify_all();
      g_rec.queued.notify_all();
      continue;
    }
    auto todo = std::find_if(g_rec.queue.begin(), g_rec.queue.end(), [](const Pending& p) { return !p.claimed; });
    if (todo != g_rec.queue.end()) {
      // Elements of a deque stay in place while others are added or the
      // first (done) ones removed.
      Pending& rec = *todo;
      rec.claimed = true;
      lock.unlock();
      encode_pending(rec);
      lock.lock();
      rec.done = true;
      page_released(rec);
      g_rec.queued.notify_all();
      continue;
    }
    if (g_rec.stopping && g_rec.queue.empty()) break;
    g_rec.queued.wait(lock);
  }
}

// Lock held. Starts another writer thread while there are fewer than the
// pages waiting (and than kMaxWriters), every signal blocked in it (a
// signal handler must not run where a record is half written).
void start_writer() {
  size_t pages = 0;
  for (const Pending& p : g_rec.queue) pages += p.has_page && !p.claimed;
  unsigned most = std::max(1u, std::min(kMaxWriters, std::thread::hardware_concurrency() / 4));
  if (g_rec.writers.size() >= most || (!g_rec.writers.empty() && pages <= 1)) return;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    g_rec.writers.push_back(new std::thread(writer_loop));
  } catch (...) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void open_child_file();

// Lock held. A record into the file: written at once when nothing is
// waiting before it and it carries no page (a call begun is on disk before
// its call is forwarded), else queued for the writer threads.
void submit(std::unique_lock<std::mutex>& lock, Pending&& rec) {
  if (g_rec.child_pending) open_child_file();
  if (g_rec.fd < 0) return;
  ++g_rec.records;
  if (!rec.has_page && g_rec.queue.empty() && !g_rec.busy) {
    ++g_rec.unwritten;
    write_encoded(rec);
    --g_rec.unwritten;
    return;
  }
  g_rec.drained.wait(lock, [] { return g_rec.queued_bytes < kMaxQueued || g_rec.queue.empty(); });
  rec.cost = rec.encoded.size() + 256;
  if (rec.has_page) ++g_rec.borrowed;
  g_rec.queued_bytes += rec.cost;
  ++g_rec.unwritten;
  g_rec.queue.push_back(std::move(rec));
  start_writer();
  if (g_rec.writers.empty()) {  // no thread: everything written here
    Pending& last = g_rec.queue.back();
    last.claimed = true;
    if (!last.done) encode_pending(last);
    last.done = true;
    page_released(last);
    while (!g_rec.queue.empty() && g_rec.queue.front().done && !g_rec.busy) {
      write_encoded(g_rec.queue.front());
      g_rec.queued_bytes -= g_rec.queue.front().cost;
      --g_rec.unwritten;
      g_rec.queue.pop_front();
    }
    return;
  }
  g_rec.queued.notify_all();
}

// Lock not held. One record from its fields (the blobs are copied); all
// but a page's encoded here.
void write_record(uint32_t kind, uint64_t t_ns, uint64_t dur_ns, uint64_t result, const std::vector<int64_t>& args,
                  const std::vector<QxrecOutBlob>& blobs, const uint8_t* page = nullptr, size_t page_size = 0,
                  int32_t pagenum = 0) {
  Pending rec;
  rec.thread = thread_number();
  rec.kind = kind, rec.t_ns = t_ns, rec.dur_ns = dur_ns, rec.result = result, rec.args = args;
  try {
    for (const QxrecOutBlob& b : blobs) {
      rec.blobs.emplace_back(b.tag, b.data ? std::string(static_cast<const char*>(b.data), b.size) : std::string());
      rec.null_blob.push_back(b.data == nullptr);
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  rec.page = page;
  rec.page_size = page_size;
  rec.has_page = page != nullptr;
  rec.pagenum = pagenum;
  if (!rec.has_page) {
    encode_pending(rec);
    rec.claimed = rec.done = true;
  }
  std::unique_lock lock(g_rec.mu);
  submit(lock, std::move(rec));
}

// Keeps errno as the library left it whatever the recording does.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

// One call being recorded. Constructed with the call's inputs, it writes
// the call-begun record, so that a call that brings the process down is
// in the file; returned() takes the time and errno the moment the call
// comes back; the destructor writes the completion record with what the
// wrapper added and gives errno back.
struct Call {
  uint32_t kind;
  Clock::time_point start;
  Clock::time_point end;
  uint64_t result = 0;
  int saved_errno = 0;
  std::vector<int64_t> args;
  std::vector<QxrecOutBlob> blobs;
  const uint8_t* page = nullptr;  // the pixels of a page delivered, compressed by a writer
  size_t page_size = 0;
  int32_t pagenum = 0;

  Call(uint32_t k, std::vector<int64_t> in_args, std::vector<QxrecOutBlob> in_blobs)
      : kind(k), args(std::move(in_args)), blobs(std::move(in_blobs)) {
    ErrnoKeeper keep;
    start = end = Clock::now();
    if (kind >= QX_TABLE_SIZE) return;
    std::vector<int64_t> begun{static_cast<int64_t>(kind)};
    begun.insert(begun.end(), args.begin(), args.end());
    write_record(QXREC_BEGUN, since_start(start), 0, 0, begun, blobs);
    start = Clock::now();
  }
  explicit Call(uint32_t k) : Call(k, {}, {}) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void returned(uint64_t r) {
    saved_errno = errno;
    end = Clock::now();
    result = r;
  }
  ~Call() {
    write_record(kind, since_start(start), static_cast<uint64_t>((end - start).count()), result, args, blobs, page,
                 page_size, pagenum);
    errno = saved_errno;
  }
};

// ---- What the file says it is ----

// The GNU build-id of the loaded object at base, in hex, or "".
std::string build_id_of(uintptr_t base) {
  struct Search {
    uintptr_t base;
    std::string id;
  } search{base, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_addr != s->base) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
          size_t off = 0;
          while (off + sizeof(ElfW(Nhdr)) <= ph.p_memsz) {
            auto* n = reinterpret_cast<const ElfW(Nhdr)*>(p + off);
            size_t name = (n->n_namesz + 3) & ~size_t{3}, desc = (n->n_descsz + 3) & ~size_t{3};
            if (off + sizeof *n + name + desc > ph.p_memsz) break;
            const uint8_t* d = p + off + sizeof *n + name;
            if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && std::memcmp(p + off + sizeof *n, "GNU", 4) == 0 &&
                n->n_descsz <= 64) {
              static const char hex[] = "0123456789abcdef";
              for (uint32_t k = 0; k < n->n_descsz; ++k) s->id += {hex[d[k] >> 4], hex[d[k] & 15]};
              return 1;
            }
            off += sizeof *n + name + desc;
          }
        }
        return 1;
      },
      &search);
  return search.id;
}

// A value bounded to one line of the information record.
std::string one_line(std::string_view text, size_t max = 512) {
  std::string out;
  for (char ch : text.substr(0, max)) out += (ch == '\n' || ch == '\r' || ch == '\0') ? ' ' : ch;
  return out;
}

// "key=path", its size and its build-id (or CRC-32 when it has none).
void describe_file(std::string& info, const char* key, const std::string& path, uintptr_t base) {
  info += std::string(key) + "=" + one_line(path) + "\n";
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) info += std::string(key) + "_size=" + std::to_string(st.st_size) + "\n";
  std::string id = base ? build_id_of(base) : "";
  if (!id.empty()) {
    info += std::string(key) + "_build_id=" + id + "\n";
    return;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    uLong crc = crc32(0L, nullptr, 0);
    char buf[65536];
    ssize_t n;
    size_t total = 0;
    while (total < (size_t{256} << 20) && (n = read(fd, buf, sizeof buf)) > 0) {
      crc = crc32(crc, reinterpret_cast<Bytef*>(buf), static_cast<uInt>(n));
      total += static_cast<size_t>(n);
    }
    char hex[16];
    snprintf(hex, sizeof hex, "%08lx", crc);
    info += std::string(key) + "_crc32=" + hex + "\n";
  }
  close(fd);
}

// The loaded backend (the caller), by its file name.
void describe_backend(std::string& info) {
  struct Found {
    std::string path;
    uintptr_t base = 0;
  } found;
  dl_iterate_phdr(
      [](dl_phdr_info* i, size_t, void* data) {
        if (!i->dlpi_name || !std::strstr(i->dlpi_name, "libsane-pelora1")) return 0;
        auto* f = static_cast<Found*>(data);
        f->path = i->dlpi_name;
        f->base = i->dlpi_addr;
        return 1;
      },
      &found);
  if (found.path.empty()) info += "backend=unknown\n";
  else describe_file(info, "backend", found.path, found.base);
}

// The backend's settings file as it is now, line by line (bounded).
void describe_settings(std::string& info) {
  int fd = open(PATH_BACKEND_SETTINGS, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    info += "settings_file=" + std::string(fd < 0 ? "missing" : "not a regular file") + "\n";
    if (fd >= 0) close(fd);
    return;
  }
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  for (size_t at = 0, lines = 0; at < text.size() && lines < 64; ++lines) {
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    if (eol > at) info += "settings: " + one_line(text.substr(at, eol - at), 256) + "\n";
    at = eol + 1;
  }
}

// The text of the information record.
std::string describe_process() {
  std::string info = "recorder_version=" PELORA_VERSION "\n";
  info += "pid=" + std::to_string(getpid()) + "\nppid=" + std::to_string(getppid()) + "\n";
  // A forked child's session began in its parent's: the file and the
  // number of records it had then.
  if (!g_rec.parent_file.empty())
    info += "parent_file=" + one_line(g_rec.parent_file) + "\nparent_records=" + std::to_string(g_rec.parent_record) +
            "\n";
  info += "program=" + one_line(program_invocation_short_name) + "\n";
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) info += "exe=" + one_line(std::string_view(exe, static_cast<size_t>(n))) + "\n";
  const char* path = getenv("QXREC_LIBRARY");
  // dl_iterate_phdr names objects by their load bias, as the link map does.
  uintptr_t base = 0;
  struct link_map* map = nullptr;
  if (g_rec.handle && dlinfo(g_rec.handle, RTLD_DI_LINKMAP, &map) == 0 && map) base = map->l_addr;
  describe_file(info, "library", path ? path : "", base);
  describe_backend(info);
  describe_settings(info);
  info += std::string("pixels=") + (g_rec.sizes_only ? "sizes" : "all") + "\n";
  return info;
}

// Opens a recording's file without ever taking another's: created
// anew (O_EXCL, mode 0600, never through a symbolic link or into a FIFO),
// or an empty file of this user's with no other link. Holds a lock on it
// while the process records. On failure: -1, with the reason and whether
// the name is taken (a file is there that must stay as it is).
int open_exclusive(const std::string& path, std::string& reason, bool& taken) {
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  taken = false;
  int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  bool created = fd >= 0;
  if (fd < 0 && errno == EEXIST) {
    taken = true;
    fd = open(path.c_str(), kFlags);
  }
  if (fd < 0) {
    reason = errno == ELOOP ? "a symbolic link" : errno == ENXIO ? "not a regular file" : strerror(errno);
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) reason = strerror(errno);
  else if (!S_ISREG(st.st_mode)) reason = "not a regular file";
  else if (st.st_uid != geteuid()) reason = "owned by another user";
  else if (st.st_nlink != 1) reason = "a file with other links";
  else if (flock(fd, LOCK_EX | LOCK_NB) != 0) reason = "in use by another recording process";
  else if (!created && st.st_size != 0) reason = "holds an earlier recording";
  if (reason.empty() && (fchmod(fd, 0600) != 0 || fcntl(fd, F_SETFL, 0) != 0)) reason = strerror(errno);
  if (reason.empty()) return fd;
  close(fd);
  return -1;
}

// Lock held. Opens the recording's file and writes its header and
// information record. A name another file already has is left as it is:
// the recording goes to a name of its own, the process number added (said
// once); when that is taken too, nothing is recorded.
void start_file(const std::string& path) {
  g_rec.last_end = false;
  g_rec.records = 0;
  std::string reason;
  bool taken = false;
  int fd = open_exclusive(path, reason, taken);
  g_rec.path = path;
  if (fd < 0 && taken) {
    std::string own = path + "." + std::to_string(getpid());
    std::string own_reason;
    bool own_taken = false;
    fd = open_exclusive(own, own_reason, own_taken);
    if (fd >= 0) {
      fprintf(stderr, "qxrec: cannot write recording %s: %s; recording to %s instead\n", path.c_str(),
              reason.c_str(), own.c_str());
      g_rec.path = own;
    } else {
      reason += "; " + own + ": " + own_reason;
    }
  }
  if (fd < 0) {
    fprintf(stderr, "qxrec: cannot write recording %s: %s; the library is used without a recording\n", path.c_str(),
            reason.c_str());
    return;
  }
  g_rec.fd = fd;
  g_rec.signal_fd = fd;
  write_all(qxrec_encode_header(g_rec.sizes_only ? QXREC_FLAG_SIZES_ONLY : 0));
  std::string info;
  try {
    info = describe_process();
  } catch (const std::bad_alloc&) {
  }
  write_all(qxrec_encode_call(QXREC_INFO, since_start(Clock::now()), 0, 0, thread_number(), {},
                              {{QXREC_INFO_TEXT, info.data(), static_cast<uint32_t>(info.size())}}));
  g_rec.records = 1;
}

// The file's name: "%p" becomes the process number; a forked child whose
// name has no "%p" writes to the name with ".PID" added.
std::string file_name(bool child) {
  std::string path = g_rec.pattern;
  bool numbered = false;
  for (size_t at = path.find("%p"); at != std::string::npos; at = path.find("%p", at)) {
    path.replace(at, 2, std::to_string(getpid()));
    numbered = true;
  }
  if (child && !numbered) path += "." + std::to_string(getpid());
  return path;
}

// A forked child writes a file of its own, with thread numbers from 0,
// opened at its first record (a child that only runs another program
// leaves none): the parent's file goes on with the parent's calls only.
// The parent's records not yet written are the parent's to write.
void fork_prepare() { g_rec.mu.lock(); }
void fork_parent() { g_rec.mu.unlock(); }
void fork_child() {
  ErrnoKeeper keep;
  g_rec.generation.fetch_add(1);
  g_rec.threads = 0;
  // The writer threads are not in the child; their objects are left alone.
  g_rec.orphans.insert(g_rec.orphans.end(), g_rec.writers.begin(), g_rec.writers.end());
  g_rec.writers.clear();
  g_rec.queue.clear();
  g_rec.queued_bytes = 0;
  g_rec.borrowed = 0;
  g_rec.busy = false;
  g_rec.stopping = false;
  g_rec.unwritten = 0;
  g_rec.signal_fd = -1;
  if (g_rec.fd >= 0) {
    close(g_rec.fd);
    g_rec.fd = -1;
    g_rec.child_pending = true;
    g_rec.parent_file = g_rec.path;
    g_rec.parent_record = g_rec.records;
    g_rec.forked_at = Clock::now();
  }
  g_rec.mu.unlock();
}

// Lock held. The child's file, at its first record: a CreateInstance
// record stands for the object it inherited.
void open_child_file() {
  g_rec.child_pending = false;
  start_file(file_name(true));
  if (g_rec.fd >= 0 && qxrec_real_object) {
    write_all(qxrec_encode_call(QXREC_CREATE_INSTANCE, since_start(g_rec.forked_at), 0, 1, thread_number(), {}, {}));
    ++g_rec.records;
  }
}

// At exit the queue is written out and the file gets its end record,
// unless the last UnInitialize wrote one.
void finish_recording() {
  ErrnoKeeper keep;
  std::unique_lock lock(g_rec.mu);
  if (!g_rec.writers.empty()) {
    g_rec.stopping = true;
    g_rec.queued.notify_all();
    std::vector<std::thread*> writers;
    writers.swap(g_rec.writers);
    lock.unlock();
    for (std::thread* w : writers) {
      if (w->joinable()) w->join();
      delete w;
    }
    lock.lock();
  }
  if (g_rec.fd < 0) return;
  if (!g_rec.last_end) {
    try {
      write_all(qxrec_encode_call(QXREC_END, since_start(Clock::now()), 0, 0, thread_number(), {QXREC_END_EXIT}, {}));
    } catch (const std::bad_alloc&) {
    }
  }
  g_rec.signal_fd = -1;
  if (g_rec.fd >= 0) close(g_rec.fd);
  g_rec.fd = -1;
}

struct sigaction g_old_term;

// SIGTERM with no handler of the front end's: the end record is written
// (once the writer has written what was queued, waiting at most a
// second), then the signal ends the process as it would have.
void on_sigterm(int sig) {
  int saved = errno;
  for (int i = 0; i < 100 && g_rec.unwritten.load() > 0; ++i) {
    struct timespec ten_ms{0, 10 * 1000 * 1000};
    nanosleep(&ten_ms, nullptr);
  }
  int fd = g_rec.signal_fd.exchange(-1);
  if (fd >= 0 && g_rec.unwritten.load() == 0 && !g_rec.last_end) {
    uint8_t end[QXREC_END_SIZE];
    qxrec_encode_end(end, since_start(Clock::now()), 0, QXREC_END_SIGNAL);
    ssize_t n = write(fd, end, sizeof end);
    (void)n;
  }
  sigaction(sig, &g_old_term, nullptr);
  errno = saved;
  raise(sig);
}

void catch_sigterm() {
  struct sigaction now{};
  if (sigaction(SIGTERM, nullptr, &now) != 0 || now.sa_handler != SIG_DFL || (now.sa_flags & SA_SIGINFO)) return;
  struct sigaction ours{};
  ours.sa_handler = on_sigterm;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART;
  g_old_term = now;
  sigaction(SIGTERM, &ours, nullptr);
}

// Lock not held. Opens the file at the first CreateInstance of the process.
void open_recording() {
  std::lock_guard lock(g_rec.mu);
  if (g_rec.started) return;
  g_rec.started = true;
  g_rec.t0 = Clock::now();
  const char* pixels = getenv("QXREC_PIXELS");
  g_rec.sizes_only = pixels && strcmp(pixels, "sizes") == 0;
  const char* file = getenv("QXREC_FILE");
  if (!file || !*file) {
    fprintf(stderr, "qxrec: QXREC_FILE is not set; the library is used without a recording\n");
    return;
  }
  g_rec.pattern = file;
  start_file(file_name(false));
  pthread_atfork(fork_prepare, fork_parent, fork_child);
  atexit(finish_recording);
  catch_sigterm();
}

// ---- The operations: forward, then record ----

template <typename Fn>
Fn real_op(int pos) {
  return reinterpret_cast<Fn>(qxrec_real_table[pos]);
}

int64_t word(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t rec_initialize(void*, void* value, uint8_t flag) {
  Call c(QX_POS_INITIALIZE, {word(value), flag}, {});
  c.returned(real_op<QxFnInitialize>(QX_POS_INITIALIZE)(qxrec_real_object, value, flag));
  return static_cast<uint32_t>(c.result);
}

template <int Pos>
uint32_t rec_no_args(void*) {
  uint32_t result;
  if (Pos == QX_POS_UNINITIALIZE || Pos == QX_POS_ABORT_SCANNING) wait_for_pages();
  {
    Call c(Pos);
    c.returned(real_op<QxFnNoArgs>(Pos)(qxrec_real_object));
    result = static_cast<uint32_t>(c.result);
  }
  if (Pos == QX_POS_UNINITIALIZE) {
    ErrnoKeeper keep;
    g_rec.uninitialized = true;
    write_record(QXREC_END, since_start(Clock::now()), 0, 0, {QXREC_END_UNINITIALIZE}, {});
  }
  return result;
}

template <int Pos>
uint32_t rec_two_pointers(void*, void* a, void* b) {
  Call c(Pos, {word(a), word(b)}, {});
  c.returned(real_op<QxFnTwoPointers>(Pos)(qxrec_real_object, a, b));
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_select_device(void*, const QxDeviceSelect* sel) {
  Call c(QX_POS_SELECT_DEVICE, {}, {{QXREC_SELECT, sel, sizeof *sel}});
  c.returned(real_op<QxFnSelectDevice>(QX_POS_SELECT_DEVICE)(qxrec_real_object, sel));
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_get_selected_dev_info(void*, QxDeviceInfo* info) {
  Call c(QX_POS_GET_SELECTED_DEV_INFO);
  c.returned(real_op<QxFnGetSelectedDevInfo>(QX_POS_GET_SELECTED_DEV_INFO)(qxrec_real_object, info));
  c.blobs = {{QXREC_DEVINFO, info, sizeof *info}};
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_query_device_capabilities(void*, int32_t version, DevCapV1* cap) {
  DevCapV1 before{};
  if (cap) before = *cap;
  Call c(QX_POS_QUERY_DEVICE_CAPABILITIES, {version}, {{QXREC_CAPS_IN, cap ? &before : nullptr, sizeof before}});
  c.returned(
      real_op<QxFnQueryDeviceCapabilities>(QX_POS_QUERY_DEVICE_CAPABILITIES)(qxrec_real_object, version, cap));
  c.blobs.push_back({QXREC_CAPS, cap, sizeof *cap});
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_get_push_scan_parameter(void*, int32_t version, PushScanParameter* rec) {
  Call c(QX_POS_GET_PUSH_SCAN_PARAMETER, {version}, {});
  c.returned(real_op<QxFnGetPushScanParameter>(QX_POS_GET_PUSH_SCAN_PARAMETER)(qxrec_real_object, version, rec));
  c.blobs = {{QXREC_PUSHSCAN, rec, sizeof *rec}};
  return static_cast<uint32_t>(c.result);
}

// The ScanParam as passed, and as the library left it (the backend reads
// fields of it after the call).
uint32_t rec_start_scanning(void*, ScanParam* param) {
  wait_for_pages();
  ScanParam passed{};
  if (param) passed = *param;
  Call c(QX_POS_START_SCANNING, {}, {{QXREC_SCANPARAM, param ? &passed : nullptr, sizeof passed}});
  c.returned(real_op<QxFnStartScanning>(QX_POS_START_SCANNING)(qxrec_real_object, param));
  c.blobs.push_back({QXREC_SCANPARAM_OUT, param, sizeof *param});
  return static_cast<uint32_t>(c.result);
}

// The pixels of a page delivered (result 0): only the bytes its block
// describes, which are all a caller may read; a failed read's block may
// point anywhere. A writer thread compresses them where they are, which
// the library keeps until the page is freed (calls that may free it wait
// for that), so that the call returns at once.
void take_pixels(Call& c, const ScannedBmpData& block, int32_t pagenum) {
  uint64_t bytes = c.result == 0 ? qxrec_described_bytes(block) : 0;
  if (bytes == 0) return;
  c.page = block.pDataPtr;
  c.page_size = bytes;
  c.pagenum = pagenum;
}

uint32_t rec_read_image_data(void*, ScannedBmpData* block, int32_t* pagenum) {
  Call c(QX_POS_READ_IMAGE_DATA, {0}, {});
  c.returned(real_op<QxFnReadImageData>(QX_POS_READ_IMAGE_DATA)(qxrec_real_object, block, pagenum));
  int32_t page = pagenum ? *pagenum : 0;
  c.args = {page};
  c.blobs = {{QXREC_BLOCK, block, sizeof *block}};
  if (block) take_pixels(c, *block, page);
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_free_image_data(void*, int32_t pagenum) {
  wait_for_pages(pagenum);
  Call c(QX_POS_FREE_IMAGE_DATA, {pagenum}, {});
  c.returned(real_op<QxFnFreeImageData>(QX_POS_FREE_IMAGE_DATA)(qxrec_real_object, pagenum));
  return static_cast<uint32_t>(c.result);
}

uint32_t rec_get_current_received_lines(void*, int32_t value) {
  Call c(QX_POS_GET_CURRENT_RECEIVED_LINES, {value}, {});
  c.returned(real_op<QxFnGetCurrentReceivedLines>(QX_POS_GET_CURRENT_RECEIVED_LINES)(qxrec_real_object, value));
  return static_cast<uint32_t>(c.result);
}

QxBitmapImageInfo rec_get_scan_bitmap_image_info(void*) {
  QxBitmapImageInfo info{};
  {
    // The record is written when c goes out of scope, while info lives.
    Call c(QX_POS_GET_SCAN_BITMAP_IMAGE_INFO);
    info = real_op<QxFnGetScanBitmapImageInfo>(QX_POS_GET_SCAN_BITMAP_IMAGE_INFO)(qxrec_real_object);
    c.returned(0);
    c.blobs = {{QXREC_BITMAP_INFO, &info, sizeof info}};
  }
  return info;
}

}  // namespace

// Positions whose arguments are not known (0, 1, 4, 5, 14, 18, 21 to 23):
// a stub writes their call-begun record, then jumps to the library's
// entry with every register and the stack as they came, the recorder's
// object replaced by the library's in the first or (a record returned
// through a hidden pointer) the second argument. Whatever the call takes
// and returns (floating point, arguments on the stack, records by value)
// reaches it and comes back unchanged; the result is not recorded.
void qxrec_unlisted_begun(uint32_t pos) {
  ErrnoKeeper keep;
  write_record(QXREC_BEGUN, since_start(Clock::now()), 0, 0, {static_cast<int64_t>(pos)}, {});
}

#define QXREC_UNLISTED_STUB(N)                                                                     \
  asm(".text\n"                                                                                    \
      ".p2align 4\n"                                                                               \
      ".type qxrec_unlisted_" #N ",@function\n"                                                    \
      "qxrec_unlisted_" #N ":\n"                                                                   \
      "  push %rdi\n  push %rsi\n  push %rdx\n  push %rcx\n"                                        \
      "  push %r8\n  push %r9\n  push %rax\n  push %r10\n"                                          \
      "  sub $136, %rsp\n"                                                                         \
      "  movdqu %xmm0, 0(%rsp)\n  movdqu %xmm1, 16(%rsp)\n  movdqu %xmm2, 32(%rsp)\n"               \
      "  movdqu %xmm3, 48(%rsp)\n  movdqu %xmm4, 64(%rsp)\n  movdqu %xmm5, 80(%rsp)\n"              \
      "  movdqu %xmm6, 96(%rsp)\n  movdqu %xmm7, 112(%rsp)\n"                                      \
      "  mov $" #N ", %edi\n"                                                                      \
      "  call qxrec_unlisted_begun\n"                                                              \
      "  movdqu 0(%rsp), %xmm0\n  movdqu 16(%rsp), %xmm1\n  movdqu 32(%rsp), %xmm2\n"               \
      "  movdqu 48(%rsp), %xmm3\n  movdqu 64(%rsp), %xmm4\n  movdqu 80(%rsp), %xmm5\n"              \
      "  movdqu 96(%rsp), %xmm6\n  movdqu 112(%rsp), %xmm7\n"                                      \
      "  add $136, %rsp\n"                                                                         \
      "  pop %r10\n  pop %rax\n  pop %r9\n  pop %r8\n"                                              \
      "  pop %rcx\n  pop %rdx\n  pop %rsi\n  pop %rdi\n"                                            \
      "  lea qxrec_object(%rip), %r11\n"                                                           \
      "  cmp %r11, %rdi\n  jne 1f\n"                                                               \
      "  mov qxrec_real_object(%rip), %rdi\n  jmp 2f\n"                                            \
      "1:\n  cmp %r11, %rsi\n  jne 2f\n"                                                           \
      "  mov qxrec_real_object(%rip), %rsi\n"                                                      \
      "2:\n  mov qxrec_real_table(%rip), %r11\n"                                                   \
      "  jmp *(8*" #N ")(%r11)\n"                                                                  \
      ".size qxrec_unlisted_" #N ", .-qxrec_unlisted_" #N "\n");                                   \
  extern "C" void qxrec_unlisted_##N() __attribute__((visibility("hidden")));

QXREC_UNLISTED_STUB(0)
QXREC_UNLISTED_STUB(1)
QXREC_UNLISTED_STUB(4)
QXREC_UNLISTED_STUB(5)
QXREC_UNLISTED_STUB(14)
QXREC_UNLISTED_STUB(18)
QXREC_UNLISTED_STUB(21)
QXREC_UNLISTED_STUB(22)
QXREC_UNLISTED_STUB(23)

namespace {

template <typename F>
void* entry(F f) {
  return reinterpret_cast<void*>(f);
}

void* const kTable[QX_TABLE_SIZE] = {
    entry(qxrec_unlisted_0),
    entry(qxrec_unlisted_1),
    entry(rec_initialize),
    entry(rec_no_args<QX_POS_UNINITIALIZE>),
    entry(qxrec_unlisted_4),
    entry(qxrec_unlisted_5),
    entry(rec_two_pointers<QX_POS_ENUMERATE_DEVICE>),
    entry(rec_select_device),
    entry(rec_get_selected_dev_info),
    entry(rec_no_args<QX_POS_CHECK_CONNECTION>),
    entry(rec_query_device_capabilities),
    entry(rec_two_pointers<QX_POS_GET_ICC_PROFILE>),
    entry(rec_get_push_scan_parameter),
    entry(rec_no_args<QX_POS_IS_ADF_INSERTED>),
    entry(qxrec_unlisted_14),
    entry(rec_start_scanning),
    entry(rec_read_image_data),
    entry(rec_no_args<QX_POS_ABORT_SCANNING>),
    entry(qxrec_unlisted_18),
    entry(rec_free_image_data),
    entry(rec_no_args<QX_POS_GET_SCAN_STATUS>),
    entry(qxrec_unlisted_21),
    entry(qxrec_unlisted_22),
    entry(qxrec_unlisted_23),
    entry(rec_get_current_received_lines),
    entry(rec_get_scan_bitmap_image_info),
};

}  // namespace

QxrecObject qxrec_object{kTable};

namespace {



// Binds the library named by QXREC_LIBRARY. The recorder stays loaded
// when its caller closes it (linked with -z nodelete), so that one
// recording covers every session of the process; the library it forwards
// to is closed and opened again as the caller's closing and opening would
// have done without the recorder.
bool bind_library() {
  if (g_rec.handle && g_rec.uninitialized.exchange(false)) {
    dlclose(g_rec.handle);
    g_rec.handle = nullptr;
  }
  if (g_rec.handle) return true;
  const char* lib = getenv("QXREC_LIBRARY");
  if (!lib || !*lib) {
    fprintf(stderr, "qxrec: QXREC_LIBRARY is not set: it must name the scan-core library to record\n");
    return false;
  }
  void* handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "qxrec: cannot load %s: %s\n", lib, dlerror());
    return false;
  }
  auto factory = reinterpret_cast<QxFnCreateInstance>(dlsym(handle, "CreateInstance"));
  Dl_info theirs{}, ours{};
  bool itself = factory && dladdr(reinterpret_cast<void*>(factory), &theirs) &&
                dladdr(reinterpret_cast<void*>(&bind_library), &ours) && theirs.dli_fbase == ours.dli_fbase;
  if (!factory || itself) {
    fprintf(stderr, "qxrec: %s %s\n", lib, factory ? "is the recorder itself" : "has no CreateInstance");
    dlclose(handle);
    return false;
  }
  g_rec.handle = handle;
  return true;
}

}  // namespace

// The factory: binds the library to record, creates its object and hands
// out the recorder's own, whose table forwards to it.
extern "C" __attribute__((visibility("default"))) void* CreateInstance() {
  wait_for_pages();
  if (!bind_library()) return nullptr;
  open_recording();
  auto factory = reinterpret_cast<QxFnCreateInstance>(dlsym(g_rec.handle, "CreateInstance"));
  void* real;
  {
    Call c(QXREC_CREATE_INSTANCE);
    real = factory();
    c.returned(real != nullptr);
  }
  if (!real) return nullptr;
  qxrec_real_object = real;
  qxrec_real_table = *static_cast<void* const* const*>(real);
  return &qxrec_object;
}
