// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Exit statuses of orvanescan3config and its messages on standard error.
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int report(int status, std::string_view what, std::string_view reason) {
  std::fflush(stdout);  // the command's own lines first
  std::fprintf(stderr, "orvanescan3config: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(reason.size()), reason.data());
  return status;
}

int report_file_error(const FileError& fail) {
  const int status = fail.err == EACCES || fail.err == EPERM ? TOOL_NO_RIGHTS : TOOL_FILE_ERROR;
  if (!fail.reason.empty()) return report(TOOL_FILE_ERROR, fail.path, fail.reason);
  return report(status, fail.path, std::strerror(fail.err != 0 ? fail.err : EIO));
}
