// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Whole-line reading of a file and the copy of outside text into fields:
// lines keep within their buffers and never hold a line feed; copies are
// always valid UTF-8 without control characters and within their fields.
// The first input byte chooses the line buffer and the budget. The log
// line formatting gets the same text as an argument.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "ini.h"
#include "paths.h"
#include "textin.h"

namespace {

const std::string kPath = std::string(PELORA_ROOT) + "/tmp/fuzz_textin";

bool valid_field(const char* out, size_t n, size_t size) {
  if (n >= size || out[n] != 0 || std::strlen(out) != n) return false;
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7f) return false;
    size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (len == 0 || i + len > n) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(out[i + k]) & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t line_size = 1 + data[0] % 64;
  const size_t budget = (data[0] & 0x80) ? size / 2 : 1 << 20;
  fuzz_write_file(kPath, data + 1, size - 1);

  LineFile in;
  if (!open_line_file(in, kPath.c_str(), budget)) std::abort();
  char line[64];
  size_t length = 0;
  size_t lines = 0;
  while (read_whole_line(in, line, line_size, &length)) {
    if (length >= line_size || line[length] != 0 || std::memchr(line, '\n', length) != nullptr) std::abort();
    if (++lines > size) std::abort();  // every line consumes at least one byte
    for (size_t field : {size_t(1), size_t(4), size_t(32), line_size}) {
      char out[64];
      const size_t n = copy_outside_text(out, field, std::string_view(line, length));
      if (!valid_field(out, n, field)) std::abort();
    }
  }

  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  nLogFile = 3;
  writelog("fuzz", 1, 3, "%s|%.5s|%c|%*d", text.c_str(), text.c_str(), text.empty() ? 'x' : text[0],
           static_cast<int>(data[0] % 16), 7);
  nLogFile = 0;
  unlink(PATH_BACKEND_LOG);  // one line at a time: the log never grows
  return 0;
}
