// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The dispatch on a whole command line: the input, split at NUL bytes, is
// the argument list. Commands that start external programs or ping (the
// diagnosis, the ping test) are left out.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diagnosis.h"
#include "fuzz_support.h"
#include "models.h"
#include "netdevice.h"
#include "orvanescan3config.h"
#include "paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_tool_setup(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"orvanescan3config"};
  std::string current;
  for (size_t i = 0; i < size && words.size() < 16; ++i) {
    if (data[i] == '\0') {
      words.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (words.size() < 16) words.push_back(current);
  uint32_t selector = command_selector(words[1].c_str());
  if (selector == command_selector("-d") || selector == command_selector("-D3") || selector == command_selector("-p")) {
    return 0;
  }
  // "-a" without a value starts the network configuration programs, which
  // do not exist below the fuzzing root.
  // Every run starts from the same small file, and a saved file is removed
  // again, so that the runs leave nothing that grows.
  static const char kStart[] = "DEVICE=office , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.10 \n";
  fuzz_write_file(PATH_TOOL_NETDEV, reinterpret_cast<const uint8_t*>(kStart), sizeof kStart - 1);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  free_netini();
  free_inifile_tree();
  tool_main(static_cast<int>(args.size()), args.data());
  char saved[512];
  if (selector == command_selector("-s:") && make_filename(words[1].c_str(), saved, sizeof saved)) unlink(saved);
  return 0;
}
