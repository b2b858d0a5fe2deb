// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// qxrec-show: prints a recording of the scan-core library's operations
// (made with the recorder, docs/recording.md), one line per record, and
// with -x the bytes of every record the library filled.
#include <cstdio>
#include <cstring>
#include <string>

#include "qxrec_format.h"
#include "qxsim.h"

namespace {

void usage() {
  fprintf(stderr, "usage: qxrec-show [-x] RECORDING\n"
                  "  -x  also dump the bytes of the records passed and filled\n");
}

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
    default: return "blob";
  }
}

// The capability fields by their profile key names.
void print_caps(std::string& line, const QxrecBlob& b) {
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
    for (uint32_t at = 0; at + 4 <= f.size; at += step) {
      int32_t v;
      std::memcpy(&v, b.data + f.offset + at, sizeof v);
      if (at) line += ',';
      line += std::to_string(v);
    }
  }
}

void print_block(std::string& line, const QxrecBlob& b) {
  ScannedBmpData block;
  std::memcpy(&block, b.data, sizeof block);
  qxsim_trace_block(line, block);
}

void print_call(const QxrecCall& c, size_t number, bool dump) {
  char head[160];
  snprintf(head, sizeof head, "#%zu t=%llu.%06llu dur_us=%llu thread=%u %s", number,
           static_cast<unsigned long long>(c.t_ns / 1000000000), static_cast<unsigned long long>(c.t_ns / 1000 % 1000000),
           static_cast<unsigned long long>(c.dur_ns / 1000), c.thread, qxrec_kind_name(c.kind));
  std::string line = head;
  if (c.kind < QX_TABLE_SIZE && std::strcmp(qxrec_kind_name(c.kind), "Unlisted") == 0)
    qxsim_trace_int(line, "position", c.kind);
  for (size_t i = 0; i < c.args.size(); ++i) qxsim_trace_int(line, ("arg" + std::to_string(i + 1)).c_str(), c.args[i]);
  qxsim_trace_hex(line, "result", c.result);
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
    } else if (b.tag == QXREC_BLOCK) {
      print_block(line, b);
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
  printf("%s\n", line.c_str());
  if (!dump) return;
  for (const QxrecBlob& b : c.blobs)
    if (b.size && b.tag != QXREC_PIXELS && b.tag != QXREC_PIXEL_SUM) {
      printf("  %s (%u bytes):\n", tag_name(b.tag), b.size);
      hex_dump(b);
    }
}

}  // namespace

int main(int argc, char** argv) {
  bool dump = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-x") == 0) dump = true;
    else if (argv[i][0] == '-' || path) {
      usage();
      return 1;
    } else path = argv[i];
  }
  if (!path) {
    usage();
    return 1;
  }
  QxrecRecording rec;
  std::string error;
  if (!qxrec_load(path, rec, error)) {
    fprintf(stderr, "qxrec-show: %s\n", error.c_str());
    return 1;
  }
  printf("recording format %u, %s, %zu records\n", rec.version,
         rec.flags & QXREC_FLAG_SIZES_ONLY ? "page sizes and checksums only" : "pages with their pixels",
         rec.calls.size());
  for (size_t i = 0; i < rec.calls.size(); ++i) print_call(rec.calls[i], i + 1, dump);
  return 0;
}
