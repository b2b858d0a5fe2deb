// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// SANE support routines carried inside the backend.
#pragma once

#include <sane/sane.h>

#include <cstdarg>
#include <cstdio>

// Declares C-linkage helpers for debug output, configuration files and option checks. A
// configuration file is opened, read line by line and split into words, while option values are
// checked against their descriptors.
#define SANEI_EXPORT extern "C" __attribute__((visibility("default")))

// In this one-line extern "C" form these are declarations only; each level still needs one
// definition in a source file.
SANEI_EXPORT int sanei_debug_pelora1;
SANEI_EXPORT int sanei_debug_sanei_config;
SANEI_EXPORT int sanei_debug_sanei_debug;

SANEI_EXPORT void sanei_debug_msg(int level, int max_level, const char* backend, const char* fmt, va_list ap);
SANEI_EXPORT void sanei_init_debug(const char* backend, int* level_out);
SANEI_EXPORT FILE* sanei_config_open(const char* filename);
SANEI_EXPORT char* sanei_config_read(char* str, int n, FILE* stream);
SANEI_EXPORT const char* sanei_config_skip_whitespace(const char* str);
SANEI_EXPORT const char* sanei_config_get_string(const char* str, char** string_const);
SANEI_EXPORT SANE_Status sanei_constrain_value(const SANE_Option_Descriptor* opt, void* value, SANE_Word* info);

// The backend's own debug channel (level, then printf-style arguments).
void DBG(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
