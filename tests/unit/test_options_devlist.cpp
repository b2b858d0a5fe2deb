// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The SANE device list: naming schemes, TDevice records and devlist.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bugchk.h"
#include "device.h"
#include "enumdev.h"

namespace {

// Appends straight to the global list in place of a real discovery and does not check for a full
// list. The location bytes hold a UsbLocation whose path depth stays 0, so the scanner is known by
// bus and port alone. Connection 0 marks USB.
void add_usb(const char* name, const char* model, const char* vendor, int bus, int port) {
  AvailableScanner& s = available_scanner_list.records[available_scanner_list.count++];
  s = {};
  std::snprintf(s.name, sizeof s.name, "%s", name);
  std::snprintf(s.model, sizeof s.model, "%s", model);
  std::snprintf(s.vendor, sizeof s.vendor, "%s", vendor);
  UsbLocation loc{0xf0a5, 0x1234, bus, port};
  std::memcpy(s.location, &loc, sizeof loc);
  s.connection = 0;
}

// For a network scanner the same location bytes hold the address as text, so connection must be
// looked at before location is read. The counter lives in the list, and clearing the list restarts
// the numbers at 0.
void add_net(const char* name, const char* model, const char* address) {
  AvailableScanner& s = available_scanner_list.records[available_scanner_list.count++];
  s = {};
  std::snprintf(s.name, sizeof s.name, "%s", name);
  std::snprintf(s.model, sizeof s.model, "%s", model);
  std::snprintf(s.vendor, sizeof s.vendor, "Pelora");
  std::snprintf(reinterpret_cast<char*>(s.location), sizeof s.location, "%s", address);
  s.connection = 1;
  s.net_number = available_scanner_list.next_net_number++;  // as discovery numbers them
}

// A USB scanner at a port path ("3.2": port 2 of the hub in root port 3).
void add_usb_at(int bus, std::vector<uint8_t> path) {
  // The port number passed on is the last element of the path, so the path must not be empty. {3,
  // 2} gives port 2, the same as {1, 2}; only the path tells them apart.
  add_usb("Pelora ABC100", "ABC100", "Pelora", bus, path.back());
  UsbLocation loc{};
  // The record keeps its location as raw bytes, so it is copied out, completed with depth and
  // ports, and copied back instead of being accessed through a cast pointer.
  std::memcpy(&loc, available_scanner_list.records[available_scanner_list.count - 1].location, sizeof loc);
  loc.depth = static_cast<uint8_t>(path.size());
  std::copy(path.begin(), path.end(), loc.ports);
  std::memcpy(available_scanner_list.records[available_scanner_list.count - 1].location, &loc, sizeof loc);
}

struct Listed {
  std::string name, vendor, model, type;
};

// Copies the strings of each device, so the result can still be compared after the list has been
// freed or built again.
std::vector<Listed> listed() {
  const SANE_Device** list = nullptr;
  EXPECT_EQ(my_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
  std::vector<Listed> out;
  for (int i = 0; list[i] != nullptr; ++i)
    out.push_back({list[i]->name, list[i]->vendor, list[i]->model, list[i]->type});
  return out;
}

class DeviceList : public ::testing::Test {
 protected:
  // The scanner list is global and shared by all tests in the program, so each test starts from an
  // empty one with network numbers from 0.
  void SetUp() override { available_scanner_list = {}; }
  void TearDown() override {
    // freeTDevice also releases the scan-core binding, which is harmless
    // when it was never made.
    freeTDevice();
    // my_get_devices leaves its latest array in devlist, and freeTDevice does not release it.
    // Setting the pointer to null keeps the next test from freeing the same array twice.
    if (devlist != nullptr) bugchk_free(devlist, __LINE__, "test");
    devlist = nullptr;
    available_scanner_list = {};
  }
  void mixed() {
    add_usb("Pelora ABC100", "ABC100", "Pelora Inc.", 1, 3);
    add_net("Office", "Pelora NET-2", "192.0.2.10");
    add_usb("Pelora ABC200", "*ABC200", "pelora", 1, 4);
  }
};

TEST_F(DeviceList, NoScannerGivesAnArrayHoldingOnlyNull) {
  EXPECT_EQ(build_tdevice_list(0), 0);
  EXPECT_EQ(devBase.first, nullptr);
  const SANE_Device** list = nullptr;
  // Finding nothing is a success: the caller gets a real array whose first element is null, never
  // a null array, so a front end can loop without a special case.
  ASSERT_EQ(my_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], nullptr);
}

// Schemes 0 and 1 name a scanner by where it is connected, scheme 2 by a running number and its
// own name. Scheme 0 also moves the fields: model holds the scanner's name, and a network
// scanner's model text appears as type.
TEST_F(DeviceList, NamingSchemes) {
  struct Case {
    int name_type;
    std::vector<Listed> expected;
  };
  const Case cases[] = {
      {0,
       {{"bus1;dev3", "Pelora Inc.", "Pelora ABC100", "USB scanner"},
        {"net1;dev0", "Pelora", "Office", "Pelora NET-2"},
        {"bus1;dev4", "pelora", "Pelora ABC200", "USB scanner"}}},
      {7,  // any other value is the default scheme
       {{"bus1;dev3", "Pelora Inc.", "Pelora ABC100", "USB scanner"},
        {"net1;dev0", "Pelora", "Office", "Pelora NET-2"},
        {"bus1;dev4", "pelora", "Pelora ABC200", "USB scanner"}}},
      {1,
       {{"bus1:3", "Pelora Inc.", "ABC100", "USB scanner"},
        {"net1:0", "Pelora", "Pelora NET-2", "NET scanner"},
        {"bus1:4", "pelora", "*ABC200", "USB scanner"}}},
      {2,
       {{"usb00:Pelora ABC100", "Pelora Inc.", "ABC100", "USB scanner"},
        {"net00:Office", "Pelora", "Pelora NET-2", "NET scanner"},
        {"usb01:Pelora ABC200", "pelora", "*ABC200", "USB scanner"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_type);
    // Clearing the list also resets next_net_number; without that the network scanner of the
    // second case would be called dev1 instead of dev0.
    available_scanner_list = {};
    freeTDevice();
    mixed();
    EXPECT_EQ(build_tdevice_list(c.name_type), 3);
    const std::vector<Listed> got = listed();
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.expected[i].name);
      EXPECT_EQ(got[i].vendor, c.expected[i].vendor);
      EXPECT_EQ(got[i].model, c.expected[i].model);
      EXPECT_EQ(got[i].type, c.expected[i].type);
    }
    // The index must follow the order of the linked list from 0 without gaps, since registered
    // names are looked up by it.
    int index = 0;
    for (TDevice* d = devBase.first; d != nullptr; d = d->next) EXPECT_EQ(d->index, index++);
    EXPECT_EQ(devBase.count, 3);
  }
}

// The USB scanner comes third but gets usb00, because each connection type has a counter of its
// own. A shared counter would call it usb02.
TEST_F(DeviceList, SchemeTwoNumbersEachConnectionTypeFromZero) {
  add_net("A", "m", "192.0.2.1");
  add_net("B", "m", "192.0.2.2");
  add_usb("U", "m", "v", 2, 1);
  build_tdevice_list(2);
  const std::vector<Listed> got = listed();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "net00:A");
  EXPECT_EQ(got[1].name, "net01:B");
  EXPECT_EQ(got[2].name, "usb00:U");
}

TEST_F(DeviceList, NamesAreStoredUnlessTooLong) {
  // With "usb01:" in front the name has 69 characters, too many for the stored name, although the
  // device entry itself can hold it.
  const std::string long_name(63, 'N');
  add_usb("Short", "m", "v", 1, 2);
  add_usb(long_name.c_str(), "m", "v", 1, 3);
  build_tdevice_list(2);
  EXPECT_STREQ(get_registored_scanner_name(0), "usb00:Short");
  // "usb01:" and 63 characters: listed, but no SANE name to open it by.
  EXPECT_STREQ(get_registored_scanner_name(1), "");
  const std::vector<Listed> got = listed();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].name, "usb01:" + long_name);
}

TEST_F(DeviceList, EachCallGivesANewArrayWithTheSameDevicePointers) {
  mixed();
  build_tdevice_list(0);
  const SANE_Device** first = nullptr;
  ASSERT_EQ(my_get_devices(&first, SANE_FALSE), SANE_STATUS_GOOD);
  // The pointers are saved before the second call, because that call may release the first array.
  // The devices they point at belong to the TDevice list and stay in place.
  std::vector<const SANE_Device*> kept(first, first + 3);
  const SANE_Device** second = nullptr;
  ASSERT_EQ(my_get_devices(&second, SANE_FALSE), SANE_STATUS_GOOD);
  EXPECT_EQ(second, devlist);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(second[i], kept[i]);
  EXPECT_EQ(second[3], nullptr);
}

// When scanners on one bus share a last port number, the names use the whole path, joined with
// dots. Bus 1 has 1.2, 3.2 and 2, all ending in 2; port 4, and port 2 on bus 2, are unique and
// keep the short form.
TEST_F(DeviceList, UsbScannersAtOnePortNumberAreNamedByTheirPortPaths) {
  struct Case {
    int name_type;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {0, {"bus1;dev1.2", "bus1;dev3.2", "bus1;dev4", "bus2;dev2", "bus1;dev2", "net1;dev0"}},
      {1, {"bus1:1.2", "bus1:3.2", "bus1:4", "bus2:2", "bus1:2", "net1:0"}},
      {2, {"usb00:Pelora ABC100", "usb01:Pelora ABC100", "usb02:Pelora ABC100", "usb03:Pelora ABC100",
           "usb04:Pelora ABC100", "net00:Office"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_type);
    available_scanner_list = {};
    add_usb_at(1, {1, 2});
    add_usb_at(1, {3, 2});
    add_usb_at(1, {4});     // unique: the scheme's name
    add_usb_at(2, {2});     // another bus
    add_usb_at(1, {2});     // root port 2 beside the two hubs' port 2
    add_net("Office", "NX", "192.0.2.10");
    // Built twice without freeing in between: the list starts from empty.
    build_tdevice_list(c.name_type);
    // A second build that appended to the first would return 12, and leftover names could count as
    // clashes.
    ASSERT_EQ(build_tdevice_list(c.name_type), 6);
    std::vector<std::string> names;
    for (const Listed& l : listed()) names.push_back(l.name);
    EXPECT_EQ(names, c.names);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(get_registored_scanner_name(i), c.names[i]);
  }
}

TEST_F(DeviceList, FreeEmptiesTheList) {
  mixed();
  build_tdevice_list(1);
  freeTDevice();
  EXPECT_EQ(devBase.first, nullptr);
  EXPECT_EQ(devBase.count, 0);
  // The array is built from the TDevice list on each call, so it is empty after the free even
  // though available_scanner_list still holds three records. TearDown frees once more, so freeing
  // an empty list must work.
  EXPECT_TRUE(listed().empty());
}

}  // namespace
