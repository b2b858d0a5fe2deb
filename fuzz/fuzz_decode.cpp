// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Line decoding, the model-file name check, the blank-ignoring comparison
// and the backend's model-line parser on arbitrary bytes; and the property
// that decoding an encoded printable line gives the line back.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "modelenum.h"
#include "scramble.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The line exactly as long as the input, so that any read or write past
  // its terminator is caught.
  std::vector<char> line(data, data + size);
  line.push_back('\0');
  const std::vector<char> original = line;

  decode(line.data());
  check_inifile_name(line.data());

  char name[32];
  int32_t id = 0;
  parse_line(line.data(), name, sizeof name, &id);

  const char* second = static_cast<const char*>(std::memchr(original.data(), '\0', size));
  strcmp_ns(original.data(), second ? second + 1 : "");

  // Round trip of a printable line without "?#" at its start.
  size_t n = std::strlen(original.data());
  bool printable = n < 400;
  for (size_t i = 0; i < n && printable; ++i) printable = original[i] >= 0x20 && original[i] < 0x7f;
  if (printable && size >= 2 && !(n >= 2 && original[0] == '?' && original[1] == '#')) {
    const char k1 = static_cast<char>(0x21 + data[0] % 94);
    const char k2 = static_cast<char>(0x21 + data[size - 1] % 94);
    std::vector<char> enc(n + 8);
    if (encode(original.data(), k1, k2, enc.data(), enc.size()) == 0) {
      if (decode(enc.data()) != 0 || std::strcmp(enc.data(), original.data()) != 0) std::abort();
    }
  }
  return 0;
}
