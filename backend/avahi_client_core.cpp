// mDNS browse through the avahi client (stub).
#include "avahi.h"

avahi_device_list* get_avahi_device_list(const char*) { return nullptr; }
