// Checked allocator (stub).
#include "bugchk.h"

#include <cstdlib>
#include <cstring>

int32_t memchk = 0;
int32_t nMallocCnt = 0;
int32_t nFreeCnt = 0;
int32_t malloc_tbl_count = 0;

void bugchk_start() {}
void* bugchk_malloc(size_t size, int, const char*) { return std::calloc(1, size ? size : 1); }
void* bugchk_calloc(size_t count, size_t size, int, const char*) { return std::calloc(count ? count : 1, size ? size : 1); }
char* bugchk_strdup(const char* text, int, const char*) { return strdup(text); }
void bugchk_free(void* address, int, const char*) { std::free(address); }
void bugchk_end() {}
