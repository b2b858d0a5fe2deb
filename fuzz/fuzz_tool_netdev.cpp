// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The tool's network device file: loaded, listed, and rewritten by one of
// the commands that change it (the input's first byte picks which).
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "netdevice.h"
#include "orvanescan3config.h"
#include "paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_tool_setup(); }

static void run(std::initializer_list<const char*> words) {
  // The arguments need writable storage, so each literal is copied. The fixed array never moves
  // its strings, which keeps args valid; it also limits a call to eight words.
  std::string store[8];
  char* args[8];
  int n = 0;
  for (const char* w : words) {
    store[n] = w;
    args[n] = store[n].data();
    ++n;
  }
  // Drops the device entries held from the previous command, so each command starts from the file
  // on disk.
  free_netini();
  tool_main(n, args);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the command that rewrites the file; the rest is the file.
  const uint8_t pick = data[0];
  ++data;
  --size;
  fuzz_write_file(PATH_TOOL_NETDEV, data, size);
  free_netini();
  query_available_models();
  switch (pick % 4) {
    case 0: run({"orvanescan3config", "-a", "name=office", "model=ABC 100", "ip=192.0.2.10"}); break;
    case 1: run({"orvanescan3config", "-r", "office", "x"}); break;
    case 2: run({"orvanescan3config", "-LI"}); break;
    default: run({"orvanescan3config", "-LO"}); break;
  }
  free_netini();
  return 0;
}
