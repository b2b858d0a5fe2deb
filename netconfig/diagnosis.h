// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Diagnosis, ping test, logging switch and saved configurations of the
// configuration tool.
#pragma once

#include <cstddef>
#include <string>

// Runs the diagnosis at the level in d_level; gives the ping test's status.
int zksane_diagnosis();
// Prints `command` and runs it through the system shell; only for the
// diagnosis's fixed commands.
int system2(const char* command);

// The ping utility: the first "ping" on `path_list` (a PATH value, searched
// as execvp searches it), else /usr/bin/ping, else /bin/ping; empty when
// none is an executable file.
std::string find_ping(const char* path_list);
// Pings every registered scanner, last first. TOOL_OK, or the reported
// error when the network device file is there but cannot be read.
int test_ping();

// Adds or removes the log line of the network device file: TOOL_OK or the
// reported error (the file is then unchanged).
int loggingon();
int loggingoff();

// Forms the saved-configuration path from the option argument ("-s:LABEL"
// or "-l:LABEL") into `out`. false for a label with "/" or a path longer
// than 511 characters or than `size` allows.
bool make_filename(const char* argument, char* out, size_t size);
// Direction 0 saves the network device file to `path`, 1 restores it from
// there: TOOL_OK, or the reported error when a file cannot be opened or
// copied (the file to be replaced is then unchanged).
int save_load_current_config(int direction, const char* path);
