// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// A long-running front end in miniature: loads SANE's dll meta-backend
// (libsane.so.1) and calls sane_init, sane_get_devices and sane_exit
// again and again. The dll backend loads the backends it names at
// sane_init and unloads them at sane_exit, so every cycle loads and
// unloads the backend and whatever it linked.
//
//   init_cycles CYCLES [EVERY]
//
// Prints "cycle N rss_kib R devices D" after every EVERY cycles (default
// 50) and after the last one. Run it with SANE_CONFIG_DIR naming a dll.conf
// that lists the backend.
#include <sane/sane.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long rss_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  const long cycles = argc > 1 ? std::atol(argv[1]) : 100;
  const long every = argc > 2 && std::atol(argv[2]) > 0 ? std::atol(argv[2]) : 50;
  void* dll = dlopen("libsane.so.1", RTLD_NOW);
  if (!dll) {
    std::fprintf(stderr, "init_cycles: %s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<SANE_Status (*)(SANE_Int*, SANE_Auth_Callback)>(dlsym(dll, "sane_init"));
  auto get_devices = reinterpret_cast<SANE_Status (*)(const SANE_Device***, SANE_Bool)>(dlsym(dll, "sane_get_devices"));
  auto exit_ = reinterpret_cast<void (*)()>(dlsym(dll, "sane_exit"));
  if (!init || !get_devices || !exit_) {
    std::fprintf(stderr, "init_cycles: libsane.so.1 lacks an entry point\n");
    return 1;
  }
  for (long n = 1; n <= cycles; ++n) {
    SANE_Int version = 0;
    if (init(&version, nullptr) != SANE_STATUS_GOOD) {
      std::fprintf(stderr, "init_cycles: sane_init failed at cycle %ld\n", n);
      return 1;
    }
    const SANE_Device** list = nullptr;
    int devices = 0;
    if (get_devices(&list, SANE_FALSE) == SANE_STATUS_GOOD)
      while (list && list[devices]) ++devices;
    exit_();
    if (n % every == 0 || n == cycles) std::printf("cycle %ld rss_kib %ld devices %d\n", n, rss_kib(), devices);
    std::fflush(stdout);
  }
  dlclose(dll);
  return 0;
}
