// Settings file and log (stub).
#include "ini.h"

#include <cstring>

int32_t nLogFile = 0;

char* get_inifile_string(const char*, char* buffer, size_t size, const char* def) {
  if (size == 0) return nullptr;
  std::strncpy(buffer, def ? def : "", size - 1);
  buffer[size - 1] = 0;
  return buffer;
}
int32_t get_inifile_int(const char*, int32_t) { return 0; }
void loging_start() {}
void writelog(const char*, int, int, const char*, ...) {}
void error_detect(const char*, int) {}
