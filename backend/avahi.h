// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// mDNS discovery of the maker's network scanners through the avahi client.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "modelenum.h"

struct AvahiDeviceEntry {
  char name[128];
  char ip[41];
  char model[64];
};

struct avahi_device_list {
  int32_t capacity;
  int32_t count;
  int32_t size;
  pthread_mutex_t lock;  // recursive
  // `capacity` entries follow
};

inline AvahiDeviceEntry* avahi_entries(avahi_device_list* list) {
  return reinterpret_cast<AvahiDeviceEntry*>(list + 1);
}

// Bounds of one browse. After AVAHI_BROWSER_ALL_FOR_NOW the loop waits at
// most kMdnsSettleMs for the resolvers already started; the whole browse
// lasts at most kMdnsBrowseLimitMs.
constexpr int kMdnsSettleMs = 1000;
constexpr int kMdnsBrowseLimitMs = 5000;

// How the last browse of get_avahi_device_list ended.
enum MdnsBrowseEnd : int32_t {
  MDNS_BROWSE_RUNNING = 0,
  MDNS_BROWSE_COMPLETE,         // all for now, no resolver pending
  MDNS_BROWSE_SETTLE_EXPIRED,   // all for now, resolvers still pending after the wait
  MDNS_BROWSE_TIME_LIMIT,       // the browse time limit was reached
  MDNS_BROWSE_CLIENT_FAILURE,   // AVAHI_CLIENT_FAILURE
  MDNS_BROWSE_BROWSER_FAILURE,  // AVAHI_BROWSER_FAILURE
  MDNS_BROWSE_NOT_STARTED,      // poll, client or browser could not be made
};

struct MdnsBrowseOutcome {
  int32_t end;            // MdnsBrowseEnd
  int32_t all_for_now;    // 1 once AVAHI_BROWSER_ALL_FOR_NOW came
  int32_t pending;        // resolvers started and not yet answered
  int32_t resolved;       // resolvers that found their service
  int32_t failed;         // resolvers that failed
  int32_t pending_freed;  // resolvers still pending when the browse ended
  int32_t pending_at_all_for_now;  // resolvers pending when ALL_FOR_NOW came
};
extern MdnsBrowseOutcome mdns_last_browse;

int32_t enum_my_net_scanner_from_mdns(int32_t max, sd_list* list, int32_t other);
avahi_device_list* get_avahi_device_list(const char* service_type);
// An empty list with room for 16 entries and its lock made, or nullptr.
avahi_device_list* new_avahi_device_list();
avahi_device_list* register_avahi_device_list(const char* model, const char* ip, const char* name,
                                              avahi_device_list* list);
int check_sane_avahi_device_in_list(const char* ip, avahi_device_list* list);
int free_avahi_device_list(avahi_device_list* list);

struct AvahiStringList;
// Reads the TXT items of a resolved service: true when one item is
// "mfg=Pelora" (case ignored, the whole item); `model` gets the value of the
// last item beginning with "mdl=" (case kept), cut to model_size - 1
// characters, or the empty text.
bool mdns_read_txt(AvahiStringList* txt, char* model, size_t model_size);

void InitializeCriticalSection(pthread_mutex_t* lock);
void EnterCriticalSection(pthread_mutex_t* lock);
void LeaveCriticalSection(pthread_mutex_t* lock);
