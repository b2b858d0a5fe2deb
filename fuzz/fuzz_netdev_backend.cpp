// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The backend's reader of the network device file.
#include <string>

#include "enumdev.h"
#include "fuzz_support.h"
#include "paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file(PATH_BACKEND_NETDEV, data, size);
  sd_list* list = init_support_devices_list();
  if (!list) return 0;
  // add_element's result replaces the list pointer each time, so the later calls use the current
  // list.
  list = add_element(list, "0x1,1,1,\"ABC 100\",1,1");
  list = add_element(list, "0x2,1,1,\"*\",1,1");
  // Clears the global result so that scanners found for one input don't carry into the next.
  available_scanner_list = {};
  enum_my_net_scanner_from_ini(list, 1);
  delete_support_devices_list(list);
  return 0;
}
