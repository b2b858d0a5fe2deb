// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Text from outside the programs: whole lines read from the small text
// files that both the backend and the tool read (settings, network device
// file, model files), and copies of outside text made safe for a field.
// Shared by the backend and the tool.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

// A text file opened for line reading: a regular file only, opened without
// blocking (a FIFO or a device is refused, never waited for), of which at
// most `budget` bytes are read. Closed when the record goes out of scope.
struct LineFile {
  std::FILE* file = nullptr;
  size_t budget = 0;  // bytes that may still be read
  // Set once the budget ran out before the end of the file: the line it
  // cut off was dropped (never handed out as if it were whole), and so was
  // the rest of the file.
  bool cut = false;
  LineFile() = default;
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;
  ~LineFile();
};

// Opens `path` for reading into `in`. false (and `in` unopened) when the
// file cannot be opened or is not a regular file.
bool open_line_file(LineFile& in, const char* path, size_t budget);

// The most that is read of each kind of file: the settings file and the
// model files are small, the network device file holds at most a few
// thousand lines.
constexpr size_t kSettingsFileBudget = 64 * 1024;
constexpr size_t kModelFileBudget = 256 * 1024;
constexpr size_t kNetDeviceFileBudget = 1024 * 1024;

// Reads the next whole line into `line` (room for `size` bytes, the
// terminator included): at most size - 1 characters of it are kept, the
// rest of a longer line is read and dropped, and its line end (a line feed,
// or a carriage return and a line feed, or a carriage return at the end of
// the file) is removed. `length` receives the number of characters kept
// (a NUL byte within a line is kept as it is). false at the end of the file
// or of the budget, `line` then empty. A line that the budget cuts off is
// not handed out: the call gives false and sets `in.cut`.
bool read_whole_line(LineFile& in, char* line, size_t size, size_t* length = nullptr);

// Copies outside text into a field of `size` bytes, the terminator
// included, so that what lands there is always valid UTF-8 without control
// characters: a control character (below 0x20, or 0x7F) becomes "?", a byte
// that does not begin a valid UTF-8 character becomes U+FFFD, and the copy
// ends on a whole character (a character that does not fit is dropped
// whole). Gives the number of bytes written before the terminator.
size_t copy_outside_text(char* out, size_t size, std::string_view text);
