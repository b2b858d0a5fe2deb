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
// Puts the fuzzing root (PELORA_ROOT) on a file system in memory, a tmpfs
// in a private mount namespace of this process, so that targets that write
// and replace files there run at memory speed and leave nothing on disk.
// Without the rights for it (not root), the root stays where it is.
void fuzz_root_in_memory();

// The set-up of the tool's targets: the root in memory, its temporary and
// tool folders made, the tool's standard output discarded. 0, or 1 when
// standard output cannot be redirected.
int fuzz_tool_setup();
