// Line decoding of model files (stub).
#include "scramble.h"

#include <cstring>

int decode(char*) { return 0; }
int check_inifile_name(const char*) { return -1; }
int strcmp_ns(const char* a, const char* b) { return std::strcmp(a, b); }
int encode(const char*, char, char, char*, size_t) { return -1; }
