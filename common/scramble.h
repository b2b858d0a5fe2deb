// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Line decoding of model files, the model-file name check and the
// blank-ignoring comparison; shared by the backend and the tool.
#pragma once

#include <cstddef>

// Decodes a line in place ("?#" + two key characters + payload). 0, or -1
// when the line is too long to decode (497 characters or more).
int decode(char* line);
// 0 when the file name is acceptable as a model file, -1 otherwise.
int check_inifile_name(const char* file_name);
// strcmp after removing every blank (space) from each string.
int strcmp_ns(const char* a, const char* b);

// Encoding, the inverse of decode: writes "?#", k1, k2 and the scrambled
// payload of `plain` into `out`. 0, or -1 when `out` is too small, a key
// character is NUL, line feed or carriage return, or the stored line with
// its line feed would be too long to be decoded again (plain text of more
// than 491 characters before its line end).
int encode(const char* plain, char k1, char k2, char* out, size_t out_size);
