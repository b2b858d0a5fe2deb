// SANE device list (stub until the device unit lands).
#include "device.h"

#include "pelora1.h"

const DevCap TEMPLATE_DEVCAP = {};
TDeviceBase devBase = {};
const SANE_Device** devlist = nullptr;

int initializeTDevice() { return -1; }
int freeTDevice() { return 0; }
SANE_Status my_get_devices(const SANE_Device*** device_list, SANE_Bool) {
  static const SANE_Device* empty[1] = {nullptr};
  *device_list = empty;
  return SANE_STATUS_GOOD;
}
SANE_Status open_my_scanner_function(My_Scanner*, const char*) { return SANE_STATUS_INVAL; }
SANE_Status my_get_device_capabilities(My_Scanner*) { return SANE_STATUS_INVAL; }
int debug_print_DevCap_ver1(const DevCapV1*) { return 0; }
int32_t unitmm(int32_t unit, int32_t value) { return unit == 0 ? value * 254 / 100 : value; }
int reselect_device_for_handle(My_Scanner*) { return -1; }
