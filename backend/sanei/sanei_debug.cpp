// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The SANE debug message channel.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sanei.h"

// Filters debug messages by level and writes them to standard error or the system log.
// sanei_init_debug fills a channel's level from its SANE_DEBUG_ variable; until then it is 0,
// which lets only messages of level 0 or below through. DBG and the other helpers pack their
// arguments and hand them to sanei_debug_msg with their channel's level.
int sanei_debug_pelora1 = 0;
int sanei_debug_sanei_config = 0;
int sanei_debug_sanei_debug = 0;

namespace {

constexpr size_t kVariableMax = 255;

// When standard error is a socket, as for a daemon started by inetd, debug text would mix with the
// network data, so it goes to syslog instead.
bool stderr_is_socket() {
  struct stat st;
  return fstat(STDERR_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
}

void debug_print(int level, int max_level, const char* backend, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void debug_print(int level, int max_level, const char* backend, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sanei_debug_msg(level, max_level, backend, fmt, ap);
  va_end(ap);
}

}  // namespace

void sanei_debug_msg(int level, int max_level, const char* backend, const char* fmt, va_list ap) {
  if (max_level < level || !fmt) return;
  if (!backend) backend = "";
  if (stderr_is_socket()) {
    // The 4 covers two brackets, a space and the terminator: "ab" with "%d" needs 8 bytes for
    // "[ab] %d".
    const size_t size = std::strlen(backend) + std::strlen(fmt) + 4;
    char* msg = static_cast<char*>(std::malloc(size));
    if (!msg) {
      syslog(LOG_DEBUG, "[sanei_debug] malloc() failed\n");
      vsyslog(LOG_DEBUG, fmt, ap);
      return;
    }
    std::snprintf(msg, size, "[%s] %s", backend, fmt);
    vsyslog(LOG_DEBUG, msg, ap);
    std::free(msg);
    return;
  }
  std::fprintf(stderr, "[%s] ", backend);
  std::vfprintf(stderr, fmt, ap);
}

void sanei_init_debug(const char* backend, int* level_out) {
  if (!backend || !level_out) return;
  char name[kVariableMax + 1];
  std::snprintf(name, sizeof name, "SANE_DEBUG_%s", backend);
  for (char* p = name + std::strlen("SANE_DEBUG_"); *p; ++p)
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  *level_out = 0;
  const char* value = std::getenv(name);
  if (!value) return;
  *level_out = static_cast<int>(std::strtol(value, nullptr, 10));
  // Sent at level 0, so with the default threshold the notice appears whenever the variable is
  // set, even to 0.
  debug_print(0, sanei_debug_sanei_debug, "sanei_debug", "Setting debug level of %s to %d.\n",
              backend, *level_out);
}

void DBG(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sanei_debug_msg(level, sanei_debug_pelora1, "pelora1", fmt, ap);
  va_end(ap);
}
