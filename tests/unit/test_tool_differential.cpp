// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The tool's list of registered scanners against the backend's list, on
// 20,000 hand-edited lines: every entry the tool lists (and pings) is one
// the backend offers, at the same address, and the other way round.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "enumdev.h"
#include "netdevice.h"
#include "paths.h"
#include "textin.h"

namespace {

// A line as an administrator's editor might leave it: the written form with
// its parts changed, dropped, doubled or garbled.
std::string hand_edited_line(std::mt19937& rng) {
  auto pick = [&](std::initializer_list<const char*> options) {
    auto it = options.begin();
    std::advance(it, rng() % options.size());
    return std::string(*it);
  };
  auto run = [&](const std::string& alphabet, size_t max) {
    std::string s;
    for (size_t n = rng() % (max + 1); n > 0; --n) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  // Mostly what the tool writes, now and then anything else.
  auto chars = [&](const std::string& usual, const std::string& odd) { return rng() % 5 == 0 ? usual + odd : usual; };
  const std::string name_chars = chars("abcXYZ019-_", ".\"=,*");
  const std::string model_chars = chars("ABCabc 0123*()_#%$+-./:;<>?", "&=[]\"',\t\xc3\xbc");
  const std::string address_chars = chars("0123456789.:abcdef", "ABCDEF-_%\"");
  std::string line = rng() % 8 == 0 ? pick({" DEVICE=", "device=", "log=", "#DEVICE=", ""}) : "DEVICE=";
  line += run(name_chars, 12);
  line += pick({" , ", ",", "  ,  ", " ,", ", ", " , ", " "});
  line += (rng() % 8 == 0 ? "" : "\"") + run(model_chars, 14) + pick({"\"", "\"", "\"", "\"", "", "\"x"});
  line += pick({" , ", ",", "  ,  ", " , ", " "});
  line += pick({"Unknown", "0xf0a5:0x1234", "Unknown", "", "a b"});
  line += pick({" , ", ",", " ,  "});
  line += pick({"IP-ADDRESS=", "NODENAME=", "IP-ADDRESS=", "NODENAME=", "ADDRESS=", "NODENAME= "});
  line += run(address_chars, rng() % 4 == 0 ? 45 : 20);
  line += pick({" ", "", " ", "  x", "\t", " NODENAME=n"});
  return line;
}

struct Seen {
  std::string name;
  std::string address;
  bool operator==(const Seen&) const = default;
};

void write(const char* path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// What the tool lists, as the backend would offer it: in file order, the
// first entry of each address, the names as they land in a SANE string.
std::vector<Seen> tool_list() {
  free_netini();
  init_netini();
  std::vector<Seen> v;
  for (const NetRecord& r : root_netini) {
    const std::string& address = r.value[NET_NODE].empty() ? r.value[NET_IP] : r.value[NET_NODE];
    bool listed = false;
    for (const Seen& s : v) listed = listed || s.address == address;
    if (listed) continue;
    char name[64];
    copy_outside_text(name, sizeof name, r.value[NET_NAME]);
    v.push_back({name, address});
  }
  return v;
}

std::vector<Seen> backend_list(sd_list* list) {
  available_scanner_list = {};
  enum_my_net_scanner_from_ini(list, 1);
  std::vector<Seen> v;
  for (int32_t i = 0; i < get_available_scanner_num(); ++i) {
    const AvailableScanner* r = select_available_scanner(i);
    v.push_back({r->name, reinterpret_cast<const char*>(r->location)});
  }
  return v;
}

TEST(ToolAndBackend, AgreeOnHandEditedFiles) {
  sd_list* list = init_support_devices_list();
  ASSERT_NE(list, nullptr);
  list = add_element(list, "0x1234,1,1,\"ABC 100\",1,1");
  list = add_element(list, "0x0,1,1,\"*\",0,0");  // every model, marked
  std::mt19937 rng(20);
  size_t entries = 0, disagreements = 0;
  // In files of 16 lines: the backend's list never fills up.
  for (int file = 0; file < 20000 / 16; ++file) {
    std::string content;
    for (int i = 0; i < 16; ++i) content += hand_edited_line(rng) + "\n";
    write(PATH_TOOL_NETDEV, content);
    write(PATH_BACKEND_NETDEV, content);
    const std::vector<Seen> tool = tool_list();
    const std::vector<Seen> backend = backend_list(list);
    entries += tool.size();
    if (tool != backend) {
      ++disagreements;
      ADD_FAILURE() << content;
    }
  }
  free_netini();
  delete_support_devices_list(list);
  EXPECT_EQ(disagreements, 0u);
  // the lines hold enough entries the backend reads to mean something
  EXPECT_GT(entries, 2000u);
  RecordProperty("entries", static_cast<int>(entries));
}

}  // namespace
