// mDNS result list (stub).
#include "avahi.h"

int32_t enum_my_net_scanner_from_mdns(int32_t, sd_list*, int32_t) { return -1; }
avahi_device_list* register_avahi_device_list(const char*, const char*, const char*, avahi_device_list* list) { return list; }
int check_sane_avahi_device_in_list(const char*, avahi_device_list*) { return 0; }
int free_avahi_device_list(avahi_device_list*) { return 0; }
void InitializeCriticalSection(pthread_mutex_t*) {}
void EnterCriticalSection(pthread_mutex_t*) {}
void LeaveCriticalSection(pthread_mutex_t*) {}
