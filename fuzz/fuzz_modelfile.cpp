// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// A whole model file in the backend's model directory, read into the
// support devices list and queried.
#include <string>

#include "fuzz_support.h"
#include "modelenum.h"
#include "paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file(std::string(PATH_BACKEND_MODEL_DIR) + "/fuzz.ini", data, size);
  sd_list* list = init_support_devices_list();
  if (!list) return 0;
  scan_model_directory(&list);
  if (!list) return 0;
  is_supported_scanner("pelora ABC100", list, -1);
  is_supported_scanner("ABC 100", list, 0x1234);
  char name[64];
  get_name_by_pid(list, 0x1234, name, sizeof name);
  delete_support_devices_list(list);
  return 0;
}
