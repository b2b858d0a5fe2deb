// Available-scanner list, USB discovery, network device file (stub).
#include "enumdev.h"

AvailableScannerList available_scanner_list = {};

void initialize_available_scanners() { available_scanner_list = {}; }
int32_t add_available_scanner_to_list(const char*, const char*, const char*, int32_t, const void*, int32_t) { return 0; }
int32_t enum_my_net_scanner(sd_list*, int32_t) { return 0; }
int32_t get_available_scanner_num() { return available_scanner_list.count; }
AvailableScanner* select_available_scanner(int32_t index) { return &available_scanner_list.records[index]; }
int32_t set_registored_scanner_name(int32_t, const char*) { return -1; }
const char* get_registored_scanner_name(int32_t index) { return available_scanner_list.records[index].sane_name; }
int32_t enum_my_usb_scanner(sd_list*, int32_t, UsbEnumeration*) { return -1; }
void remove_double_quotation(char*) {}
void remove_vendor_name_and_postfix(char*) {}
int32_t enum_my_net_scanner_from_ini(sd_list*, int32_t) { return -1; }
