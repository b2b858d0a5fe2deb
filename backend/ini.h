// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Backend settings file lookups and the backend log.
#pragma once

#include <cstddef>
#include <cstdint>

extern int32_t nLogFile;

char* get_inifile_string(const char* key, char* buffer, size_t size, const char* def);
int32_t get_inifile_int(const char* key, int32_t def);

void loging_start();
void writelog(const char* unit, int line, int indent, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void error_detect(const char* unit, int line);

// Each source unit defines `static constexpr const char kUnit[] = "...";`
// and logs through these, with the source line as position number.
#define LOG_LINE(indent, ...) writelog(kUnit, __LINE__, (indent), __VA_ARGS__)
#define ERROR_POINT() error_detect(kUnit, __LINE__)
