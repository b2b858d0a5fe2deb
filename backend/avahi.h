// mDNS discovery of the maker's network scanners through the avahi client.
#pragma once

#include <pthread.h>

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

int32_t enum_my_net_scanner_from_mdns(int32_t max, sd_list* list, int32_t other);
avahi_device_list* get_avahi_device_list(const char* service_type);
avahi_device_list* register_avahi_device_list(const char* model, const char* ip, const char* name,
                                              avahi_device_list* list);
int check_sane_avahi_device_in_list(const char* ip, avahi_device_list* list);
int free_avahi_device_list(avahi_device_list* list);

void InitializeCriticalSection(pthread_mutex_t* lock);
void EnterCriticalSection(pthread_mutex_t* lock);
void LeaveCriticalSection(pthread_mutex_t* lock);
