// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
#include "fuzz_support.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "paths.h"

// Makes the directories and files that the fuzz targets use, on a tmpfs where the process may
// mount one. Writing tries the open first and creates the parent directories only after that
// fails. A directory or file that cannot be made aborts the run, while a failed mount does not.
void fuzz_make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(part.c_str());
        std::abort();
      }
    }
  }
}

void fuzz_write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  size_t slash = path.rfind('/');
  if (f == nullptr && slash != std::string::npos) {
    fuzz_make_dirs(path.substr(0, slash));
    f = std::fopen(path.c_str(), "wb");
  }
  if (!f) {
    std::perror(path.c_str());
    std::abort();
  }
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

void fuzz_root_in_memory() {
  if (unshare(CLONE_NEWNS) != 0) return;
  // Without private propagation, the tmpfs mounted below could also appear in the parent
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  fuzz_make_dirs(PELORA_ROOT);
  if (mount("tmpfs", PELORA_ROOT, "tmpfs", MS_NOSUID | MS_NODEV, "size=512m,mode=0755") != 0)
    std::perror("fuzz_root_in_memory: tmpfs");
}

int fuzz_tool_setup() {
  fuzz_root_in_memory();
  // The folders come after the mount, which would hide any made before it.
  fuzz_make_dirs(PELORA_ROOT "/tmp");
  fuzz_make_dirs(PATH_TOOL_DIR);
  return std::freopen("/dev/null", "w", stdout) == nullptr ? 1 : 0;
}
