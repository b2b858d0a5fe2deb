// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Runs one mDNS browse through get_avahi_device_list and prints what it
// found and how the browse ended, for the end-to-end tests of the rig:
//   ENTRY <name>\t<ip>\t<model>      one line per listed service
//   OUTCOME key=value ...            how the browse ended
//   NOLIST                           when no list came back
#include <cstdio>
#include <cstdlib>

#include "avahi.h"
#include "bugchk.h"
#include "ini.h"

int main(int argc, char** argv) {
  const char* type = argc > 1 ? argv[1] : "_scanner._tcp";
  // The log goes to standard error when zkscan5_debuglog is 1 or 2; the
  // settings file's LOG is not read (other tests may be writing it).
  if (const char* level = std::getenv("zkscan5_debuglog")) nLogFile = std::atoi(level);
  bugchk_start();  // as sane_init: the checked allocator by MEMCHK or zkscan5_memchk
  avahi_device_list* list = get_avahi_device_list(type);
  if (list == nullptr) {
    std::printf("NOLIST\n");
  } else {
    const AvahiDeviceEntry* entries = avahi_entries(list);
    for (int32_t i = 0; i < list->count; ++i) {
      std::printf("ENTRY %s\t%s\t%s\n", entries[i].name, entries[i].ip, entries[i].model);
    }
  }
  const MdnsBrowseOutcome& o = mdns_last_browse;
  std::printf("OUTCOME end=%d all_for_now=%d resolved=%d failed=%d pending_freed=%d "
              "pending_at_all_for_now=%d\n",
              o.end, o.all_for_now, o.resolved, o.failed, o.pending_freed,
              o.pending_at_all_for_now);
  free_avahi_device_list(list);
  bugchk_end();  // as sane_exit: the leak report
  return 0;
}
