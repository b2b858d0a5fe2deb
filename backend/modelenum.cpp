// Model catalogue (stub).
#include "modelenum.h"

sd_list* init_support_devices_list() { return nullptr; }
void delete_support_devices_list(sd_list*) {}
void check_support_devices_list(sd_list*) {}
int scan_model_directory(sd_list**) { return 0; }
sd_list* add_element(sd_list* list, const char*) { return list; }
int parse_line(const char*, char*, size_t, int32_t*) { return 0; }
int is_supported_scanner(const char*, sd_list*, int64_t) { return 0; }
int get_name_by_pid(sd_list*, int64_t, char*, size_t) { return 0; }
