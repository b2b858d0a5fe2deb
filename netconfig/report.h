// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Exit statuses of orvanescan3config and its messages on standard error.
#pragma once

#include <string_view>

#include "fileio.h"

enum ToolStatus : int {
  TOOL_OK = 0,
  TOOL_REFUSED = 1,     // an input refused: argument, name, address, model, label
  TOOL_FILE_ERROR = 2,  // a file could not be read, written or replaced
  TOOL_NOT_FOUND = 3,   // a name to remove that no entry has
  TOOL_NO_RIGHTS = 4,   // the caller may not read or change a file
};

// Prints "orvanescan3config: WHAT: REASON" on standard error; gives `status`.
int report(int status, std::string_view what, std::string_view reason);

// Reports a failed file operation with the file and strerror's text:
// TOOL_NO_RIGHTS for EACCES and EPERM, TOOL_FILE_ERROR otherwise.
int report_file_error(const FileError& fail);
