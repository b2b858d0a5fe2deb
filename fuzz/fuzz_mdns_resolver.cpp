// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The TXT record of a resolved mDNS service, as the resolver callback reads
// it: arbitrary items (any bytes, NULs included), then the registration of
// the model found with an arbitrary address and name.
#include <avahi-common/strlst.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "avahi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  AvahiStringList* txt = nullptr;
  for (int items = 0; items < 64 && in.remaining_bytes() > 0; ++items) {
    std::string item = in.ConsumeRandomLengthString(300);
    txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const uint8_t*>(item.data()),
                                          item.size());
  }
  txt = avahi_string_list_reverse(txt);  // publisher's order
  char model[128];
  const bool maker = mdns_read_txt(txt, model, sizeof model);
  avahi_string_list_free(txt);
  if (maker) {
    avahi_device_list* list = new_avahi_device_list();
    if (list == nullptr) return 0;
    list = register_avahi_device_list(model, "192.0.2.1", "fuzzed", list);
    free_avahi_device_list(list);
  }
  return 0;
}
