// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The available-scanner list, its text helpers and the network device file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enumdev.h"
#include "ini.h"
#include "paths.h"

namespace fs = std::filesystem;

namespace {

// The helper edits its argument in place, so the text goes into a writable buffer that ends in a
// zero byte, and what is left up to the first zero comes back as a string.
std::string quoted_removed(std::string text) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  remove_double_quotation(buf.data());
  return buf.data();
}

std::string vendor_removed(std::string text) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  remove_vendor_name_and_postfix(buf.data());
  return buf.data();
}

TEST(TextHelpers, RemoveDoubleQuotation) {
  // A quote counts as the opening one only at the very first character: ABC" and a quoted text
  // after a blank both stay as they are. Once it is removed, the text ends at the next quote if
  // there is one, so "A"B" gives A and a lone quote gives an empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"\"ABC 100\"", "ABC 100"}, {"\"ABC", "ABC"},         {"ABC\"", "ABC\""}, {"\"A\"B\"", "A"},
      {"\"\"", ""},               {"\"", ""},               {"", ""},           {"plain", "plain"},
      {" \"x\"", " \"x\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoted_removed(in), out) << in;
  // There is no result to compare here; the call passes by returning at all with a null pointer.
  remove_double_quotation(nullptr);
}

TEST(TextHelpers, RemoveVendorNameAndPostfix) {
  // A name this long shows that removing the prefix does not shorten the rest to some fixed field
  // size.
  const std::string long_name(200, 'Q');
  // Letter case is ignored, and blank and underscore both work as separator. The separator belongs
  // to what is removed: "Pelora series" loses "Pelora " and keeps "series", which no longer has a
  // separator in front, while with two blanks " series" is left over and goes as well. A text that
  // is only the vendor name or only the postfix stays whole.
  const std::pair<std::string, std::string> cases[] = {
      {"Pelora ABC-1000 series", "ABC-1000"},
      {"pelora_XY12_Series", "XY12"},
      {"ABC-7", "ABC-7"},
      {"PELORA ABC SERIES", "ABC"},
      {"Pelora Pelora_NX-4000", "NX-4000"},
      {"Pelora_Pelora NX", "Pelora NX"},  // "Pelora " is only looked for first
      {"Pelora " + long_name, long_name},
      {"Pelora series", "series"},
      {"Pelora  series", ""},
      {"series", "series"},
      {"X series_series", "X"},
      {"X_series series", "X"},
      {"Pelora", "Pelora"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vendor_removed(in), out) << in;
  remove_vendor_name_and_postfix(nullptr);
}

// An address in a zero-filled field of 32 bytes, the same size as the USB location buffers below.
// At most 31 characters are copied, so the last byte stays zero. As a temporary in a call it lives
// until the call has returned.
struct Address {
  char text[32] = {};
  explicit Address(const char* a) { std::strncpy(text, a, sizeof text - 1); }
};

TEST(AvailableScannerList, AddsUpToTheLimitAndRefusesDuplicateAddresses) {
  // The list is one global object shared by the tests, so each test must empty it before it counts
  // on positions or return values.
  available_scanner_list = {};
  const UsbLocation usb = {0xf0a5, 0x1234, 1, 3};
  // The location is passed as raw bytes; the USB structure is copied to the front of the field and
  // the rest stays zero.
  unsigned char where[32] = {};
  std::memcpy(where, &usb, sizeof usb);
  // The result is the number of entries after adding, 0 when the limit is reached, and -1 for a
  // network address that is already listed.
  EXPECT_EQ(add_available_scanner_to_list("ABC100", "ABC100", "Pelora", 0, where, 16), 1);
  EXPECT_EQ(add_available_scanner_to_list("ABC100", "ABC100", "Pelora", 0, where, 16), 2);  // USB never compared
  EXPECT_EQ(add_available_scanner_to_list("n1", "ABC100", "Pelora", 1, Address("192.0.2.7").text, 16), 3);
  EXPECT_EQ(add_available_scanner_to_list("n2", "ABC100", "Pelora", 1, Address("192.0.2.7").text, 16), -1);
  EXPECT_EQ(add_available_scanner_to_list("n3", "ABC100", "Pelora", 1, Address("192.0.2.70").text, 16), 4);
  EXPECT_EQ(add_available_scanner_to_list("n4", "ABC100", "Pelora", 1, Address("node7").text, 4), 0);  // limit
  // The list holds four entries and the limit is four, yet the answer is -1 and not 0: a duplicate
  // is reported ahead of a full list.
  EXPECT_EQ(add_available_scanner_to_list("n4", "ABC100", "Pelora", 1, Address("192.0.2.7").text, 4), -1);
  // Four entries are present, so the additions return 5 to 16 and fill the list exactly.
  for (int i = 4; i < 16; ++i)
    EXPECT_EQ(add_available_scanner_to_list("u", "m", "v", 0, where, 16), i + 1);
  EXPECT_EQ(add_available_scanner_to_list("u", "m", "v", 0, where, 16), 0);
  EXPECT_EQ(add_available_scanner_to_list("u", "m", "v", 0, where, 99), 0);  // never more than 16
  EXPECT_EQ(add_available_scanner_to_list("n5", "m", "v", 1, Address("192.0.2.70").text, 16), -1);  // duplicate first
  EXPECT_EQ(get_available_scanner_num(), 16);

  // Entries keep the order in which they were added: the USB one is at 0, and the first network
  // one is at 2 behind the two USB entries. The location is copied back out with memcpy, the way
  // it went in.
  const AvailableScanner* r = select_available_scanner(0);
  UsbLocation back;
  std::memcpy(&back, r->location, sizeof back);
  EXPECT_EQ(back.vendor_id, 0xf0a5);
  EXPECT_EQ(back.product_id, 0x1234);
  EXPECT_EQ(back.bus, 1);
  EXPECT_EQ(back.port, 3);
  EXPECT_EQ(r->connection, 0);
  EXPECT_STREQ(select_available_scanner(2)->name, "n1");
  EXPECT_STREQ(reinterpret_cast<const char*>(select_available_scanner(2)->location), "192.0.2.7");
  EXPECT_EQ(select_available_scanner(2)->connection, 1);
}

TEST(AvailableScannerList, TextsAreCutToTheirFields) {
  available_scanner_list = {};
  const std::string seventy(70, 'n');
  const std::string forty(40, 'a');
  ASSERT_EQ(add_available_scanner_to_list(seventy.c_str(), seventy.c_str(), seventy.c_str(), 1, forty.c_str(), 16), 1);
  const AvailableScanner* r = select_available_scanner(0);
  // The three text fields keep 63 characters and the location keeps 31; the rest is dropped
  // without an error.
  EXPECT_EQ(std::string(r->name), seventy.substr(0, 63));
  EXPECT_EQ(std::string(r->model), seventy.substr(0, 63));
  EXPECT_EQ(std::string(r->vendor), seventy.substr(0, 63));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->location)), forty.substr(0, 31));
  // These 33 characters differ from the stored address only after the 31st, so the duplicate is
  // found only when the new address is compared in its cut form.
  EXPECT_EQ(add_available_scanner_to_list("x", "y", "z", 1, (forty.substr(0, 31) + "zz").c_str(), 16), -1);
}

TEST(AvailableScannerList, SaneNames) {
  available_scanner_list = {};
  unsigned char where[32] = {};
  ASSERT_EQ(add_available_scanner_to_list("a", "a", "a", 0, where, 16), 1);
  ASSERT_EQ(add_available_scanner_to_list("b", "b", "b", 0, where, 16), 2);
  // A name of 63 characters is the longest accepted. One more is refused with -1 instead of being
  // cut, and the entry's name stays empty.
  EXPECT_EQ(set_registored_scanner_name(0, std::string(63, 's').c_str()), 0);
  EXPECT_EQ(get_registored_scanner_name(0), std::string(63, 's'));
  EXPECT_EQ(set_registored_scanner_name(1, std::string(64, 's').c_str()), -1);
  EXPECT_STREQ(get_registored_scanner_name(1), "");
  EXPECT_EQ(set_registored_scanner_name(1, std::string(500, 's').c_str()), -1);
  // The valid positions run from 0 to 15, so 16 and -1 are the nearest ones outside on either
  // side.
  EXPECT_EQ(set_registored_scanner_name(16, "x"), -1);
  EXPECT_EQ(set_registored_scanner_name(-1, "x"), -1);
}

// The parts of a list entry that the file tests compare, held as strings so that a whole expected
// list can be written down and checked with one comparison.
struct Record {
  std::string name, model, address;
  bool operator==(const Record&) const = default;
};

// GoogleTest finds this overload by argument lookup and uses it to show a readable entry when a
// comparison fails.
void PrintTo(const Record& r, std::ostream* os) { *os << r.name << "|" << r.model << "|" << r.address; }

// The network device file below PELORA_ROOT.
class NetworkDeviceFile : public ::testing::Test {
 protected:
  sd_list* list = nullptr;
  // The global list is emptied and the directory for the device file created before each test.
  // add_element returns the list to go on with, so its result must replace the old pointer.
  void SetUp() override {
    available_scanner_list = {};
    fs::create_directories(fs::path(PATH_BACKEND_NETDEV).parent_path());
    list = init_support_devices_list();
    for (const char* l : {"0x1234,1,1,\"ABC 100\",0,0", "0x1240,1,1,\"ABC-1000\",0,0"}) list = add_element(list, l);
  }
  void TearDown() override {
    delete_support_devices_list(list);
    fs::remove(PATH_BACKEND_NETDEV);
  }
  // Adds the "*" model, through which names that are not in the catalogue can be accepted.
  void with_wildcard() { list = add_element(list, "0x0,1,1,\"*\",0,0"); }
  // The stream is a temporary, so it is closed at the end of the statement and the content is
  // written before the reader opens the file. Binary mode keeps the line ends as given.
  static void write(const std::string& content) { std::ofstream(PATH_BACKEND_NETDEV, std::ios::binary) << content; }

  // Reads the global list back in order. Vendor and connection are checked here for every entry,
  // since the tests expect the same values throughout.
  static std::vector<Record> records() {
    std::vector<Record> v;
    for (int i = 0; i < get_available_scanner_num(); ++i) {
      const AvailableScanner* r = select_available_scanner(i);
      EXPECT_STREQ(r->vendor, "Pelora");
      EXPECT_EQ(r->connection, 1);
      v.push_back({r->name, r->model, reinterpret_cast<const char*>(r->location)});
    }
    return v;
  }
};


TEST_F(NetworkDeviceFile, Entries) {
  struct Case {
    std::string file;
    int result;
    std::vector<Record> listed;
  };
  const std::string forty = "n" + std::string(39, '4');
  // Each case gives the file, the expected return value and the expected list. Blanks around the
  // commas, the third value and a missing last newline make no difference. In the case with scan1
  // to scan3, scan2 repeats the address of scan1, so the result is 2 and the earlier name wins.
  const Case cases[] = {
      {"", 0, {}},
      {"log=/tmp/zk_sane.log , 1 , w\n", 0, {}},
      {"DEVICE=scan1 , \"ABC 100\" , 0xf0a5:0x1234 , IP-ADDRESS=192.0.2.7 \n", 1, {{"scan1", "ABC 100", "192.0.2.7"}}},
      {"DEVICE=scan1,\"ABC 100\",0x4:0x5,IP-ADDRESS=192.0.2.7\n", 1, {{"scan1", "ABC 100", "192.0.2.7"}}},
      {"DEVICE=scan1,\"ABC 100\",0x4:0x5,IP-ADDRESS=192.0.2.7", 1, {{"scan1", "ABC 100", "192.0.2.7"}}},
      {"DEVICE=\"ABC100\" , \"ABC100\" , Unknown , NODENAME=node7 \n", 1, {{"ABC100", "ABC100", "node7"}}},
      {"DEVICE=a  ,  \"ABC-1000\"  ,  x  ,  NODENAME=\"quoted\" \n", 1, {{"a", "ABC-1000", "quoted"}}},
      {"DEVICE=scan1 , \"XYZ\" , Unknown , IP-ADDRESS=192.0.2.7 \n", 0, {}},  // unknown model
      {"DEVICE=scan1 , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.7 \n"
       "DEVICE=scan2 , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.7 \n"
       "DEVICE=scan3 , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.8 \n",
       2, {{"scan1", "ABC 100", "192.0.2.7"}, {"scan3", "ABC 100", "192.0.2.8"}}},
      {"  DEVICE=scan1 , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.7 \n"
       "#DEVICE=scan1 , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.7 \n"
       "[DEVICE=scan1 , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.7 \n"
       "\n"
       "DEVICE scan1 \"ABC 100\"\n"
       "DEVICE=scan1 , \"ABC 100\" , Unknown , ADDRESS=192.0.2.7 \n"
       "DEVICE= , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.7 \n"
       "DEVICE=s , ABC 100 , Unknown , IP-ADDRESS=192.0.2.7 \n",
       0, {}},
      // an address is never cut (that would name another host): one over 31 characters is skipped
      {"DEVICE=long , \"ABC 100\" , Unknown , IP-ADDRESS=" + forty + " \n", 0, {}},
      {"DEVICE=long , \"ABC 100\" , Unknown , IP-ADDRESS=" + forty.substr(0, 31) + " \n", 1,
       {{"long", "ABC 100", forty.substr(0, 31)}}},
      // The match stops early: the values it did not reach stay empty, and
      // an entry left without an address is not listed.
      {"DEVICE=early , \"ABC 100\" , , IP-ADDRESS=192.0.2.7 \n", 0, {}},
      {"DEVICE=s , \"ABC 100\"x , Unknown , IP-ADDRESS=192.0.2.9 \n", 0, {}},
      {"DEVICE=s , \"ABC 1;0\" , Unknown , IP-ADDRESS=192.0.2.9 \n", 0, {}},  // model read as far as "ABC 1;0"
      {"DEVICE=s , \"ABC 100&\" , Unknown , IP-ADDRESS=192.0.2.9 \n", 0, {}},
      {"DEVICE=b , \"ABC 100\" , Unknown , NODENAME= \n"
       "DEVICE=q , \"ABC 100\" , Unknown , IP-ADDRESS=\"\" \n"
       "DEVICE=ok , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.9 \n",
       1, {{"ok", "ABC 100", "192.0.2.9"}}},
  };
  for (const Case& c : cases) {
    // Without this the entries of one case would still be there for the next and change both its
    // count and its duplicates.
    available_scanner_list = {};
    write(c.file);
    EXPECT_EQ(enum_my_net_scanner_from_ini(list, 1), c.result) << c.file;
    EXPECT_EQ(records(), c.listed) << c.file;
  }
}

TEST_F(NetworkDeviceFile, OtherModelsThroughTheWildcard) {
  with_wildcard();
  write("DEVICE=x , \"XYZ\" , Unknown , IP-ADDRESS=192.0.2.7 \n"
        "DEVICE=y , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.8 \n");
  // With 0 as second argument the unknown XYZ is left out even though the wildcard is in the
  // catalogue.
  EXPECT_EQ(enum_my_net_scanner_from_ini(list, 0), 1);
  EXPECT_EQ(records(), (std::vector<Record>{{"y", "ABC 100", "192.0.2.8"}}));
  // The values 2 and -1 act like 0 here, so the argument must not be treated as a plain true or
  // false.
  for (int other : {2, -1}) {
    available_scanner_list = {};
    EXPECT_EQ(enum_my_net_scanner_from_ini(list, other), 1);
  }
  available_scanner_list = {};
  EXPECT_EQ(enum_my_net_scanner_from_ini(list, 1), 2);
  // A model accepted through the wildcard is listed with "*" in front, while a model with its own
  // catalogue line keeps its plain name.
  EXPECT_EQ(records(), (std::vector<Record>{{"x", "*XYZ", "192.0.2.7"}, {"y", "ABC 100", "192.0.2.8"}}));
}

// A file that cannot be found gives -1, unlike an empty file, which gives 0.
TEST_F(NetworkDeviceFile, MissingFile) {
  fs::remove(PATH_BACKEND_NETDEV);
  EXPECT_EQ(enum_my_net_scanner_from_ini(list, 1), -1);
  EXPECT_EQ(get_available_scanner_num(), 0);
}

// Of the 20 good entries, s0 to s15 fill the list. The long lines behind them must neither add an
// entry nor disturb the 16 already there.
TEST_F(NetworkDeviceFile, FullListAndOverlongLines) {
  std::string file;
  for (int i = 0; i < 20; ++i)
    file += "DEVICE=s" + std::to_string(i) + " , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2." + std::to_string(i) + " \n";
  // A line far longer than the reader takes, with long values everywhere.
  file += "DEVICE=" + std::string(600, 'N') + " , \"" + std::string(600, 'M') + "\" , " + std::string(600, 'I') +
          " , IP-ADDRESS=" + std::string(600, 'A') + " \n";
  file += std::string(5000, ',') + "\n";
  write(file);
  EXPECT_EQ(enum_my_net_scanner_from_ini(list, 1), 16);
  EXPECT_EQ(get_available_scanner_num(), 16);
  EXPECT_STREQ(select_available_scanner(15)->name, "s15");
}

TEST_F(NetworkDeviceFile, LongValuesAreCut) {
  with_wildcard();
  const std::string name(100, 'N');
  const std::string model(100, 'M');
  // The address is exactly 31 characters, the longest that is accepted, so only the name and the
  // model are cut.
  write("DEVICE=" + name + " , \"" + model + "\" , Unknown , NODENAME=" + std::string(31, 'a') + " \n");
  EXPECT_EQ(enum_my_net_scanner_from_ini(list, 1), 1);
  const AvailableScanner* r = select_available_scanner(0);
  EXPECT_EQ(std::string(r->name), name.substr(0, 63));
  // The "*" takes one of the 63 places, which leaves 62 characters of the model.
  EXPECT_EQ(std::string(r->model), "*" + model.substr(0, 62));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->location)), std::string(31, 'a'));
}

// Every registered scanner left out has a log line that says why; the
// numbers count from the oldest entry (the last line), also past a full list.
TEST_F(NetworkDeviceFile, LeftOutEntriesAreLoggedAndNumbersCountFromTheOldest) {
  std::string file =
      "DEVICE=nomodel , \"XYZ\" , Unknown , IP-ADDRESS=192.0.2.1 \n"
      "DEVICE=second , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.2 \n"
      "DEVICE=noaddr , \"ABC 100\" , Unknown , IP-ADDRESS= \n"
      "DEVICE=long , \"ABC 100\" , Unknown , NODENAME=" + std::string(32, 'h') + " \n"
      "DEVICE=bad , \"ABC&1\" , Unknown , IP-ADDRESS=192.0.2.3 \n";
  // "second" takes position 0, so s0 to s14 fill the other 15 places and s15 is the first to find
  // the list full.
  for (int i = 0; i < 16; ++i)
    file += "DEVICE=s" + std::to_string(i) + " , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.3." + std::to_string(i) + " \n";
  file += "DEVICE=first , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.2 \n";
  write(file);
  // Logging is switched on only around the call, and the lines are captured from standard error.
  // The flag is global and has to go back to 0 for the tests that follow.
  nLogFile = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(enum_my_net_scanner_from_ini(list, 0), 16);
  const std::string log = testing::internal::GetCapturedStderr();
  nLogFile = 0;
  // Each line is searched for on its own, so other log output and the order of the lines do not
  // matter. "first" repeats the address of "second", but the reason expected for it is the full
  // list.
  for (const char* line : {
           "netdevice entry nomodel (model \"XYZ\") skipped: model not in the model catalogue\n",
           "netdevice entry noaddr has no address: skipped\n",
           "netdevice entry long skipped: address hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh longer than 31 characters\n",
           "netdevice entry bad skipped: model not in double quotes or not of the model characters\n",
           "netdevice entry s15 at 192.0.3.15 skipped: list of 16 scanners full\n",
           "netdevice entry first at 192.0.2.2 skipped: list of 16 scanners full\n",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  // 19 usable entries: "first" is 0, s15 is 1, ..., "second" 17, "nomodel" 18
  EXPECT_STREQ(select_available_scanner(0)->name, "second");
  // The entries without a usable address or model text take no number. An unknown model, a
  // duplicate address and a full list do not prevent one: nomodel, second, s0 to s15 and first
  // make 19.
  EXPECT_EQ(select_available_scanner(0)->net_number, 17);
  EXPECT_STREQ(select_available_scanner(15)->name, "s14");
  EXPECT_EQ(select_available_scanner(15)->net_number, 2);
  EXPECT_EQ(available_scanner_list.next_net_number, 19);

  // a second name at an address already listed
  available_scanner_list = {};
  write("DEVICE=a , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.2 \n"
        "DEVICE=b , \"ABC 100\" , Unknown , IP-ADDRESS=192.0.2.2 \n");
  nLogFile = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(enum_my_net_scanner_from_ini(list, 0), 1);
  const std::string dup = testing::internal::GetCapturedStderr();
  nLogFile = 0;
  EXPECT_NE(dup.find("netdevice entry b at 192.0.2.2 skipped: address already listed under another name\n"),
            std::string::npos) << dup;
  // The skipped "b" is the last line and still takes number 0, so "a" has 1.
  EXPECT_EQ(select_available_scanner(0)->net_number, 1);
}

}  // namespace
