// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// A model file read into the tool's model catalogue, listed and queried.
#include <cstdio>
#include <cstdint>

#include "fuzz_support.h"
#include "models.h"
#include "paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_tool_setup(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file(PATH_TOOL_EXTRA_MODEL, data, size);
  // The catalogue outlives a call, so it is dropped before the scan and again at the end, keeping
  // inputs independent.
  free_inifile_tree();
  scan_model_directory();
  debug_disp_model_info();
  uint32_t vendor = 0, product = 0;
  check_model_name_available("\"ABC100\"");
  get_ids_with_modelname("\"ABC 100\"", &vendor, &product);
  free_inifile_tree();
  return 0;
}
