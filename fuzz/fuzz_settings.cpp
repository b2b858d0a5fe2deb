// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Lookups in the backend settings file.
#include <string>

#include "fuzz_support.h"
#include "ini.h"
#include "paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file(PATH_BACKEND_SETTINGS, data, size);
  char small[4];
  char big[256];
  // Four bytes hold three characters and the terminator, so longer values meet the limit.
  get_inifile_string("LOG", small, sizeof small, "0");
  get_inifile_string("SKEYAPP", big, sizeof big, nullptr);
  // The stated size of 1 leaves room for the terminator alone.
  get_inifile_string("name_type", big, 1, "");
  get_inifile_int("Other", 0);
  get_inifile_int("Browse", 0);
  return 0;
}
