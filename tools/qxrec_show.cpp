// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// qxrec-show: prints a recording of the scan-core library's operations
// (made with the recorder, docs/recording.md), one line per record, and
// with -x the bytes of every record the library filled; -p N writes page N
// as PNM; --diff A B shows the first call in which two recordings differ.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qxrec_format.h"
#include "qxsim.h"

namespace {

const char kUsage[] =
    "usage: qxrec-show [-x] RECORDING\n"
    "       qxrec-show -p N RECORDING > page.pnm\n"
    "       qxrec-show --diff RECORDING1 RECORDING2\n"
    "  -x      also dump the bytes of the records passed and filled\n"
    "  -p N    write page N (the N-th page read with its pixels) as PNM to standard output\n"
    "  --diff  show, thread by thread, the first call in which two recordings differ,\n"
    "          as diff -u would (times, pointers and the information records left out;\n"
    "          the images' hand-backs compared by page, whichever thread made them);\n"
    "          exit status 0 when they agree, 1 when they differ, 2 when one cannot be read\n"
    "  --help  this text\n";

void usage(FILE* to) { fputs(kUsage, to); }

// Prints rows of 16 bytes, each led by its offset in hexadecimal. A blob of 20 bytes gives row
// 0000 with 16 bytes and row 0010 with the last 4.
void hex_dump(const QxrecBlob& b) {
  for (uint32_t i = 0; i < b.size; i += 16) {
    printf("    %04x ", i);
    for (uint32_t j = i; j < i + 16 && j < b.size; ++j) printf(" %02x", b.data[j]);
    printf("\n");
  }
}

const char* tag_name(uint32_t tag) {
  switch (tag) {
    case QXREC_SELECT: return "select";
    case QXREC_DEVINFO: return "devinfo";
    case QXREC_CAPS_IN: return "caps_in";
    case QXREC_CAPS: return "caps";
    case QXREC_PUSHSCAN: return "pushscan";
    case QXREC_SCANPARAM: return "scanparam";
    case QXREC_BLOCK: return "block";
    case QXREC_PIXELS: return "pixels";
    case QXREC_PIXEL_SUM: return "pixel_sum";
    case QXREC_BITMAP_INFO: return "bitmap_info";
    case QXREC_SCANPARAM_OUT: return "scanparam_out";
    case QXREC_INFO_TEXT: return "info";
    default: return "blob";
  }
}

// The capability fields by their profile key names.
void print_caps(std::string& line, const QxrecBlob& b) {
  // Walks the shared field table, so a field added there is printed without a change here.
  // One-byte fields print as unsigned numbers, the others as comma-separated signed 32-bit words.
  for (size_t i = 0; i < kQxsimCapFieldCount; ++i) {
    const QxsimCapField& f = kQxsimCapFields[i];
    line += ' ';
    line += f.key;
    line += '=';
    if (f.size == 1) {
      line += std::to_string(b.data[f.offset]);
      continue;
    }
    // The ground colours lie one word apart.
    uint32_t step = std::strcmp(f.key, "ground_colors") == 0 ? 8 : 4;
    // Only whole words are read. For a field of 12 bytes a step of 4 reads offsets 0, 4 and 8, and
    // a step of 8 reads 0 and 8.
    for (uint32_t at = 0; at + 4 <= f.size; at += step) {
      int32_t v;
      // Copied rather than cast, since a field's offset in the byte data need not be aligned for
      // an int32_t.
      std::memcpy(&v, b.data + f.offset + at, sizeof v);
      if (at) line += ',';
      line += std::to_string(v);
    }
  }
}


// The printable runs (4 characters or more) of the device information,
// with their offsets: its layout is the library's own.
void print_devinfo(std::string& line, const QxrecBlob& b) {
  line += " devinfo=" + std::to_string(b.size) + "B";
  for (uint32_t i = 0; i < b.size;) {
    uint32_t j = i;
    while (j < b.size && b.data[j] >= 0x20 && b.data[j] < 0x7f) ++j;
    if (j - i >= 4) {
      std::string text(reinterpret_cast<const char*>(b.data + i), j - i);
      qxsim_trace_text(line, ("text@" + std::to_string(i)).c_str(), text.c_str(), text.size());
    }
    i = j + 1;
  }
}

// What a result means: the status of a poll, the condition of a failed
// read.
void print_result(std::string& line, const QxrecCall& c) {
  qxsim_trace_hex(line, "result", c.result);
  if (c.kind == QX_POS_GET_SCAN_STATUS) {
    const char* name = qxrec_status_name(c.result);
    line += std::string(" status=") + (name ? name : "unknown");
  } else if (c.kind == QX_POS_READ_IMAGE_DATA && (c.result >> 24) != 0) {
    switch (c.result & 0xff) {
      case QX_COND_NO_DOCUMENT: line += " condition=no-document"; break;
      case QX_COND_PAPER_JAM: line += " condition=paper-jam"; break;
      case QX_COND_COVER_OPEN: line += " condition=cover-open"; break;
      default: line += " condition=error"; break;
    }
  }
}

// The operation a record is about: its own kind, or for a call begun the
// position it names.
uint32_t operation_of(const QxrecCall& c) {
  return c.kind == QXREC_BEGUN ? static_cast<uint32_t>(c.args[0]) : c.kind;
}

// One record's line; with times, the start and duration (left out for
// --diff, as is every pointer value).
std::string call_line(const QxrecCall& c, bool times) {
  std::string line;
  if (times) {
    char head[96];
    snprintf(head, sizeof head, "t=%llu.%06llu dur_us=%llu ", static_cast<unsigned long long>(c.t_ns / 1000000000),
             static_cast<unsigned long long>(c.t_ns / 1000 % 1000000),
             static_cast<unsigned long long>(c.dur_ns / 1000));
    line += head;
  }
  line += "thread=" + std::to_string(c.thread) + " " + qxrec_kind_name(c.kind);
  uint32_t op = operation_of(c);
  size_t first = 0;
  if (c.kind == QXREC_BEGUN) {
    line += std::string(" ") + qxrec_kind_name(op);
    first = 1;
  }
  if (op < QX_TABLE_SIZE && std::strcmp(qxrec_kind_name(op), "Unlisted") == 0) qxsim_trace_int(line, "position", op);
  bool pointers = op == QX_POS_ENUMERATE_DEVICE || op == QX_POS_GET_ICC_PROFILE || op == QX_POS_INITIALIZE;
  for (size_t i = first; i < c.args.size(); ++i) {
    std::string name = "arg" + std::to_string(i + 1 - first);
    if (!times && pointers && (op != QX_POS_INITIALIZE || i == first)) line += " " + name + "=(pointer)";
    else qxsim_trace_int(line, name.c_str(), c.args[i]);
  }
  if (c.kind == QXREC_END) {
    line += c.args[0] == QXREC_END_UNINITIALIZE ? " after=UnInitialize"
            : c.args[0] == QXREC_END_SIGNAL     ? " after=SIGTERM"
                                                : " after=exit";
    return line;
  }
  if (c.kind == QXREC_INFO) return line;
  if (c.kind != QXREC_BEGUN) print_result(line, c);
  for (const QxrecBlob& b : c.blobs) {
    if (b.size == 0) {
      line += std::string(" ") + tag_name(b.tag) + "=null";
      continue;
    }
    if (b.tag == QXREC_SCANPARAM) {
      ScanParam p;
      std::memcpy(&p, b.data, sizeof p);
      qxsim_trace_params(line, p);
    } else if (b.tag == QXREC_CAPS) {
      print_caps(line, b);
    } else if (b.tag == QXREC_SCANPARAM_OUT) {
      // Only what the library changed.
      const QxrecBlob* in = qxrec_blob(c, QXREC_SCANPARAM);
      ScanParam before{}, after{};
      if (in && in->size == sizeof before) std::memcpy(&before, in->data, sizeof before);
      std::memcpy(&after, b.data, sizeof after);
      std::string changed;
      for (size_t i = 0; i < kQxsimParamFieldCount; ++i) {
        const QxsimParamField& f = kQxsimParamFields[i];
        if (qxsim_param_get(before, f) != qxsim_param_get(after, f))
          qxsim_trace_int(changed, f.name, qxsim_param_get(after, f));
      }
      if (std::memcmp(&before, &after, sizeof before) != 0 && changed.empty()) changed = " (other bytes)";
      line += " left_by_library:" + (changed.empty() ? std::string(" unchanged") : changed);
    } else if (b.tag == QXREC_DEVINFO) {
      print_devinfo(line, b);
    } else if (b.tag == QXREC_BLOCK) {
      ScannedBmpData block;
      std::memcpy(&block, b.data, sizeof block);
      if (!times && block.pDataPtr) block.pDataPtr = reinterpret_cast<uint8_t*>(1);
      qxsim_trace_block(line, block);
    } else if (b.tag == QXREC_PIXELS || b.tag == QXREC_PIXEL_SUM) {
      QxrecPixels px;
      qxrec_pixels(b, px);
      line += b.tag == QXREC_PIXELS ? " pixels=zlib:" + std::to_string(px.z_size) : std::string(" pixels=omitted");
      qxsim_trace_int(line, "pixel_bytes", static_cast<int64_t>(px.size));
      qxsim_trace_hex(line, "crc32", px.crc);
    } else if (b.tag == QXREC_SELECT) {
      QxDeviceSelect s;
      std::memcpy(&s, b.data, sizeof s);
      qxsim_trace_int(line, "connection_type", s.connection_type);
      qxsim_trace_text(line, "name", s.name, sizeof s.name);
      qxsim_trace_text(line, "address", s.address, sizeof s.address);
      qxsim_trace_hex(line, "usb_vendor_id", s.usb_vendor_id);
      qxsim_trace_hex(line, "usb_product_id", s.usb_product_id);
    } else if (b.tag == QXREC_PUSHSCAN) {
      PushScanParameter p;
      std::memcpy(&p, b.data, sizeof p);
      qxsim_trace_int(line, "valid", p.valid);
      qxsim_trace_int(line, "duplextype", p.duplextype);
    } else {
      line += std::string(" ") + tag_name(b.tag) + "=" + std::to_string(b.size) + "B";
    }
  }
  return line;
}

void print_call(const QxrecCall& c, size_t number, bool dump) {
  printf("#%zu %s\n", number, call_line(c, true).c_str());
  if (c.kind == QXREC_INFO) {
    const QxrecBlob* b = qxrec_blob(c, QXREC_INFO_TEXT);
    std::string text(reinterpret_cast<const char*>(b->data), b->size);
    for (size_t at = 0; at < text.size();) {
      size_t eol = text.find('\n', at);
      if (eol == std::string::npos) eol = text.size();
      std::string one;
      for (char ch : text.substr(at, eol - at)) one += (ch < 0x20 || ch == 0x7f) ? '?' : ch;
      printf("    %s\n", one.c_str());
      at = eol + 1;
    }
  }
  if (!dump) return;
  for (const QxrecBlob& b : c.blobs)
    if (b.size && b.tag != QXREC_PIXELS && b.tag != QXREC_PIXEL_SUM && b.tag != QXREC_INFO_TEXT) {
      printf("  %s (%u bytes):\n", tag_name(b.tag), b.size);
      hex_dump(b);
    }
}

// Calls begun that no completion record follows (the same operation on
// the same thread): what was running when the process ended.
std::vector<size_t> never_returned(const QxrecRecording& rec) {
  std::map<std::pair<uint32_t, uint32_t>, std::vector<size_t>> open;
  for (size_t i = 0; i < rec.calls.size(); ++i) {
    const QxrecCall& c = rec.calls[i];
    if (c.kind == QXREC_BEGUN) {
      // Unlisted positions are forwarded without a completion record.
      if (std::strcmp(qxrec_kind_name(operation_of(c)), "Unlisted") != 0)
        open[{c.thread, operation_of(c)}].push_back(i);
    } else if (qxrec_is_call(c)) {
      auto it = open.find({c.thread, c.kind});
      if (it != open.end() && !it->second.empty()) it->second.erase(it->second.begin());
    }
  }
  std::vector<size_t> out;
  for (const auto& [key, list] : open) out.insert(out.end(), list.begin(), list.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads and checks a recording; false (said on standard error) when it
// cannot be read.
bool load(const char* path, QxrecRecording& rec) {
  std::string error;
  if (qxrec_load(path, rec, error)) return true;
  fprintf(stderr, "qxrec-show: %s\n", error.c_str());
  return false;
}

int show(const char* path, bool dump) {
  QxrecRecording rec;
  if (!load(path, rec)) return 1;
  std::string end = rec.version < 2 ? "no end records in this format"
                    : rec.complete ? "complete (end record)"
                                   : "cut short (no end record)";
  if (rec.cut_at)
    end += "; an incomplete record at byte " + std::to_string(rec.cut_at) + " (" + std::to_string(rec.cut_bytes) +
           " bytes) left out";
  printf("recording format %u, %s%s, %zu records, %s\n", rec.version,
         rec.flags & QXREC_FLAG_SIZES_ONLY ? "page sizes and checksums only" : "pages with their pixels",
         rec.flags & QXREC_FLAG_NO_ADDRESSES ? ", device names and addresses removed" : "", rec.calls.size(),
         end.c_str());
  for (size_t i = 0; i < rec.calls.size(); ++i) print_call(rec.calls[i], i + 1, dump);
  for (size_t i : never_returned(rec))
    printf("never returned: %s (record #%zu, thread %u)\n", qxrec_kind_name(operation_of(rec.calls[i])), i + 1,
           rec.calls[i].thread);
  return 0;
}

// The lines of a page as the backend hands them out, written as they are
// inflated: one line held at a time.
struct PageWriter {
  int64_t out = 0, stride = 0;  // bytes a line shows, bytes a line takes
  bool invert = false;          // 1-bit lines: the library's 1 is white, PNM's black
  int64_t left = 0;             // lines still to write
  std::string line;
};

void put_line(PageWriter& w) {
  if (w.left <= 0) return;
  for (int64_t x = 0; x < w.out; ++x) putchar(w.invert ? ~w.line[x] & 0xff : w.line[x] & 0xff);
  --w.left;
}

void write_piece(void* ctx, const uint8_t* data, size_t size) {
  auto* w = static_cast<PageWriter*>(ctx);
  for (size_t i = 0; i < size; ++i) {
    w->line += static_cast<char>(data[i]);
    if (static_cast<int64_t>(w->line.size()) < w->stride) continue;
    put_line(*w);
    w->line.clear();
  }
}

// Page n (from 1) of the recording as PNM on standard output.
int extract_page(const char* path, long n) {
  QxrecRecording rec;
  std::string error;
  if (!load(path, rec)) return 1;
  long seen = 0;
  for (const QxrecCall& c : rec.calls) {
    const QxrecBlob* px = c.kind == QX_POS_READ_IMAGE_DATA ? qxrec_blob(c, QXREC_PIXELS) : nullptr;
    if (!px || ++seen != n) continue;
    ScannedBmpData block;
    std::memcpy(&block, qxrec_blob(c, QXREC_BLOCK)->data, sizeof block);
    QxrecPixels pixels;
    qxrec_pixels(*px, pixels);
    if (block.depth != 1 && block.depth != 8 && block.depth != 24) {
      fprintf(stderr, "qxrec-show: %s: page %ld has a depth of %d\n", path, n, block.depth);
      return 1;
    }
    PageWriter w;
    w.out = block.depth == 24 ? 3 * int64_t(block.width) : block.depth == 8 ? block.width : (block.width + 7) / 8;
    w.stride = block.depth == 1 ? block.bytesPerLine : w.out;
    w.invert = block.depth == 1;
    const char* magic = block.depth == 24 ? "P6" : block.depth == 8 ? "P5" : "P4";
    // The lines the pixels hold (a version 1 page may hold fewer than its
    // height).
    int64_t lines = block.height;
    if (w.stride > 0 && static_cast<int64_t>(pixels.size) < (lines - 1) * w.stride + w.out)
      lines = static_cast<int64_t>(pixels.size) >= w.out ? (static_cast<int64_t>(pixels.size) - w.out) / w.stride + 1 : 0;
    w.left = lines;
    printf("%s\n%d %lld\n%s", magic, block.width, static_cast<long long>(lines), block.depth == 1 ? "" : "255\n");
    if (!qxrec_inflate_stream(pixels, write_piece, &w, error)) {
      fprintf(stderr, "qxrec-show: %s: page %ld: %s\n", path, n, error.c_str());
      return 1;
    }
    // The last line ends after the bytes it shows.
    if (static_cast<int64_t>(w.line.size()) >= w.out) put_line(w);
    return fflush(stdout) == 0 ? 0 : 1;
  }
  fprintf(stderr, "qxrec-show: %s: no page %ld with pixels (%ld in the recording)\n", path, n, seen);
  return 1;
}

// The listings compared by --diff, one per thread in its own order:
// every record but the information, each with its number. The images'
// hand-backs (FreeImageData and its call begun) form a listing of their
// own, by page and without the thread: the backend's page reader and the
// front end's thread hand back finished pages, whichever comes first.
using Listing = std::vector<std::pair<size_t, std::string>>;
constexpr uint32_t kHandBacks = UINT32_MAX;
std::map<uint32_t, Listing> diff_listings(const QxrecRecording& rec) {
  std::map<uint32_t, Listing> out;
  for (size_t i = 0; i < rec.calls.size(); ++i) {
    const QxrecCall& c = rec.calls[i];
    if (c.kind == QXREC_INFO) continue;
    if (std::strcmp(qxrec_kind_name(operation_of(c)), "FreeImageData") != 0) {
      out[c.thread].emplace_back(i + 1, call_line(c, false));
      continue;
    }
    std::string line = call_line(c, false);
    line.erase(0, line.find(' ') + 1);  // "thread=N "
    out[kHandBacks].emplace_back(i + 1, line);
  }
  auto it = out.find(kHandBacks);
  if (it != out.end())
    std::stable_sort(it->second.begin(), it->second.end(),
                     [](const auto& x, const auto& y) { return x.second < y.second; });
  return out;
}

// The first difference of one thread's listings, as diff -u would show
// it; false when they agree.
bool diff_thread(uint32_t thread, const Listing& la, const Listing& lb, const char* a_path, const char* b_path,
                 bool first) {
  size_t i = 0;
  while (i < la.size() && i < lb.size() && la[i].second == lb[i].second) ++i;
  if (i == la.size() && i == lb.size()) return false;
  if (first) printf("--- %s\n+++ %s\n", a_path, b_path);
  constexpr size_t kContext = 3, kShown = 8;
  size_t from = i > kContext ? i - kContext : 0;
  auto number = [](const Listing& l, size_t k) { return k < l.size() ? l[k].first : l.empty() ? 0 : l.back().first + 1; };
  const std::string who = thread == kHandBacks ? std::string("image hand-backs") : "thread " + std::to_string(thread);
  printf("@@ %s: first difference: record #%zu of %s, record #%zu of %s @@\n", who.c_str(), number(la, i), a_path,
         number(lb, i), b_path);
  for (size_t k = from; k < i; ++k) printf(" #%zu %s\n", la[k].first, la[k].second.c_str());
  for (size_t k = i; k < la.size() && k < i + kShown; ++k) printf("-#%zu %s\n", la[k].first, la[k].second.c_str());
  for (size_t k = i; k < lb.size() && k < i + kShown; ++k) printf("+#%zu %s\n", lb[k].first, lb[k].second.c_str());
  return true;
}

// Each thread's calls compared in their own order (the page reader's
// polls interleave with the front end's calls as the moment had it);
// exit status 0 when every thread agrees, 1 when one differs, 2 when a
// file cannot be read.
int diff(const char* a_path, const char* b_path) {
  QxrecRecording a, b;
  if (!load(a_path, a) || !load(b_path, b)) return 2;
  auto la = diff_listings(a), lb = diff_listings(b);
  std::vector<uint32_t> threads;
  for (const auto& [t, l] : la) threads.push_back(t);
  for (const auto& [t, l] : lb)
    if (!la.count(t)) threads.push_back(t);
  std::sort(threads.begin(), threads.end());
  bool differ = false;
  static const Listing kNone;
  for (uint32_t t : threads) {
    auto ia = la.find(t), ib = lb.find(t);
    const Listing& x = ia == la.end() ? kNone : ia->second;
    const Listing& y = ib == lb.end() ? kNone : ib->second;
    differ = diff_thread(t, x, y, a_path, b_path, !differ) || differ;
  }
  return differ ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool dump = false;
  long page = 0;
  std::vector<const char*> paths;
  bool diffing = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "-x") {
      dump = true;
    } else if (arg == "--diff") {
      diffing = true;
    } else if (arg == "-p" && i + 1 < argc) {
      char* end = nullptr;
      page = std::strtol(argv[++i], &end, 10);
      if (!end || *end || page < 1) {
        fprintf(stderr, "qxrec-show: -p needs a page number from 1\n");
        return 2;
      }
    } else if (arg.empty() || arg[0] == '-') {
      usage(stderr);
      return 2;
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (diffing) {
    if (paths.size() != 2 || page || dump) {
      usage(stderr);
      return 2;
    }
    return diff(paths[0], paths[1]);
  }
  if (paths.size() != 1) {
    usage(stderr);
    return 2;
  }
  return page ? extract_page(paths[0], page) : show(paths[0], dump);
}
