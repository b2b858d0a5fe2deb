// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Text from outside the programs: whole bounded lines of regular files, and
// outside text copied into a field as whole, valid UTF-8 characters.
#include "textin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

LineFile::~LineFile() {
  if (file != nullptr) std::fclose(file);
}

bool open_line_file(LineFile& in, const char* path, size_t budget) {
  if (in.file != nullptr || path == nullptr) return false;
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It has no effect
  // on the regular file that is the only kind read.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  in.file = fdopen(fd, "r");
  if (in.file == nullptr) {
    close(fd);
    return false;
  }
  in.budget = budget;
  return true;
}

// Whether the file goes on after the budget ran out (the byte is put back).
bool more_after_budget(LineFile& in) {
  const int c = getc_unlocked(in.file);
  if (c == EOF) return false;
  ungetc(c, in.file);
  return true;
}

bool read_whole_line(LineFile& in, char* line, size_t size, size_t* length) {
  size_t kept = 0;
  size_t total = 0;  // characters of the line, kept or not
  bool any = false;
  if (in.file != nullptr && size > 0) {
    bool ended = false;
    while (in.budget > 0) {
      const int c = getc_unlocked(in.file);
      if (c == EOF) {
        ended = true;
        break;
      }
      --in.budget;
      any = true;
      if (c == '\n') {
        ended = true;
        break;
      }
      ++total;
      if (kept + 1 < size) line[kept++] = static_cast<char>(c);
    }
    if (!ended && in.budget == 0 && more_after_budget(in)) {
      // the budget ends inside this line (or before it): not a whole line
      in.cut = true;
      line[0] = '\0';
      if (length != nullptr) *length = 0;
      return false;
    }
    // A carriage return that ends the line is part of its line end.
    if (kept > 0 && kept == total && line[kept - 1] == '\r') --kept;
    line[kept] = '\0';
  }
  if (length != nullptr) *length = kept;
  return any;
}

namespace {

constexpr char kControlReplacement = '?';
constexpr char kInvalidReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 character at the start of `text` (shortest
// form, no surrogate, at most U+10FFFF), or 0 when there is none.
size_t utf8_length(std::string_view text) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < n || b(1) < low || b(1) > high) return 0;
  for (size_t i = 2; i < n; ++i)
    if (!is_continuation(b(i))) return 0;
  return n;
}

}  // namespace

size_t copy_outside_text(char* out, size_t size, std::string_view text) {
  if (out == nullptr || size == 0) return 0;
  text = text.substr(0, text.find('\0'));
  size_t n = 0;
  while (!text.empty()) {
    const size_t len = utf8_length(text);
    std::string_view put;
    char control = 0;
    if (len == 0) {
      put = std::string_view(kInvalidReplacement, sizeof kInvalidReplacement - 1);
    } else if (len == 1 && is_control(static_cast<unsigned char>(text[0]))) {
      control = kControlReplacement;
      put = std::string_view(&control, 1);
    } else {
      put = text.substr(0, len);
    }
    if (n + put.size() + 1 > size) break;
    std::memcpy(out + n, put.data(), put.size());
    n += put.size();
    text.remove_prefix(len == 0 ? 1 : len);
  }
  out[n] = '\0';
  return n;
}
