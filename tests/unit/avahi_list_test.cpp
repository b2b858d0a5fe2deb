// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The mDNS result list: bounds of its fields, the duplicate rule, growth by
// 16 entries, and its lock across a move.
#include <avahi-common/strlst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avahi.h"

namespace {

// Exercises the list of found devices, one memory block with a header (count, capacity, size,
// lock) and the entries behind it. register_avahi_device_list returns the block to go on with, and
// growth can move it, so the tests store the result in the guard, whose destructor frees the
// current block even after a failed ASSERT. MdnsTxt covers mdns_read_txt, which turns a service's
// TXT items into a maker flag and a model text.
struct ListGuard {
  avahi_device_list* list = new_avahi_device_list();
  ~ListGuard() { free_avahi_device_list(list); }
};

// The addresses must differ, because a repeated one adds no entry.
std::string ip_of(int i) { return "192.0.2." + std::to_string(i); }

TEST(AvahiList, NewListIsEmptyWithRoomFor16) {
  ListGuard g;
  ASSERT_NE(g.list, nullptr);
  EXPECT_EQ(g.list->count, 0);
  EXPECT_EQ(g.list->capacity, 16);
  EXPECT_EQ(g.list->size, int32_t(sizeof(avahi_device_list) + 16 * sizeof(AvahiDeviceEntry)));
}

TEST(AvahiList, FieldLimits) {
  // Lengths without the terminating NUL. A single text over its limit (63, 39 and 127) refuses the
  // whole entry; nothing is cut to fit.
  struct Case {
    size_t model, ip, name;
    bool taken;
  } cases[] = {
      {63, 39, 127, true},   // longest texts that fit
      {64, 10, 10, false},   // model of 64
      {10, 40, 10, false},   // address of 40
      {10, 10, 128, false},  // name of 128
      {0, 0, 0, true},       // empty texts are kept as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << "/" << c.ip << "/" << c.name);
    ListGuard g;
    const std::string model(c.model, 'm'), name(c.name, 'n');
    const std::string ip = std::string(c.ip, '1');
    avahi_device_list* after = register_avahi_device_list(model.c_str(), ip.c_str(), name.c_str(), g.list);
    ASSERT_EQ(after, g.list);
    ASSERT_EQ(g.list->count, c.taken ? 1 : 0);
    if (c.taken) {
      const AvahiDeviceEntry& e = avahi_entries(g.list)[0];
      EXPECT_EQ(e.model, model);
      EXPECT_EQ(e.ip, ip);
      EXPECT_EQ(e.name, name);
    }
  }
}

// A refused entry leaves no gap: "third" lands at index 1, right behind "first".
TEST(AvahiList, RefusalKeepsEarlierEntries) {
  ListGuard g;
  g.list = register_avahi_device_list("ABC-1000", "192.0.2.10", "first", g.list);
  const std::string long_model(64, 'x');
  g.list = register_avahi_device_list(long_model.c_str(), "192.0.2.11", "second", g.list);
  g.list = register_avahi_device_list("ABC-2000", "192.0.2.12", "third", g.list);
  ASSERT_EQ(g.list->count, 2);
  EXPECT_STREQ(avahi_entries(g.list)[0].name, "first");
  EXPECT_STREQ(avahi_entries(g.list)[1].name, "third");
}

// The address alone makes a duplicate, and the first entry stays as it was. One model under
// several addresses is fine, so four calls leave three entries.
TEST(AvahiList, AddressListedOnce) {
  ListGuard g;
  g.list = register_avahi_device_list("ABC-1000", "192.0.2.10", "one", g.list);
  g.list = register_avahi_device_list("ABC-2000", "192.0.2.10", "other name", g.list);
  g.list = register_avahi_device_list("ABC-1000", "192.0.2.100", "prefix differs", g.list);
  g.list = register_avahi_device_list("ABC-1000", "2001:db8:0:0:0:0:0:10", "v6", g.list);
  ASSERT_EQ(g.list->count, 3);
  EXPECT_STREQ(avahi_entries(g.list)[0].name, "one");
  EXPECT_STREQ(avahi_entries(g.list)[0].model, "ABC-1000");
  EXPECT_EQ(check_sane_avahi_device_in_list("192.0.2.10", g.list), 1);
  EXPECT_EQ(check_sane_avahi_device_in_list("192.0.2.1", g.list), 0);
  EXPECT_EQ(check_sane_avahi_device_in_list("192.0.2.10 ", g.list), 0);
  EXPECT_EQ(check_sane_avahi_device_in_list("192.0.2.10", nullptr), 0);
}

TEST(AvahiList, GrowsBy16KeepingEntriesAndLock) {
  ListGuard g;
  for (int i = 0; i < 40; ++i) {
    const std::string ip = ip_of(i), name = "scanner " + std::to_string(i);
    g.list = register_avahi_device_list("ABC-1000", ip.c_str(), name.c_str(), g.list);
    ASSERT_NE(g.list, nullptr);
    ASSERT_EQ(g.list->count, i + 1);
    // Entry 17 (i = 16) needs (16 / 16 + 1) * 16 = 32 places and entry 33 needs 48, so the block
    // grows twice.
    const int32_t expected_capacity = (i / 16 + 1) * 16;
    ASSERT_EQ(g.list->capacity, expected_capacity);
    ASSERT_EQ(g.list->size,
              int32_t(sizeof(avahi_device_list) + expected_capacity * sizeof(AvahiDeviceEntry)));
  }
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(avahi_entries(g.list)[i].ip, ip_of(i));
    EXPECT_EQ(avahi_entries(g.list)[i].name, "scanner " + std::to_string(i));
  }
  // The lock of the moved block is a working recursive lock, free again.
  EnterCriticalSection(&g.list->lock);
  // The same thread takes the lock again, which needs a recursive lock. The trylock below is the
  // third hold, hence three releases.
  EnterCriticalSection(&g.list->lock);
  EXPECT_EQ(pthread_mutex_trylock(&g.list->lock), 0);
  LeaveCriticalSection(&g.list->lock);
  LeaveCriticalSection(&g.list->lock);
  LeaveCriticalSection(&g.list->lock);
}

TEST(AvahiList, BrokenCountIsRefused) {
  ListGuard g;
  // 17 entries in room for 16: the call hands the list back and does not grow it.
  g.list->count = g.list->capacity + 1;
  EXPECT_EQ(register_avahi_device_list("ABC-1000", "192.0.2.10", "n", g.list), g.list);
  EXPECT_EQ(g.list->capacity, 16);
  // The guard frees the list next, so the count must fit the capacity again.
  g.list->count = 0;
}

// TXT items as the resolver gets them, in the publisher's order.
struct TxtCase {
  std::vector<std::string> items;
  // Expected return of mdns_read_txt: true when an mfg value is the maker's whole name, in upper
  // or lower case.
  bool maker;
  std::string model;
};

TEST(MdnsTxt, MakerItemAndModel) {
  // Ten bytes are the nine characters and the literal's own NUL; without a length the string would
  // end at the inner NUL.
  const std::string nul_item("mdl=AB\0CD", 10);
  const TxtCase cases[] = {
      {{"mfg=Pelora", "mdl=Pelora ABC-1000 series"}, true, "Pelora ABC-1000 series"},
      {{"MFG=PELORA"}, true, ""},
      {{"mfg=Pelora Inc", "mdl=X"}, false, "X"},
      {{"mfg=Pelor", "mfg=Pelora "}, false, ""},
      {{"mdl=first", "mfg=pelora", "mdl=second"}, true, "second"},
      {{"MDL=upper", "mfg=Pelora"}, true, ""},
      {{"mfg=Pelora", "mdl=" + std::string(200, 'm')}, true, std::string(127, 'm')},
      {{"mfg=Pelora", nul_item}, true, "AB"},
      {{}, false, ""},
  };
  for (const TxtCase& c : cases) {
    SCOPED_TRACE(c.items.empty() ? std::string("(none)") : c.items.front());
    AvahiStringList* txt = nullptr;
    for (const std::string& item : c.items) {
      // Adds at the front, so the list is reversed afterwards. Without that the case with two mdl
      // items would give "first", as the last one read counts.
      txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const uint8_t*>(item.data()),
                                            item.size());
    }
    txt = avahi_string_list_reverse(txt);
    char model[128];
    EXPECT_EQ(mdns_read_txt(txt, model, sizeof model), c.maker);
    EXPECT_EQ(std::string(model), c.model);
    avahi_string_list_free(txt);
  }
}

TEST(AvahiList, MissingList) {
  EXPECT_EQ(register_avahi_device_list("ABC-1000", "192.0.2.10", "n", nullptr), nullptr);
  EXPECT_EQ(free_avahi_device_list(nullptr), 0);
}

}  // namespace
