// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The tool's network device file: loaded, listed, and rewritten by the
// commands that change it.
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "netdevice.h"
#include "orvanescan3config.h"
#include "paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_make_dirs(PELORA_ROOT "/tmp");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

static void run(std::initializer_list<const char*> words) {
  std::string store[8];
  char* args[8];
  int n = 0;
  for (const char* w : words) {
    store[n] = w;
    args[n] = store[n].data();
    ++n;
  }
  free_netini();
  tool_main(n, args);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file(PATH_TOOL_NETDEV, data, size);
  free_netini();
  query_available_models();
  run({"orvanescan3config", "-a", "name=office", "model=ABC 100", "ip=192.0.2.10"});
  fuzz_write_file(PATH_TOOL_NETDEV, data, size);
  run({"orvanescan3config", "-r", "office", "x"});
  run({"orvanescan3config", "-LI"});
  run({"orvanescan3config", "-LO"});
  free_netini();
  return 0;
}
