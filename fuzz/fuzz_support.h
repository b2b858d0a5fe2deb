// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes `size` bytes to `path`, creating its directory; aborts on failure.
void fuzz_write_file(const std::string& path, const uint8_t* data, size_t size);
// Creates a directory and its parents.
void fuzz_make_dirs(const std::string& path);
