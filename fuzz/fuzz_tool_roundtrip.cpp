// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Differential: random "-a" values (the input, split at NUL bytes, gives the
// name, the model, the IP address and the node name) are registered by the
// tool; the reader that the backend uses must give back the registration
// from the file, or the tool must have refused it and left the file as it
// was.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "models.h"
#include "netdevfile.h"
#include "netdevice.h"
#include "orvanescan3config.h"
#include "paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_tool_setup(); }

static std::string file_content() {
  std::ifstream in(PATH_TOOL_NETDEV, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A value as the tool takes it from its argument: up to a tab.
static std::string upto_tab(const std::string& v) { return v.substr(0, v.find('\t')); }

static std::string without(std::string v, const char* chars) {
  std::string out;
  for (char c : v)
    if (std::strchr(chars, c) == nullptr) out += c;
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string values[4];
  int at = 0;
  for (size_t i = 0; i < size && at < 4; ++i) {
    if (data[i] == '\0') {
      ++at;
    } else {
      values[at].push_back(static_cast<char>(data[i]));
    }
  }
  // An empty value stands for a key not given at all, now and then.
  static const char* const kKeys[] = {"name=", "model=", "ip=", "nodename="};
  std::vector<std::string> words{"orvanescan3config", "-a"};
  for (int k = 0; k < 4; ++k)
    if (!values[k].empty() || k == 1) words.push_back(kKeys[k] + values[k]);
  static const char kBefore[] = "# kept\n";
  fuzz_write_file(PATH_TOOL_NETDEV, reinterpret_cast<const uint8_t*>(kBefore), sizeof kBefore - 1);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  free_netini();
  free_inifile_tree();
  const int status = tool_main(static_cast<int>(args.size()), args.data());
  const std::string after = file_content();
  if (status != 0) {
    if (after != kBefore) std::abort();  // refused, yet changed
    return 0;
  }
  // Registered: the new first line reads back as the registration.
  const std::string line = after.substr(0, after.find('\n'));
  if (after.substr(line.size() + 1) != kBefore) std::abort();
  NetDeviceEntry e;
  if (read_netdev_line(line, e) != NetLineKind::Entry) std::abort();
  const std::string model = without(upto_tab(values[1]), "\f");
  const std::string ip = without(upto_tab(values[2]), " \t\r\n\f");
  const std::string node = without(upto_tab(values[3]), " \t\r\n\f");
  const std::string name = upto_tab(values[0]).empty() ? model : upto_tab(values[0]);
  if (e.name != name || e.model != model) std::abort();
  if (e.node != !node.empty() || e.address != (node.empty() ? ip : node)) std::abort();
  return 0;
}
