// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The checked allocator: every block of the backend is taken and released here.
#pragma once

#include <cstddef>
#include <cstdint>

extern int32_t memchk;
extern int32_t nMallocCnt;
extern int32_t nFreeCnt;
extern int32_t malloc_tbl_count;

void bugchk_start();
void* bugchk_malloc(size_t size, int line, const char* unit);
void* bugchk_calloc(size_t count, size_t size, int line, const char* unit);
char* bugchk_strdup(const char* text, int line, const char* unit);
void bugchk_free(void* address, int line, const char* unit);
void bugchk_end();

// Test switch: from now on, the nth allocation of exactly size bytes that
// unit asks for fails (returns NULL, counted nowhere), once, at any check
// level. nth 0 switches it off.
void bugchk_fail_nth(const char* unit, size_t size, int nth);

// Shorthands naming the calling unit (kUnit) and line.
#define BUGCHK_MALLOC(size) bugchk_malloc((size), __LINE__, kUnit)
#define BUGCHK_CALLOC(count, size) bugchk_calloc((count), (size), __LINE__, kUnit)
#define BUGCHK_STRDUP(text) bugchk_strdup((text), __LINE__, kUnit)
#define BUGCHK_FREE(address) bugchk_free((address), __LINE__, kUnit)
