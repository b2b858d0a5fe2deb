/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception */
/* Copyright (C) 2026 The libsane-pelora1 developers */
/* Preloaded into saned: every sane_start takes SLOW_START_MS milliseconds
 * (default 1000) before the backend's own, as a scanner's does while it
 * feeds and scans a page. Makes SANE's test backend the reference for a
 * slow sane_start over the net backend. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <sane/sane.h>

SANE_Status sane_start(SANE_Handle h) {
  static SANE_Status (*real)(SANE_Handle);
  if (!real) real = (SANE_Status(*)(SANE_Handle))dlsym(RTLD_NEXT, "sane_start");
  const char* v = getenv("SLOW_START_MS");
  long ms = v ? atol(v) : 1000;
  if (ms < 0 || ms > 600000) ms = 1000;
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
  return real ? real(h) : SANE_STATUS_IO_ERROR;
}
