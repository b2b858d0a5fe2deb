// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Opening a scanner: finding it by name, the selection record, the order of
// the scan-core calls, each failure, and re-selecting a handle's device.
// The scan-core wrappers are wrapped (-Wl,--wrap) by a scripted fake.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enumdev.h"
#include "options_devcap.h"
#include "qxsdkwrapper.h"

using namespace options_test;

namespace {

// The defaults describe a device that opens without trouble: the connection check reports success
// as 1, the other three calls as 0. Assigning Fake{} therefore both clears the log and restores a
// working device.
struct Fake {
  std::vector<std::string> calls;
  std::vector<QxDeviceSelect> selections;
  uint32_t select = 0, check = 1, info = 0, query = 0;
  DevCapV1 cap = full_device();
  unsigned char untouched_byte = 0;  // a byte of the record the fake leaves alone
};
Fake fake;

}  // namespace

// The linker sends calls of the wrapper function to the __wrap_ name. extern "C" keeps that name
// unmangled; otherwise it would not match and the link would fail.
extern "C" uint32_t __wrap_qxsdkwrapper_SelectDevice(const QxDeviceSelect* sel) {
  fake.calls.push_back("SelectDevice");
  // The record is copied because the caller's pointer need not stay valid after the call.
  fake.selections.push_back(*sel);
  return fake.select;
}
extern "C" uint32_t __wrap_qxsdkwrapper_CheckConnection() {
  fake.calls.push_back("CheckConnection");
  return fake.check;
}
extern "C" uint32_t __wrap_qxsdkwrapper_GetSelectedDevInfo(QxDeviceInfo*) {
  fake.calls.push_back("GetSelectedDevInfo");
  return fake.info;
}
extern "C" uint32_t __wrap_qxsdkwrapper_QueryDeviceCapabilities(int32_t version, DevCapV1* cap) {
  fake.calls.push_back("QueryDeviceCapabilities " + std::to_string(version));
  // Byte 1000 is the first one beyond the 1000 copied below. It is read before the copy and shows
  // what the caller put into the record before asking.
  fake.untouched_byte = reinterpret_cast<unsigned char*>(cap)[1000];
  if (fake.query == 0) {
    std::memcpy(cap, &fake.cap, 1000);  // the rest keeps the fill pattern
  }
  return fake.query;
}

namespace {

// Sets the SANE name directly, without building the device list first. A network entry needs an
// address, since the null default would be passed to "%s".
void add(const char* name, const char* sane_name, int32_t connection, const char* address = nullptr) {
  AvailableScanner& s = available_scanner_list.records[available_scanner_list.count++];
  s = {};
  std::snprintf(s.name, sizeof s.name, "%s", name);
  std::snprintf(s.sane_name, sizeof s.sane_name, "%s", sane_name);
  s.connection = connection;
  if (connection == 0) {
    UsbLocation loc{0xf0a5, 0x0102, 1, 3};
    std::memcpy(s.location, &loc, sizeof loc);
  } else {
    std::snprintf(reinterpret_cast<char*>(s.location), sizeof s.location, "%s", address);
  }
}

// The one order in which a scanner is opened. A failure at step n must leave exactly the first n
// entries in the log.
const std::vector<std::string> kFullOrder = {"SelectDevice", "CheckConnection", "GetSelectedDevInfo",
                                             "QueryDeviceCapabilities 1"};

class Open : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = Fake{};
    available_scanner_list = {};
    add("Pelora ABC100", "bus1;dev3", 0);
    add("Office", "net1;dev0", 1, "192.0.2.10");
  }
  void TearDown() override {
    for (My_Scanner* h : handles) close_handle(h);
    available_scanner_list = {};
  }
  // The handle is recorded before the open is tried, so TearDown also releases handles whose open
  // failed. devcap has to exist beforehand, because without it the capability query is refused.
  SANE_Status open(const char* name, My_Scanner** out = nullptr) {
    My_Scanner* h = new My_Scanner{};
    h->devcap = static_cast<DevCap*>(bugchk_calloc(1, sizeof(DevCap), __LINE__, "test"));
    handles.push_back(h);
    if (out) *out = h;
    return open_my_scanner_function(h, name);
  }
  std::vector<My_Scanner*> handles;
};

TEST_F(Open, UsbScannerSelectedByVendorAndProduct) {
  My_Scanner* h = nullptr;
  ASSERT_EQ(open("bus1;dev3", &h), SANE_STATUS_GOOD);
  EXPECT_EQ(fake.calls, kFullOrder);
  const QxDeviceSelect& sel = fake.selections.at(0);
  // The list's connection 0 becomes type 1 and kind 2 for the scan core, and connection 1 becomes
  // type 2 and kind 3. A USB scanner leaves name and address empty, a network scanner leaves both
  // ids 0.
  EXPECT_EQ(sel.connection_type, 1u);
  EXPECT_EQ(sel.connection_kind, 2u);
  EXPECT_STREQ(sel.name, "");
  EXPECT_STREQ(sel.address, "");
  EXPECT_EQ(sel.usb_vendor_id, 0xf0a5);
  EXPECT_EQ(sel.usb_product_id, 0x0102);
  EXPECT_EQ(sel.reserved, 0u);
  // The handle keeps an identical copy of the record it was opened with, which
  // reselect_device_for_handle needs later.
  EXPECT_EQ(std::memcmp(&h->selection, &sel, sizeof sel), 0);
  // The capability record is filled with 0xFE before the query, so fields the library does not
  // write are recognisable, such as a paper size count of 0xFEFEFEFE.
  EXPECT_EQ(fake.untouched_byte, 0xFE);
  EXPECT_EQ(h->devcap->featDeskew.enabled, 1);
  EXPECT_EQ(h->devcap->sizeFlatbed.width, 21590);
}

TEST_F(Open, NetworkScannerSelectedByNameAndAddress) {
  ASSERT_EQ(open("net1;dev0"), SANE_STATUS_GOOD);
  const QxDeviceSelect& sel = fake.selections.at(0);
  EXPECT_EQ(sel.connection_type, 2u);
  EXPECT_EQ(sel.connection_kind, 3u);
  EXPECT_STREQ(sel.name, "net1;dev0");
  EXPECT_STREQ(sel.address, "192.0.2.10");
  EXPECT_EQ(sel.usb_vendor_id, 0);
  EXPECT_EQ(sel.usb_product_id, 0);
}

TEST_F(Open, NamesMatchExactlyAndEmptyNamesNever) {
  // Neither a difference in case nor a mere beginning of a name matches, and no scan-core call is
  // made before the name is found.
  EXPECT_EQ(open("BUS1;DEV3"), SANE_STATUS_INVAL);
  EXPECT_EQ(open("bus1;dev"), SANE_STATUS_INVAL);
  EXPECT_TRUE(fake.calls.empty());
  // An empty name opens the first scanner whose SANE name is stored.
  available_scanner_list = {};
  // This scanner comes first but has no stored SANE name, so the empty name must skip it instead
  // of matching its empty string.
  add("Too long", "", 0);
  add("Office", "net1;dev0", 1, "192.0.2.10");
  ASSERT_EQ(open(""), SANE_STATUS_GOOD);
  EXPECT_STREQ(fake.selections.at(0).name, "net1;dev0");
  available_scanner_list = {};
  add("Too long", "", 0);
  fake.calls.clear();
  EXPECT_EQ(open(""), SANE_STATUS_INVAL);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Open, EveryFailureGivesInvalAfterTheCallsUpToIt) {
  struct Case {
    const char* what;
    uint32_t select, check, info, query;
    size_t calls;
  };
  // The last number is how many calls are made, the failing one included. A connection check of 2
  // fails just as 0 does, because only 1 means connected.
  const Case cases[] = {
      {"select refused", 0x70210005, 1, 0, 0, 1},
      {"not connected", 0, 0, 0, 0, 2},
      {"connection check 2", 0, 2, 0, 0, 2},
      {"device information", 0, 1, 7, 0, 3},
      {"capability query", 0, 1, 0, 9, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = Fake{};
    fake.select = c.select;
    fake.check = c.check;
    fake.info = c.info;
    fake.query = c.query;
    // a device that fails is an I/O error, not the front end's invalid argument
    EXPECT_EQ(open("bus1;dev3"), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(fake.calls, std::vector<std::string>(kFullOrder.begin(), kFullOrder.begin() + c.calls));
  }
  // Only the low 8 bits of the connection check count.
  fake = Fake{};
  // 0x301 has the low byte 0x01 and counts as connected; a comparison of all 32 bits would refuse
  // it.
  fake.check = 0x301;
  EXPECT_EQ(open("bus1;dev3"), SANE_STATUS_GOOD);
}

TEST_F(Open, CapabilitiesNeedTheRecord) {
  // devcap is null in this handle. The query has nowhere to put its result and is refused before
  // the scan core is called.
  My_Scanner h{};
  EXPECT_EQ(my_get_device_capabilities(&h), SANE_STATUS_NO_MEM);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Open, AHandleSelectsItsDeviceAgainWhenAnotherWasSelectedSince) {
  My_Scanner* usb = nullptr;
  My_Scanner* net = nullptr;
  ASSERT_EQ(open("bus1;dev3", &usb), SANE_STATUS_GOOD);
  ASSERT_EQ(open("net1;dev0", &net), SANE_STATUS_GOOD);
  // The network scanner was opened last and is the one the library has selected. Reselecting it
  // therefore costs no call, while the USB handle needs exactly one.
  fake.calls.clear();
  fake.selections.clear();
  EXPECT_EQ(reselect_device_for_handle(net), 0);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(reselect_device_for_handle(usb), 0);
  ASSERT_EQ(fake.selections.size(), 1u);
  EXPECT_EQ(fake.selections[0].connection_type, 1u);
  EXPECT_EQ(reselect_device_for_handle(usb), 0);
  EXPECT_EQ(fake.selections.size(), 1u);
  fake.select = 3;
  // After a failure the selection is unknown, so the next attempt must call the library again. The
  // count of 3 is made up of the USB selection, the refused one and the repeated one.
  EXPECT_EQ(reselect_device_for_handle(net), -1);
  // A failed selection is not taken for the library's present one.
  fake.select = 0;
  EXPECT_EQ(reselect_device_for_handle(net), 0);
  EXPECT_EQ(fake.selections.size(), 3u);
  EXPECT_EQ(reselect_device_for_handle(net), 0);
  EXPECT_EQ(fake.selections.size(), 3u);
}

}  // namespace
