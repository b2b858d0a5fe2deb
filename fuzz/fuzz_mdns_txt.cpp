// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The mDNS result list and the model-name stripping with arbitrary texts:
// model, address and name of each registration come from the input, some
// of them stripped as mDNS discovery strips TXT model names.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "avahi.h"
#include "enumdev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  avahi_device_list* list = new_avahi_device_list();
  if (!list) return 0;
  while (in.remaining_bytes() > 0) {
    std::string model = in.ConsumeRandomLengthString(200);
    std::string ip = in.ConsumeRandomLengthString(60);
    std::string name = in.ConsumeRandomLengthString(200);
    if (in.ConsumeBool()) {
      std::vector<char> text(model.c_str(), model.c_str() + model.size() + 1);
      remove_vendor_name_and_postfix(text.data());
      model = text.data();
    }
    list = register_avahi_device_list(model.c_str(), ip.c_str(), name.c_str(), list);
    if (!list) return 0;
    check_sane_avahi_device_in_list(ip.c_str(), list);
  }
  free_avahi_device_list(list);
  return 0;
}
