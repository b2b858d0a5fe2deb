// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The configuration tool's parsers: lines of the network device file, model
// lines, command-line values, the command selector, saved-configuration
// paths and the ping lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "diagnosis.h"
#include "models.h"
#include "netdevfile.h"
#include "netdevice.h"
#include "orvanescan3config.h"
#include "paths.h"

namespace {

using K = NetLineKind;

// One line and what the reader should make of it. For a line whose match stops early, the value
// fields hold what had been filled in up to that point, so an Unreadable row can still expect a
// name, a model and ids. The `node` flag tells the NODENAME= form from the IP-ADDRESS= form.
struct NetCase {
  std::string line;
  NetLineKind kind;
  std::string name, model, ids, address;
  bool node;
};

// The one reading of a line that the tool and the backend share.
TEST(NetdevLine, Kinds_and_values) {
  // The address limit lies between two rows: 31 characters still make an Entry, 32 make a
  // LongAddress, and the 32 are nevertheless expected back in full.
  const NetCase cases[] = {
      {"DEVICE=office , \"ABC100\" , Unknown , IP-ADDRESS=192.0.2.10 ", K::Entry, "office", "ABC100", "Unknown",
       "192.0.2.10", false},
      // bare commas are widened; only the first three count; a quoted model is one value, blanks included
      {"DEVICE=scan1,\"ABC 100\",0x4:0x5,IP-ADDRESS=192.0.2.7", K::Entry, "scan1", "ABC 100", "0x4:0x5",
       "192.0.2.7", false},
      {"DEVICE=s , \" A  B \" , U , NODENAME=n ", K::Entry, "s", " A  B ", "U", "n", true},
      {"DEVICE=s,\"M\",0x4:0x5,NODENAME=a,b", K::Entry, "s", "M", "0x4:0x5", "a,b", true},
      {"DEVICE=\"ABC100\" , \"ABC100\" , Unknown , NODENAME=node7 ", K::Entry, "ABC100", "ABC100", "Unknown",
       "node7", true},
      {"DEVICE=v6 , \"M\" , U , NODENAME=2001:db8::7 ", K::Entry, "v6", "M", "U", "2001:db8::7", true},
      // the empty model, one outside the model characters, or one without its closing quote ends the match
      {"DEVICE=s , \"\" , U , NODENAME=n ", K::Unreadable, "s", "", "", "", true},
      {"DEVICE=s , \"B\xc3\xbcro\" , U , NODENAME=n ", K::Unreadable, "s", "B", "", "", true},
      {"DEVICE=s , \"A=B\" , U , NODENAME=n ", K::Unreadable, "s", "A", "", "", true},
      {"DEVICE=s , \"A B , U , NODENAME=n ", K::Unreadable, "s", "A B  ,  U  ,  NODENAME", "", "", true},
      {"DEVICE=s , \"A B\"x , U , NODENAME=n ", K::Unreadable, "s", "A B", "", "", true},
      {"DEVICE=s , ABC , U , NODENAME=n ", K::Unreadable, "s", "", "", "", true},
      // IP-ADDRESS= anywhere selects that form, even after NODENAME=
      {"DEVICE=a , \"M\" , I , NODENAME=n IP-ADDRESS=x", K::Unreadable, "a", "M", "I", "", false},
      {"DEVICE=a , \"M\" , I , NODENAME=n IP-ADDRESS= ", K::NoAddress, "a", "M", "I", "", false},
      {"DEVICE=a , \"M\" , I , IP-ADDRESS=" + std::string(31, '1'), K::Entry, "a", "M", "I", std::string(31, '1'),
       false},
      {"DEVICE=a , \"M\" , I , IP-ADDRESS=" + std::string(32, '1'), K::LongAddress, "a", "M", "I",
       std::string(32, '1'), false},
      {"DEVICE=a , \"M\" , I , IP-ADDRESS=", K::NoAddress, "a", "M", "I", "", false},
      {"DEVICE=a\tb , \"M\" , I , IP-ADDRESS=1", K::Unreadable, "a", "", "", "", false},
      {"DEVICE=a , \"M\" , I , IP-ADDRESS=\"\"", K::NoAddress, "a", "M", "I", "", false},
      {"DEVICE=log= , \"M\" , I , IP-ADDRESS=1 ", K::Entry, "log=", "M", "I", "1", false},
      // the name is the first run of non-blanks after "DEVICE=", whatever it is
      {"DEVICE= , \"M\" , I , IP-ADDRESS=1 ", K::Unreadable, ",", "", "", "", false},
      {std::string("DEVICE=a\0 , \"M\" , I , IP-ADDRESS=1 ", 35), K::Other, "", "", "", "", false},
      {"  DEVICE=a , \"M\" , I , IP-ADDRESS=1 ", K::Other, "", "", "", "", false},
      {"DEVICE=a , \"M\" , I", K::Other, "", "", "", "", false},
      {"FOO=1", K::Other, "", "", "", "", false},
      {"log=/tmp/zk_sane.log , 1 , w", K::Log, "", "", "", "", false},
      {"", K::Other, "", "", "", "", false},
      {"# DEVICE=a , \"M\" , I , IP-ADDRESS=1", K::Other, "", "", "", "", false},
      {"[DEVICE=a]", K::Other, "", "", "", "", false},
  };
  for (const NetCase& c : cases) {
    SCOPED_TRACE(c.line);
    NetDeviceEntry e;
    // Leftover text from an earlier read must not pass for a result: a reader that accepted a line
    // without writing the name would leave "stale" here and fail the comparison.
    std::strcpy(e.name, "stale");
    const NetLineKind kind = read_netdev_line(c.line, e);
    EXPECT_EQ(kind, c.kind);
    // For these two kinds the test makes no demand on the entry, so callers should look at the
    // kind before they use any field.
    if (kind == K::Other || kind == K::Log) continue;
    EXPECT_EQ(std::string(e.name), c.name);
    EXPECT_EQ(std::string(e.model), c.model);
    EXPECT_EQ(std::string(e.ids), c.ids);
    EXPECT_EQ(std::string(e.address), c.address);
    EXPECT_EQ(e.node, c.node);
  }
}

// The tool's record is the reader's entry, with the model in its quotes.
TEST(ToolNetdevLine, Records_of_entries_only) {
  NetRecord rec;
  ASSERT_TRUE(parse_netdev_line("DEVICE=lab,\"ABC 100\",Unknown,IP-ADDRESS=127.0.0.15", rec));
  EXPECT_EQ(rec.value[NET_NAME], "lab");
  EXPECT_EQ(rec.value[NET_MODEL], "\"ABC 100\"");
  EXPECT_EQ(rec.value[NET_IP], "127.0.0.15");
  EXPECT_EQ(rec.value[NET_NODE], "");
  // The middle line has the form of a device entry, but the & in its model ends the match. The
  // parser must refuse it as it refuses a foreign or a log line.
  for (const char* line : {"FOO=1", "DEVICE=lab , \"ABC&1\" , U , IP-ADDRESS=127.0.0.1 ", "log=x"})
    EXPECT_FALSE(parse_netdev_line(line, rec)) << line;
}

// Parses one line into an empty list and hands back its record. The list is global, so it is
// released before and after; the record is copied out first because releasing the list destroys
// the element that front() refers to.
ModelRecord parsed(const std::string& line) {
  free_inifile_tree();
  EXPECT_EQ(parse_and_add_model_info(line), 0);
  EXPECT_EQ(root_adv_model.size(), 1u);
  ModelRecord rec = root_adv_model.front();
  free_inifile_tree();
  return rec;
}

TEST(ToolModelLine, Fields_defaults_and_bounds) {
  // The vendor and product stand on either side of the colon. The type 305 is stored as 5, the
  // model loses its blank but keeps its quotes, and the line feed does not end up in the last
  // text.
  ModelRecord r = parsed("0x0ABC:0x0123,305,1,\"ABC 100\",4,8,A,B,C\n");
  EXPECT_EQ(r.model, "\"ABC100\"");
  EXPECT_EQ(r.vendor, 0xABCu);
  EXPECT_EQ(r.product, 0x123u);
  EXPECT_EQ(r.type, 5);
  EXPECT_EQ(r.type2, 1);
  EXPECT_EQ(r.re, 4);
  EXPECT_EQ(r.we, 8);
  EXPECT_EQ(r.cm1 + r.cm2 + r.cm3, "ABC");

  // A single identifier is the product, and the vendor then takes the built-in default. Numbers
  // that are missing from the end of the line become 65535, unlike those that are present but
  // unreadable, which are checked further down.
  r = parsed("0x0123,5");
  EXPECT_EQ(r.vendor, static_cast<uint32_t>(PELORA_USB_VENDOR_ID));
  EXPECT_EQ(r.product, 0x123u);
  EXPECT_EQ(r.type, 5);
  EXPECT_EQ(r.type2, 65535);
  EXPECT_EQ(r.re, 65535);
  EXPECT_EQ(r.we, 65535);
  EXPECT_EQ(r.model, "");

  // Without the 0x prefix, or without digits after it, the product falls back to 0xFFFF. A value
  // that is too wide is not refused: 0x1FFFFFFFFF keeps its low 32 bits, all of them set.
  EXPECT_EQ(parsed("123,1").product, 0xFFFFu);
  EXPECT_EQ(parsed("0x,1").product, 0xFFFFu);
  EXPECT_EQ(parsed("0x1FFFFFFFFF,1").product, 0xFFFFFFFFu);
  // The vendor was read before the product failed, so it stays 5 and the product alone falls back.
  r = parsed("0x5:0x,1");
  EXPECT_EQ(r.vendor, 5u);
  EXPECT_EQ(r.product, 0xFFFFu);
  // present but unreadable numbers keep their value before parsing
  r = parsed("0x1,,x,\"M\",,z");
  EXPECT_EQ(r.type, 0);
  EXPECT_EQ(r.type2, 0);
  EXPECT_EQ(r.re, -1);
  EXPECT_EQ(r.we, -1);
  EXPECT_EQ(parsed("0x1,-7").type, -7);
  // The number does not fit the field. The test asks for the same result from two parses, not for
  // a particular value.
  EXPECT_EQ(parsed("0x1,99999999999999999999").type, parsed("0x1,99999999999999999999").type);
  // texts are bounded to their fields
  r = parsed("0x1,1,1," + std::string(200, 'm') + ",1,1," + std::string(100, 'a') + "," + std::string(100, 'b') +
             "," + std::string(100, 'c') + ",rest");
  // Each text has its own limit, and the third of the closing texts may be four characters longer
  // than its neighbours. An overlong text is cut without shifting the fields after it.
  EXPECT_EQ(r.model.size(), 127u);
  EXPECT_EQ(r.cm1.size(), 63u);
  EXPECT_EQ(r.cm2.size(), 63u);
  EXPECT_EQ(r.cm3.size(), 67u);
  // The field is 63 characters long. Its first 55 are "0x" and 53 zeros, which read as 0.
  EXPECT_EQ(parsed("0x" + std::string(60, '0') + "7,1").product, 0u);  // the 7 lies past the 55 characters
}

// Field 1 is read as the C library's "%x" reads it: a sign, a second "0x",
// and values wider than 32 bits (kept to their low 32 bits).
TEST(ToolModelLine, Identifiers_read_as_by_sscanf) {
  struct IdCase {
    std::string field;
    uint32_t vendor, product;
  };
  const uint32_t maker = PELORA_USB_VENDOR_ID;
  // A minus sign wraps within 32 bits, so 0x-0x10 is -16, or 0xFFFFFFF0, and 0x123456789 loses its
  // leading 1. In "0x+:0x5" the vendor half has no digits, which ends the reading: the 0x5 is not
  // taken and both values are the defaults.
  const IdCase cases[] = {
      {"0x-1", maker, 0xFFFFFFFFu},
      {"0x+12", maker, 0x12u},
      {"0x0x12", maker, 0x12u},
      {"0x123456789", maker, 0x23456789u},
      {"0x-1:0x+2", 0xFFFFFFFFu, 2u},
      {"0x1:0x-0x10", 1u, 0xFFFFFFF0u},
      {"0x+:0x5", maker, 0xFFFFu},
      {"0xFFFFFFFFFFFFFFFFFF", maker, 0xFFFFFFFFu},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.field);
    ModelRecord r = parsed(c.field + ",1");
    EXPECT_EQ(r.vendor, c.vendor);
    EXPECT_EQ(r.product, c.product);
  }
}

TEST(ToolModelList, Loaded_once_until_released) {
  free_inifile_tree();
  ASSERT_EQ(parse_and_add_model_info("0x1,1,1,\"A\""), 0);
  // With a record already in the list the scan returns -1 and adds nothing; the list has to be
  // released before it can be loaded again.
  EXPECT_EQ(scan_model_directory(), -1);
  EXPECT_EQ(root_adv_model.size(), 1u);
  uint32_t vendor = 7, product = 7;
  // Names are compared as stored, quotes included, so the bare A is not found.
  EXPECT_EQ(check_model_name_available("\"A\""), 1);
  EXPECT_EQ(check_model_name_available("A"), 0);
  EXPECT_EQ(get_ids_with_modelname("B", &vendor, &product), 0);
  // A failed lookup leaves both outputs as they were: 7 + 7 = 14.
  EXPECT_EQ(vendor + product, 14u);
  free_inifile_tree();
  EXPECT_TRUE(root_adv_model.empty());
}

TEST(ToolNetdevList, Lookups) {
  free_netini();
  NetRecord a, b;
  a.value[NET_NAME] = "a";
  a.value[NET_IP] = "1.2.3.4";
  b.value[NET_NAME] = "b";
  b.value[NET_NODE] = "ZKN_b";
  root_netini = {a, b};
  char out[64] = "x";
  EXPECT_STREQ(get_net_ini_value(1, NET_NODE, out, sizeof out), "ZKN_b");
  // An empty field counts as no value: the result is null, and the buffer is emptied so that the
  // text of the previous call cannot be taken for it.
  EXPECT_EQ(get_net_ini_value(1, NET_IP, out, sizeof out), nullptr);
  EXPECT_STREQ(out, "");
  for (int index : {-1, 2}) EXPECT_EQ(get_net_ini_value(index, NET_NAME, out, sizeof out), nullptr);
  for (int field : {-1, 5}) EXPECT_EQ(get_net_ini_value(0, field, out, sizeof out), nullptr);
  char small[3];
  // Three bytes hold two characters and the terminator. A cut value is still returned as found, so
  // the caller gets no sign of the cut.
  EXPECT_STREQ(get_net_ini_value(0, NET_IP, small, sizeof small), "1.");
  EXPECT_STREQ(get_net_ini_value_by_name("b", NET_NODE, out, sizeof out), "ZKN_b");
  std::strcpy(out, "x");
  // Names are matched with their case. A name that is not found empties the buffer, whereas the
  // empty name below is turned away with the buffer untouched.
  EXPECT_EQ(get_net_ini_value_by_name("B", NET_NAME, out, sizeof out), nullptr);
  EXPECT_STREQ(out, "");
  // every record is looked at, whatever the first holds; the empty name is none
  root_netini.insert(root_netini.begin(), NetRecord());
  EXPECT_STREQ(get_net_ini_value_by_name("b", NET_NAME, out, sizeof out), "b");
  std::strcpy(out, "x");
  EXPECT_EQ(get_net_ini_value_by_name("", NET_NAME, out, sizeof out), nullptr);
  EXPECT_STREQ(out, "x");
  free_netini();
}

TEST(ToolCommandLine, Selector) {
  EXPECT_EQ(command_selector(nullptr), 0u);
  EXPECT_EQ(command_selector(""), 0u);
  // The characters are packed with the first one highest: '-' is 0x2d and 'a' is 0x61. A lone "-"
  // leaves the low byte zero, giving 0x2d00.
  EXPECT_EQ(command_selector("-a"), 0x2d61u);
  EXPECT_NE(command_selector("-ax"), command_selector("-a"));
  // Text after these prefixes does not change the selector, so an option can carry its value in
  // the same argument.
  EXPECT_EQ(command_selector("-LIanything"), command_selector("-LI"));
  EXPECT_EQ(command_selector("-s:home"), command_selector("-s:"));
  EXPECT_EQ(command_selector("-"), 0x2d00u);
}

TEST(ToolCommandLine, Argument_values_are_bounded) {
  char a0[] = "tool", a1[] = "-a", a2[] = "name=abcdef\tg", a3[] = "name=second", a4[] = "nodename=n";
  char* args[] = {a0, a1, a2, a3, a4};
  char out[4] = "old";
  get_1_element_from_arg(args, 5, "model=", out, sizeof out);
  // An argument that is absent leaves the buffer alone, so a caller can put a default there
  // beforehand.
  EXPECT_STREQ(out, "old");
  get_1_element_from_arg(args, 5, "name=", out, sizeof out);
  // The first of the two name= arguments wins, cut to the three characters that fit before the
  // terminator.
  EXPECT_STREQ(out, "abc");
  char one[1] = {'x'};
  get_1_element_from_arg(args, 5, "name=", one, sizeof one);
  EXPECT_EQ(one[0], '\0');
  char big[64];
  get_1_element_from_arg(args, 5, "nodename=", big, sizeof big);
  EXPECT_STREQ(big, "n");
}

TEST(ToolSavedConfiguration, Paths) {
  char out[512];
  ASSERT_TRUE(make_filename("-s:home", out, sizeof out));
  EXPECT_EQ(std::string(out), std::string(PATH_TOOL_DIR) + "home.zksaneconfig5");
  // An empty name is accepted and gives a file name that consists of the suffix alone.
  ASSERT_TRUE(make_filename("-l:", out, sizeof out));
  EXPECT_EQ(std::string(out), std::string(PATH_TOOL_DIR) + ".zksaneconfig5");
  // Both names contain a slash and are refused, which keeps the path inside the tool's directory.
  EXPECT_FALSE(make_filename("-l:../x", out, sizeof out));
  EXPECT_FALSE(make_filename("-l:a/", out, sizeof out));
  EXPECT_FALSE(make_filename("-s", out, sizeof out));
  EXPECT_FALSE(make_filename(("-s:" + std::string(600, 'L')).c_str(), out, sizeof out));
  char small[8];
  EXPECT_FALSE(make_filename("-s:home", small, sizeof small));
  // On failure the buffer holds an empty string, not the beginning of a path.
  EXPECT_STREQ(small, "");
}

TEST(ToolPing, Lookup) {
  const char* build = std::getenv("PELORA_BUILD_DIR");
  std::string dir = std::string(build ? build : ".") + "/toolpingXXXXXX";
  // mkdtemp writes the final name over the six X characters, so it needs the string's own writable
  // storage.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string plain = dir + "/plain", exec = dir + "/exec";
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(exec.c_str(), 0755), 0);
  FILE* f = std::fopen((plain + "/ping").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);  // not executable
  f = std::fopen((exec + "/ping").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(chmod((exec + "/ping").c_str(), 0755), 0);

  // The expected fallback depends on the machine, so it is worked out here in the order of
  // preference: /usr/bin before /bin, and empty if neither has an executable ping.
  std::string fallback = access("/usr/bin/ping", X_OK) == 0 ? "/usr/bin/ping"
                         : access("/bin/ping", X_OK) == 0   ? "/bin/ping"
                                                            : "";
  // The ping in the first directory has no execute permission, so the search must pass over it and
  // go on to the next directory.
  EXPECT_EQ(find_ping((plain + ":" + exec).c_str()), exec + "/ping");
  EXPECT_EQ(find_ping((exec + ":" + plain).c_str()), exec + "/ping");
  EXPECT_EQ(find_ping((dir + ":" + plain).c_str()), fallback);
  EXPECT_EQ(find_ping(nullptr), fallback);
  // An empty search path is not the same as none: it stands for the current directory, which is
  // tried before the fallback.
  EXPECT_EQ(find_ping(""), access("./ping", X_OK) == 0 ? "./ping" : fallback);
  std::system(("rm -rf " + dir).c_str());
}

// Random lines never break the readers.
TEST(ToolParsers, Random_input) {
  // The fixed seed gives the same lines on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  const std::string alphabet = "DEVICE=IP-ADDRESSNODENAMElog,\" \t\r\n\f\v#[]0x:123456789abcdef\0\x80\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    size_t len = rng() % 300;
    for (size_t k = 0; k < len; ++k) line += alphabet[rng() % alphabet.size()];
    NetRecord rec;
    parse_netdev_line(line, rec);
    for (const std::string& v : rec.value) ASSERT_LE(v.size(), kNetValueMax);
    parse_and_add_model_info(line);
  }
  // Records from all the random lines have piled up in the global list; their text limits are
  // checked in one pass before it is released.
  for (const ModelRecord& r : root_adv_model) {
    ASSERT_LE(r.model.size(), 127u);
    ASSERT_LE(r.cm3.size(), 67u);
  }
  free_inifile_tree();
}

}  // namespace
