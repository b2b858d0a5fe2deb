// SANE entry points (stub).
#include "pelora1.h"

SANE_Status sane_pelora1_init(SANE_Int* version_code, SANE_Auth_Callback) {
  if (version_code) *version_code = 0x1000001;
  return SANE_STATUS_GOOD;
}
void sane_pelora1_exit(void) {}
SANE_Status sane_pelora1_get_devices(const SANE_Device*** device_list, SANE_Bool local_only) {
  return my_get_devices(device_list, local_only);
}
SANE_Status sane_pelora1_open(SANE_String_Const, SANE_Handle*) { return SANE_STATUS_INVAL; }
void sane_pelora1_close(SANE_Handle) {}
const SANE_Option_Descriptor* sane_pelora1_get_option_descriptor(SANE_Handle, SANE_Int) { return nullptr; }
SANE_Status sane_pelora1_control_option(SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*) { return SANE_STATUS_INVAL; }
SANE_Status sane_pelora1_get_parameters(SANE_Handle, SANE_Parameters*) { return SANE_STATUS_INVAL; }
SANE_Status sane_pelora1_start(SANE_Handle) { return SANE_STATUS_INVAL; }
SANE_Status sane_pelora1_read(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*) { return SANE_STATUS_INVAL; }
void sane_pelora1_cancel(SANE_Handle) {}
SANE_Status sane_pelora1_set_io_mode(SANE_Handle, SANE_Bool non_blocking) {
  return non_blocking == SANE_TRUE ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}
SANE_Status sane_pelora1_get_select_fd(SANE_Handle, SANE_Int*) { return SANE_STATUS_UNSUPPORTED; }

extern "C" {
__attribute__((visibility("default"))) SANE_Status sane_init(SANE_Int* v, SANE_Auth_Callback a) { return sane_pelora1_init(v, a); }
__attribute__((visibility("default"))) void sane_exit(void) { sane_pelora1_exit(); }
__attribute__((visibility("default"))) SANE_Status sane_get_devices(const SANE_Device*** l, SANE_Bool o) { return sane_pelora1_get_devices(l, o); }
__attribute__((visibility("default"))) SANE_Status sane_open(SANE_String_Const n, SANE_Handle* h) { return sane_pelora1_open(n, h); }
__attribute__((visibility("default"))) void sane_close(SANE_Handle h) { sane_pelora1_close(h); }
__attribute__((visibility("default"))) const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle h, SANE_Int o) { return sane_pelora1_get_option_descriptor(h, o); }
__attribute__((visibility("default"))) SANE_Status sane_control_option(SANE_Handle h, SANE_Int o, SANE_Action a, void* v, SANE_Int* i) { return sane_pelora1_control_option(h, o, a, v, i); }
__attribute__((visibility("default"))) SANE_Status sane_get_parameters(SANE_Handle h, SANE_Parameters* p) { return sane_pelora1_get_parameters(h, p); }
__attribute__((visibility("default"))) SANE_Status sane_start(SANE_Handle h) { return sane_pelora1_start(h); }
__attribute__((visibility("default"))) SANE_Status sane_read(SANE_Handle h, SANE_Byte* d, SANE_Int m, SANE_Int* l) { return sane_pelora1_read(h, d, m, l); }
__attribute__((visibility("default"))) void sane_cancel(SANE_Handle h) { sane_pelora1_cancel(h); }
__attribute__((visibility("default"))) SANE_Status sane_set_io_mode(SANE_Handle h, SANE_Bool n) { return sane_pelora1_set_io_mode(h, n); }
__attribute__((visibility("default"))) SANE_Status sane_get_select_fd(SANE_Handle h, SANE_Int* f) { return sane_pelora1_get_select_fd(h, f); }
__attribute__((visibility("default"))) SANE_String_Const sane_strstatus(SANE_Status) { return "Unknown"; }
}
