// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// qxrec-strip: copies a recording (docs/recording.md) without the pages'
// pixels, keeping each page's size and CRC-32, so that it can be sent
// where the documents cannot go; with -a also without the device's name
// and address and the device information. The copy replays as the
// original does, with blank pages.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "qxrec_format.h"

namespace {

const char kUsage[] =
    "usage: qxrec-strip [-a] RECORDING OUTPUT\n"
    "  removes the pages' pixels (their sizes and checksums stay)\n"
    "  -a      also removes the device's name and address, the device information, the\n"
    "          pages' checksums, the process numbers, the paths (their base names stay)\n"
    "          and the settings' texts and comments: the copy identifies nobody\n"
    "  --help  this text\n";

// The pixel blob without its zlib stream.
std::string pixel_sum(const QxrecBlob& b) { return std::string(reinterpret_cast<const char*>(b.data), QXREC_PIXEL_HEAD); }

// One record of the copy (the changed blobs held in keep, whose elements
// stay in place as it grows).
std::string strip_record(const QxrecCall& c, uint32_t version, bool addresses, std::deque<std::string>& keep) {
  std::vector<QxrecOutBlob> blobs;
  for (const QxrecBlob& b : c.blobs) {
    const void* data = b.data;
    uint32_t size = b.size;
    uint32_t tag = b.tag;
    if (b.tag == QXREC_PIXELS || b.tag == QXREC_PIXEL_SUM) {
      keep.push_back(pixel_sum(b));
      // Without pixels the checksum only tells whether a page equals one
      // the reader has: an anonymous copy has none.
      if (addresses) std::memset(keep.back().data() + 8, 0, 4);
      tag = QXREC_PIXEL_SUM;
      data = keep.back().data();
      size = static_cast<uint32_t>(keep.back().size());
    } else if (b.tag == QXREC_INFO_TEXT) {
      keep.push_back(qxrec_strip_info(std::string_view(reinterpret_cast<const char*>(b.data), b.size), addresses));
      data = keep.back().data();
      size = static_cast<uint32_t>(keep.back().size());
    } else if (addresses && b.tag == QXREC_SELECT && b.size == sizeof(QxDeviceSelect)) {
      QxDeviceSelect sel;
      std::memcpy(&sel, b.data, sizeof sel);
      std::memset(sel.name, 0, sizeof sel.name);
      std::memset(sel.address, 0, sizeof sel.address);
      keep.emplace_back(reinterpret_cast<const char*>(&sel), sizeof sel);
      data = keep.back().data();
    } else if (addresses && b.tag == QXREC_BLOCK && b.size == sizeof(ScannedBmpData)) {
      // Where the library kept the page tells nothing the replay needs
      // but whether it was null.
      ScannedBmpData block;
      std::memcpy(&block, b.data, sizeof block);
      if (block.pDataPtr) block.pDataPtr = reinterpret_cast<uint8_t*>(1);
      keep.emplace_back(reinterpret_cast<const char*>(&block), sizeof block);
      data = keep.back().data();
    } else if (addresses && b.tag == QXREC_DEVINFO && b.size) {
      keep.emplace_back(b.size, '\0');
      data = keep.back().data();
    }
    blobs.push_back({tag, size ? data : nullptr, size});
  }
  return qxrec_encode_call(c.kind, c.t_ns, c.dur_ns, c.result, c.thread, c.args, blobs, version);
}

bool write_file(const char* path, const std::string& bytes) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool addresses = false;
  std::vector<const char*> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "-a") {
      addresses = true;
    } else if (arg.empty() || arg[0] == '-') {
      fputs(kUsage, stderr);
      return 2;
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.size() != 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  QxrecRecording rec;
  std::string error;
  if (!qxrec_load(paths[0], rec, error)) {
    fprintf(stderr, "qxrec-strip: %s\n", error.c_str());
    return 1;
  }
  if (addresses && rec.version < 2) {
    fprintf(stderr, "qxrec-strip: %s: -a needs a recording of format version 2\n", paths[0]);
    return 1;
  }
  uint32_t flags = rec.flags | QXREC_FLAG_SIZES_ONLY | (addresses ? QXREC_FLAG_NO_ADDRESSES : 0);
  std::string out = qxrec_encode_header(flags, rec.version);
  std::deque<std::string> keep;  // the changed blobs, while the record is encoded
  for (const QxrecCall& c : rec.calls) {
    keep.clear();
    out += strip_record(c, rec.version, addresses, keep);
  }
  // The copy must read as a recording before it replaces anything.
  QxrecRecording check;
  check.bytes.assign(out.begin(), out.end());
  if (!qxrec_parse(check, error)) {
    fprintf(stderr, "qxrec-strip: %s: the copy would not read: %s\n", paths[0], error.c_str());
    return 1;
  }
  if (!write_file(paths[1], out)) {
    fprintf(stderr, "qxrec-strip: cannot write %s: %s\n", paths[1], strerror(errno));
    return 1;
  }
  return 0;
}
