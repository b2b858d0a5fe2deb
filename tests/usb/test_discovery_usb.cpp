// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// USB discovery over the real libusb, against devices emulated by umockdev
// (run under umockdev-wrapper): the maker's scanners are found, named from
// the catalogue and listed with their manufacturer string and location;
// every device that discovery opens is closed again on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "enumdev.h"
#include "ini.h"
#include "paths.h"
#include "usb_testbed.h"

namespace fs = std::filesystem;

namespace {

// Checks the scanner list that discovery builds: each test describes devices to the testbed, runs
// a build and compares the records left behind. The fixture's emulate() has to come before
// build(), because libusb sees the devices of the testbed in place at that moment. Steps share the
// global record list and the model, settings and network files on disk, which SetUp prepares and
// TearDown removes. usb_records() turns the list into values of this struct, sorted by place, so
// that expectations do not depend on the order in which libusb reports devices.
struct Usb {
  std::string name, model, vendor;
  int bus = 0, port = 0;
  uint16_t vid = 0, pid = 0;
};

std::vector<Usb> usb_records() {
  std::vector<Usb> v;
  for (int i = 0; i < get_available_scanner_num(); ++i) {
    const AvailableScanner* r = select_available_scanner(i);
    // Network records carry connection 1 and are left out, so the size of the result can differ
    // from get_available_scanner_num().
    if (r->connection != 0) continue;
    UsbLocation l;
    // Copying the bytes, rather than casting the pointer, asks nothing of the field's alignment.
    std::memcpy(&l, r->location, sizeof l);
    v.push_back({r->name, r->model, r->vendor, l.bus, l.port, l.vendor_id, l.product_id});
  }
  // Bus 1 port 3 gives 1003 and bus 2 port 4 gives 2004, so the bus decides first as long as ports
  // stay below 1000.
  std::sort(v.begin(), v.end(), [](const Usb& a, const Usb& b) { return a.bus * 1000 + a.port < b.bus * 1000 + b.port; });
  return v;
}

class UsbDiscovery : public ::testing::Test {
 protected:
  UsbTestbed* bed = nullptr;

  // Model files left by an earlier run would add to the catalogue, so the directory is emptied
  // first. The network file is removed as well: a test that wants network records writes its own
  // after this.
  void SetUp() override {
    fs::remove_all(PATH_BACKEND_MODEL_DIR);
    fs::create_directories(PATH_BACKEND_MODEL_DIR);
    fs::create_directories(fs::path(PATH_BACKEND_SETTINGS).parent_path());
    fs::create_directories(fs::path(PATH_BACKEND_NETDEV).parent_path());
    fs::remove(PATH_BACKEND_NETDEV);
    // Product 0x0042 is in this table, yet WhatIsListedAndWhatIsNot expects its device only with
    // the wildcard file and Other=1 together, and then under a starred model.
    write(std::string(PATH_BACKEND_MODEL_DIR) + "/desk.ini",
          "[Support Model]\n"
          "0x1234,305,1,\"ABC100\",4,8\n"
          "0x1235,305,1,\"ABC 200\",4,8\n"
          "0x0042,305,1,\"Pelora X1\",4,8\n");
    settings(0);
  }
  void TearDown() override {
    // bed is still null if the test never called emulate() or creation failed; destroy accepts
    // that.
    usb_testbed_destroy(bed);
    fs::remove_all(PATH_BACKEND_MODEL_DIR);
    fs::remove(PATH_BACKEND_NETDEV);
    fs::remove(PATH_BACKEND_SETTINGS);
  }

  // The temporary stream is closed at the end of the statement, so the text is on file before
  // discovery reads it. An existing file is replaced, not appended to.
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static void settings(int other) { write(PATH_BACKEND_SETTINGS, "Other=" + std::to_string(other) + "\n"); }
  static void wildcard() { write(std::string(PATH_BACKEND_MODEL_DIR) + "/other.ini", "[Support Model]\n0x0,1,1,\"*\"\n"); }

  void emulate(const std::vector<EmulatedUsbDevice>& devices) {
    usb_testbed_destroy(bed);
    // bed is overwritten even when creation fails, so the pointer just destroyed is never
    // destroyed again in TearDown.
    bed = usb_testbed_create(devices);
    ASSERT_NE(bed, nullptr) << "run this program under umockdev-wrapper";
  }
  // Builds the list as sane_init does, and checks that every device is closed.
  void build() {
    initialize_available_scanners();
    EXPECT_TRUE(usb_testbed_wait_all_closed(bed)) << usb_testbed_open_handles(bed) << " handles left open";
  }
};

// The other fields keep their defaults: bus 1, vendor 0xf0a5 and manufacturer "Pelora".
EmulatedUsbDevice scanner(const std::string& port, uint16_t pid = 0x1234) {
  EmulatedUsbDevice d;
  d.port = port;
  d.product = pid;
  return d;
}

// Guards the other tests: if the testbed missed an open handle, their checks that everything was
// closed would pass without proving anything.
TEST_F(UsbDiscovery, TheTestbedSeesOpenHandles) {
  emulate({scanner("1")});
  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(context, &list), 1);
  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(libusb_open(list[0], &handle), 0);
  unsigned char text[64];
  // Index 1 is the manufacturer string, and 6 is the length of "Pelora" after libusb has turned
  // the UTF-16 text into ASCII.
  EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, 1, text, sizeof text), 6);
  EXPECT_EQ(usb_testbed_open_handles(bed), 1);
  libusb_close(handle);
  EXPECT_TRUE(usb_testbed_wait_all_closed(bed));
  libusb_free_device_list(list, 1);
  libusb_exit(context);
}

TEST_F(UsbDiscovery, NoneOneAndTwoOfTheSameModel) {
  emulate({});
  build();
  EXPECT_EQ(get_available_scanner_num(), 0);

  emulate({scanner("3")});
  build();
  ASSERT_EQ(get_available_scanner_num(), 1);
  const AvailableScanner* r = select_available_scanner(0);
  EXPECT_STREQ(r->name, "ABC100");
  EXPECT_STREQ(r->model, "ABC100");
  EXPECT_STREQ(r->vendor, "Pelora");
  EXPECT_STREQ(r->sane_name, "");
  EXPECT_EQ(r->connection, 0);
  UsbLocation l;
  std::memcpy(&l, r->location, sizeof l);
  EXPECT_EQ(l.vendor_id, 0xf0a5);
  EXPECT_EQ(l.product_id, 0x1234);
  EXPECT_EQ(l.bus, 1);
  EXPECT_EQ(l.port, 3);
  // The count starts at zero with each testbed, so the earlier build with no devices has no part
  // in it.
  EXPECT_EQ(usb_testbed_opens(bed), 1);

  // The testbed puts a hub at port 2 ahead of this device. The record is expected to hold port 4,
  // the last number of the path, and the hub must not appear as a third record.
  EmulatedUsbDevice behind_hub = scanner("2.4");
  behind_hub.bus = 2;
  emulate({scanner("3"), behind_hub});
  build();
  const std::vector<Usb> v = usb_records();
  ASSERT_EQ(v.size(), 2u);
  for (const Usb& u : v) {
    EXPECT_EQ(u.name, "ABC100");
    EXPECT_EQ(u.model, "ABC100");
    EXPECT_EQ(u.vendor, "Pelora");
  }
  EXPECT_EQ(v[0].bus, 1);
  EXPECT_EQ(v[0].port, 3);
  EXPECT_EQ(v[1].bus, 2);
  EXPECT_EQ(v[1].port, 4);
}

TEST_F(UsbDiscovery, EighteenScannersFillTheListWithSixteen) {
  std::vector<EmulatedUsbDevice> devices;
  for (int p = 1; p <= 18; ++p) devices.push_back(scanner(std::to_string(p)));
  emulate(devices);
  // Both entries name a model from the catalogue, so only the full list keeps them out. The total
  // and the USB count below are both 16, which shows that neither got a place.
  write(PATH_BACKEND_NETDEV,
        "DEVICE=n1 , \"ABC100\" , Unknown , IP-ADDRESS=192.0.2.7 \n"
        "DEVICE=n2 , \"ABC100\" , Unknown , IP-ADDRESS=192.0.2.8 \n");
  build();
  EXPECT_EQ(get_available_scanner_num(), 16);
  EXPECT_EQ(usb_records().size(), 16u);
  EXPECT_EQ(usb_testbed_opens(bed), 18);  // every device looked at, the list refuses the last two
}

struct Expect {
  const char* port;
  bool listed;
  const char* model;
  const char* vendor;
};

TEST_F(UsbDiscovery, WhatIsListedAndWhatIsNot) {
  EmulatedUsbDevice other_vendor = scanner("1");
  other_vendor.vendor = 0x04b8;
  EmulatedUsbDevice no_node = scanner("2");
  no_node.node = false;
  EmulatedUsbDevice stalls = scanner("3", 0x1235);
  stalls.manufacturer_kind = Manufacturer::Stall;
  EmulatedUsbDevice no_string = scanner("4", 0x1235);
  no_string.manufacturer_kind = Manufacturer::None;
  EmulatedUsbDevice long_string = scanner("5");
  long_string.manufacturer = std::string(100, 'M');
  EmulatedUsbDevice unknown = scanner("6", 0x7777);
  EmulatedUsbDevice vendor_named = scanner("7", 0x0042);
  EmulatedUsbDevice other_maker_name = scanner("8");
  other_maker_name.manufacturer = "Orvane Imaging";
  const std::vector<EmulatedUsbDevice> devices = {other_vendor, no_node, stalls,       no_string,
                                                  long_string,  unknown, vendor_named, other_maker_name};
  // The rows in Expect hold plain pointers into this string, so it must outlive the rounds. The
  // 100-character manufacturer is expected to be cut to 63 characters.
  const std::string m63(63, 'M');

  struct Round {
    bool wildcard;
    int other;
    std::vector<Expect> expect;
  };
  // Ports 3 and 4 yield no manufacturer string and are expected as "pelora" in lower case. The
  // devices that do answer send "Pelora", so the spelling tells a substitute from a string that
  // was read.
  const std::vector<Expect> always = {{"3", true, "ABC 200", "pelora"},
                                      {"4", true, "ABC 200", "pelora"},
                                      {"5", true, "ABC100", m63.c_str()},
                                      {"8", true, "ABC100", "Orvane Imaging"}};
  std::vector<Expect> with_other = always;
  // The rows must follow the port order of usb_records(): inserting at 3 turns 3, 4, 5, 8 into 3,
  // 4, 5, 6, 8, and inserting at 4 then puts port 7 before 8.
  with_other.insert(with_other.begin() + 3, {"6", true, "*Unknown(0x7777)", "Pelora"});
  with_other.insert(with_other.begin() + 4, {"7", true, "*Pelora X1", "Pelora"});
  // Only the wildcard file together with Other=1 adds the two starred records. Either one alone,
  // or the wildcard with Other=2, leaves the same four.
  const Round rounds[] = {
      {false, 0, always}, {false, 1, always}, {true, 0, always}, {true, 2, always}, {true, 1, with_other},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(testing::Message() << "wildcard " << round.wildcard << " Other=" << round.other);
    // An earlier round may have written the wildcard file; removing one that does not exist is no
    // error.
    fs::remove(std::string(PATH_BACKEND_MODEL_DIR) + "/other.ini");
    if (round.wildcard) wildcard();
    settings(round.other);
    emulate(devices);
    build();
    const std::vector<Usb> v = usb_records();
    ASSERT_EQ(v.size(), round.expect.size());
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(std::to_string(v[i].port), round.expect[i].port);
      EXPECT_EQ(v[i].model, round.expect[i].model);
      EXPECT_EQ(v[i].vendor, round.expect[i].vendor);
      // The record's name is the catalogue name, without the mark.
      EXPECT_EQ(v[i].name, round.expect[i].model[0] == '*' ? round.expect[i].model + 1 : round.expect[i].model);
    }
    // Every device of the maker with a node was opened (and closed again).
    EXPECT_EQ(usb_testbed_opens(bed), 6);
  }
}

// The device array in the order of the ports, as libusb may list them in any.
struct OrderedEnumeration {
  UsbEnumeration usb = {};
  libusb_device** list = nullptr;
  std::vector<libusb_device*> ordered;
  OrderedEnumeration() {
    EXPECT_EQ(libusb_init(&usb.context), 0);
    const ssize_t n = libusb_get_device_list(usb.context, &list);
    for (ssize_t i = 0; i < n; ++i) ordered.push_back(list[i]);
    std::sort(ordered.begin(), ordered.end(),
              [](libusb_device* a, libusb_device* b) { return libusb_get_port_number(a) < libusb_get_port_number(b); });
    // A null entry ends the array as it does in libusb's own list; count leaves it out. It must be
    // added before data() is taken, since growing the vector could move the array.
    ordered.push_back(nullptr);
    usb.devices = ordered.data();
    usb.count = static_cast<int32_t>(n);
  }
  ~OrderedEnumeration() {
    // ordered only borrows the device pointers. The list holds the references, and they are
    // dropped before the context goes.
    if (list != nullptr) libusb_free_device_list(list, 1);
    libusb_exit(usb.context);
  }
};

TEST_F(UsbDiscovery, UnreadableConfigurationEndsTheUsbSource) {
  EmulatedUsbDevice broken = scanner("2");
  broken.config = false;
  emulate({scanner("1"), broken, scanner("3")});
  // This test calls the enumeration directly, without initialize_available_scanners(), so it
  // clears the global list and loads the catalogue itself.
  available_scanner_list = {};
  sd_list* list = init_support_devices_list();
  scan_model_directory(&list);
  {
    OrderedEnumeration e;
    ASSERT_EQ(e.usb.count, 3);
    // The sorted array makes the broken device the second one. Port 1 is recorded before the
    // failure and stays listed although the result is -1.
    EXPECT_EQ(enum_my_usb_scanner(list, 0, &e.usb), -1);
  }
  EXPECT_TRUE(usb_testbed_wait_all_closed(bed));
  EXPECT_EQ(usb_testbed_opens(bed), 2);  // the third device is not looked at
  const std::vector<Usb> v = usb_records();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].port, 1);

  // An empty array, or none, is -1 too.
  UsbEnumeration empty = {};
  EXPECT_EQ(enum_my_usb_scanner(list, 0, &empty), -1);
  EXPECT_EQ(enum_my_usb_scanner(list, 0, nullptr), -1);
  delete_support_devices_list(list);

  // Building the list: the network sources still run.
  write(PATH_BACKEND_NETDEV, "DEVICE=n1 , \"ABC100\" , Unknown , IP-ADDRESS=192.0.2.7 \n");
  emulate({broken});
  build();
  ASSERT_EQ(get_available_scanner_num(), 1);
  EXPECT_EQ(select_available_scanner(0)->connection, 1);
  EXPECT_STREQ(select_available_scanner(0)->name, "n1");
}

TEST_F(UsbDiscovery, ASecondBuildStartsAfresh) {
  emulate({scanner("1"), scanner("2")});
  build();
  EXPECT_EQ(get_available_scanner_num(), 2);
  // Marks the first record, so that a name carried over into the second build would show.
  set_registored_scanner_name(0, "pelora1:bus1;dev1");
  emulate({scanner("5")});
  build();
  ASSERT_EQ(get_available_scanner_num(), 1);
  EXPECT_STREQ(select_available_scanner(0)->sane_name, "");
  EXPECT_EQ(usb_records()[0].port, 5);
  // Index 1 is past the new count but held a scanner after the first build, so an empty name shows
  // that old records are wiped and not merely left uncounted.
  EXPECT_EQ(select_available_scanner(1)->name[0], '\0');
}

TEST_F(UsbDiscovery, FailuresAreLogged) {
  EmulatedUsbDevice no_node = scanner("2");
  no_node.node = false;
  emulate({no_node});
  fs::create_directories(fs::path(PATH_BACKEND_LOG).parent_path());
  fs::remove(PATH_BACKEND_LOG);
  // The log level is global, so it goes back to 0 after the build for the tests that follow.
  nLogFile = 3;
  build();
  nLogFile = 0;
  std::ifstream in(PATH_BACKEND_LOG);
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(PATH_BACKEND_LOG);
  EXPECT_EQ(get_available_scanner_num(), 0);
  // LIBUSB_ERROR_NO_DEVICE, with the device's place and identifiers
  EXPECT_NE(log.find("libusb_open error -4: bus 1 port 2, f0a5:1234\n"), std::string::npos) << log;
  // SetUp removed the network file and this test writes none, so the failed read is expected in
  // the log.
  EXPECT_NE(log.find(std::string("oops:inifile(") + PATH_BACKEND_NETDEV + ") error:"), std::string::npos) << log;
  EXPECT_NE(log.find("inifile=" + std::string(PATH_BACKEND_MODEL_DIR) + "/desk.ini  : [Support Model]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("parsed 1234 0x1234 305 ABC100\n"), std::string::npos) << log;
}

TEST_F(UsbDiscovery, WithoutModelDirectoryNothingIsListed) {
  fs::remove_all(PATH_BACKEND_MODEL_DIR);
  emulate({scanner("1")});
  // UnreadableConfigurationEndsTheUsbSource lists this same entry when the catalogue exists, so a
  // count of 0 here shows that network records need the catalogue too.
  write(PATH_BACKEND_NETDEV, "DEVICE=n1 , \"ABC100\" , Unknown , IP-ADDRESS=192.0.2.7 \n");
  build();
  EXPECT_EQ(get_available_scanner_num(), 0);
}

}  // namespace
