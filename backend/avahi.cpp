// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The list of resolved mDNS services, its recursive lock, and the third
// discovery source that offers the listed services to the available-scanner
// list.
#include "avahi.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bugchk.h"
#include "enumdev.h"
#include "ini.h"
#include "textin.h"

static constexpr const char kUnit[] = "avahi";

namespace {

constexpr int32_t kListGrowth = 16;

// Longest texts an entry holds (each field has room for one more byte).
constexpr size_t kNameMax = sizeof(AvahiDeviceEntry::name) - 1;    // 127
constexpr size_t kIpMax = sizeof(AvahiDeviceEntry::ip) - 1;        // 40
constexpr size_t kModelMax = sizeof(AvahiDeviceEntry::model) - 1;  // 63

// Block size for `capacity` entries, or 0 when it would not fit the
// signed 32-bit `size` field.
size_t list_block_size(int64_t capacity) {
  if (capacity < 0) return 0;
  const uint64_t bytes = sizeof(avahi_device_list) + uint64_t(capacity) * sizeof(AvahiDeviceEntry);
  return bytes > uint64_t(INT32_MAX) ? 0 : size_t(bytes);
}

// The texts come from the network: they are kept as whole, valid UTF-8
// characters without control characters.
void copy_text(char* out, size_t out_size, const char* text) { copy_outside_text(out, out_size, text); }

// Moves the list into a block with room for kListGrowth more entries.
// Called with the old block's lock held once; returns the new block with
// its own lock held once (the old lock is released and destroyed, never
// moved), or nullptr with the old block untouched.
avahi_device_list* grow_avahi_device_list(avahi_device_list* list) {
  const int64_t capacity = int64_t(list->capacity) + kListGrowth;
  const size_t size = list_block_size(capacity);
  if (size == 0) return nullptr;
  auto* grown = static_cast<avahi_device_list*>(BUGCHK_CALLOC(1, size));
  if (grown == nullptr) return nullptr;
  grown->capacity = int32_t(capacity);
  grown->count = list->count;
  grown->size = int32_t(size);
  std::memcpy(avahi_entries(grown), avahi_entries(list),
              size_t(list->count) * sizeof(AvahiDeviceEntry));
  InitializeCriticalSection(&grown->lock);
  EnterCriticalSection(&grown->lock);
  LeaveCriticalSection(&list->lock);
  pthread_mutex_destroy(&list->lock);
  BUGCHK_FREE(list);
  return grown;
}

}  // namespace

void InitializeCriticalSection(pthread_mutex_t* lock) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(lock, &attr);
  pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(pthread_mutex_t* lock) { pthread_mutex_lock(lock); }

void LeaveCriticalSection(pthread_mutex_t* lock) { pthread_mutex_unlock(lock); }

avahi_device_list* new_avahi_device_list() {
  const size_t size = list_block_size(kListGrowth);
  auto* list = static_cast<avahi_device_list*>(BUGCHK_CALLOC(1, size));
  if (list == nullptr) return nullptr;
  list->capacity = kListGrowth;
  list->count = 0;
  list->size = int32_t(size);
  InitializeCriticalSection(&list->lock);
  return list;
}

int check_sane_avahi_device_in_list(const char* ip, avahi_device_list* list) {
  if (ip == nullptr || list == nullptr) return 0;
  const AvahiDeviceEntry* entries = avahi_entries(list);
  for (int32_t i = 0; i < list->count; ++i) {
    if (std::strcmp(entries[i].ip, ip) == 0) return 1;
  }
  return 0;
}

avahi_device_list* register_avahi_device_list(const char* model, const char* ip, const char* name,
                                              avahi_device_list* list) {
  if (list == nullptr) {
    LOG_LINE(3, "register_avahi_device_list: ERROR Invalid list 1 \n");
    return nullptr;
  }
  if (model == nullptr) model = "";
  if (ip == nullptr) ip = "";
  if (name == nullptr) name = "";

  EnterCriticalSection(&list->lock);
  if (strnlen(model, kModelMax + 1) > kModelMax) {
    LOG_LINE(3, "register_avahi_device_list: ERROR Invalid model %s\n", model);
  } else if (strnlen(ip, kIpMax) >= kIpMax) {
    LOG_LINE(3, "register_avahi_device_list: ERROR Invalid IP %s\n", ip);
  } else if (strnlen(name, kNameMax + 1) > kNameMax) {
    LOG_LINE(3, "register_avahi_device_list: ERROR Invalid name %s\n", name);
  } else if (list->count > list->capacity || list->count < 0) {
    LOG_LINE(3, "register_avahi_device_list: ERROR Invalid list 2 num = %d max= %d\n", list->count,
             list->capacity);
  } else if (check_sane_avahi_device_in_list(ip, list) == 0) {
    avahi_device_list* target = list;
    if (list->count == list->capacity) {
      target = grow_avahi_device_list(list);
      if (target == nullptr) {
        LOG_LINE(3, "register_avahi_device_list: ERROR cannot allocate memory\n");
      } else {
        list = target;
      }
    }
    if (target != nullptr) {
      AvahiDeviceEntry& entry = avahi_entries(list)[list->count];
      copy_text(entry.model, sizeof entry.model, model);
      copy_text(entry.ip, sizeof entry.ip, ip);
      copy_text(entry.name, sizeof entry.name, name);
      ++list->count;
    }
  }
  LeaveCriticalSection(&list->lock);
  return list;
}

int free_avahi_device_list(avahi_device_list* list) {
  if (list == nullptr) return 0;
  pthread_mutex_destroy(&list->lock);
  BUGCHK_FREE(list);
  return 0;
}

namespace {

// Longest address text that the list's address field (and the scan-core
// library's) holds.
constexpr size_t kAddressFieldMax = 31;

// Whether the address of entry `i` fits the address field. One that does
// not (an IPv6 address of 32 characters or more) is never cut, which would
// name another host: the entry is skipped, and the service is reached
// through another address of its own when it has one (its IPv4 address).
bool mdns_address_fits(const AvahiDeviceEntry* entries, int32_t count, int32_t i) {
  static constexpr const char kUnit[] = "enumdev";
  if (std::strlen(entries[i].ip) <= kAddressFieldMax) return true;
  const char* other = nullptr;
  for (int32_t j = 0; j < count && other == nullptr; ++j)
    if (j != i && std::strcmp(entries[j].name, entries[i].name) == 0 && std::strlen(entries[j].ip) <= kAddressFieldMax)
      other = entries[j].ip;
  if (other != nullptr) {
    LOG_LINE(3, "mdns service %s at %s skipped: address longer than %d characters, %s used instead\n",
             entries[i].name, entries[i].ip, static_cast<int>(kAddressFieldMax), other);
  } else {
    LOG_LINE(3, "mdns service %s at %s skipped: address longer than %d characters\n", entries[i].name,
             entries[i].ip, static_cast<int>(kAddressFieldMax));
  }
  return false;
}

// Offers one found service to the available-scanner list; true when it was
// added, else its log line says why not.
bool offer_mdns_entry(const AvahiDeviceEntry& entry, sd_list* list, int32_t other) {
  static constexpr const char kUnit[] = "enumdev";
  // Names and models are kept to 31 bytes; the maker's prefix and the
  // series postfix come off the whole model before it is cut.
  char name[32];
  copy_text(name, sizeof name, entry.name);
  char whole_model[sizeof entry.model];
  copy_text(whole_model, sizeof whole_model, entry.model);
  remove_vendor_name_and_postfix(whole_model);
  char model[32];
  copy_text(model, sizeof model, whole_model);

  const int supported = is_supported_scanner(model, list, -1);
  if (supported != 1 && !(supported == 2 && other != 0)) {
    LOG_LINE(3, "mdns service %s (model \"%s\") skipped: %s\n", entry.name, model, catalogue_refusal(supported));
    return false;
  }
  unsigned char location[32] = {};
  std::memcpy(location, entry.ip, std::strlen(entry.ip));  // at most kAddressFieldMax characters
  const int32_t result = add_available_scanner_to_list(name, model, "Pelora", 1, location, AVAILABLE_SCANNER_MAX);
  if (result > 0) return true;
  LOG_LINE(3, "mdns service %s at %s skipped: %s\n", entry.name, entry.ip, list_refusal(result));
  return false;
}

}  // namespace

int32_t enum_my_net_scanner_from_mdns(int32_t max, sd_list* list, int32_t other) {
  static constexpr const char kUnit[] = "enumdev";
  if (get_inifile_int("Browse", 0) == 0) return -1;

  avahi_device_list* found = get_avahi_device_list("_scanner._tcp");
  LOG_LINE(3, "  avahi_device_list = %lx \n", reinterpret_cast<unsigned long>(found));
  if (found == nullptr) return 0;

  int32_t added = 0;
  const AvahiDeviceEntry* entries = avahi_entries(found);
  for (int32_t i = 0; i < found->count; ++i) {
    if (added >= max) {
      LOG_LINE(3, "mdns service %s at %s skipped: %d services taken from mDNS\n", entries[i].name, entries[i].ip,
               static_cast<int>(max));
      continue;
    }
    if (!mdns_address_fits(entries, found->count, i)) continue;
    if (offer_mdns_entry(entries[i], list, other)) ++added;
  }
  free_avahi_device_list(found);
  return added;
}
