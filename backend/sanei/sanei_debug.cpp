// SANE debug channel (stub).
#include "sanei.h"

int sanei_debug_pelora1 = 0;
int sanei_debug_sanei_config = 0;
int sanei_debug_sanei_debug = 0;

void sanei_debug_msg(int, int, const char*, const char*, va_list) {}
void sanei_init_debug(const char*, int* level_out) { *level_out = 0; }
void DBG(int, const char*, ...) {}
