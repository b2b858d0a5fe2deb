// SANE configuration search (stub).
#include "sanei.h"

FILE* sanei_config_open(const char*) { return nullptr; }
char* sanei_config_read(char*, int, FILE*) { return nullptr; }
const char* sanei_config_skip_whitespace(const char* str) { return str; }
const char* sanei_config_get_string(const char* str, char** string_const) { *string_const = nullptr; return str; }
