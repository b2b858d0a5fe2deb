// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The model catalogue: model lines, the support devices list and its growth,
// the model directory with plain and scrambled files, and the lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ini.h"
#include "modelenum.h"
#include "paths.h"
#include "scramble.h"

namespace fs = std::filesystem;

namespace {

// Tests the path from model files to support answers. parse_line reads one line, add_element
// appends it to a list held in one block with a marker behind it, and scan_model_directory does so
// for the files of the model directory. is_supported_scanner and get_name_by_pid then query the
// list, the former also through the index that build_model_index makes once the list is filled.
// Adding can move the block, so the returned or updated pointer replaces the old one, and the
// guard frees the one it holds last.
struct ListGuard {
  sd_list* list = init_support_devices_list();
  ~ListGuard() { delete_support_devices_list(list); }
};

// Each add_element may return another block, so the caller must go on with the returned pointer,
// not the one passed in.
sd_list* with_lines(sd_list* list, const std::vector<std::string>& lines) {
  for (const auto& l : lines) list = add_element(list, l.c_str());
  return list;
}

// The marker starts right after the size bytes, so size does not count it. memcpy reads it without
// relying on alignment.
int32_t mark_at_size(const sd_list* list) {
  int32_t word;
  std::memcpy(&word, reinterpret_cast<const char*>(list) + list->size, sizeof word);
  return word;
}

TEST(ModelLine, Parse) {
  struct Case {
    const char* line;
    int valid;
    const char* name;
    // Identifiers are read as hexadecimal with or without 0x, and stay -1 for a refused line.
    int32_t id;
  };
  const Case cases[] = {
      {"0x1234,1,1,\"ABC 100\",0,0", 1, "ABC 100", 0x1234},
      {"1234,1,1,\"ABC\",0,0", 1, "ABC", 0x1234},                      // no prefix
      {"0xffff,1,1,ABC,0,0", 1, "ABC", 0xffff},                        // unquoted name
      {"0x0,1,1,\"*\"", 1, "*", 0},                                     // wildcard, short line
      {"0xf0a5:0x1234,1,1,\"ABC\"", 1, "ABC", 0xf0a5},                  // leading number only
      {"0x10000,1,1,\"ABC\",0,0", 0, "", -1},                           // not 16 bits
      {"0x123456789,1,1,\"ABC\",0,0", 0, "", -1},
      {"-1,1,1,\"ABC\",0,0", 0, "", -1},
      {"xyz,1,1,\"ABC\",0,0", 0, "", -1},                               // no number
      {"0x12,1,1,\"\",0,0", 0, "", -1},                                 // empty name
      {"0x12,1,,\"ABC\",0,0", 0, "", -1},                               // an empty field ends the split
      {"0x12,1,1", 0, "", -1},
      {"", 0, "", -1},
      {"0x12,1,1,\"ABC", 1, "ABC", 0x12},                               // only an opening quote
      {"0x12,1,1, \"ABC\"", 1, " \"ABC\"", 0x12},                       // a blank hides the quote
      {"0x12,1,1,\"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\"", 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", 0x12},
      {"0x12,1,1,ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", 0x12},
  };
  for (const Case& c : cases) {
    // Both outputs are preset, so a refused line also shows that parse_line left them alone. 32
    // bytes hold 31 characters, which is where the long names in the table are cut.
    char name[32] = "";
    int32_t id = -1;
    EXPECT_EQ(parse_line(c.line, name, sizeof name, &id), c.valid) << c.line;
    EXPECT_STREQ(name, c.name) << c.line;
    EXPECT_EQ(id, c.id) << c.line;
  }
}

TEST(ModelLine, ParsedLineLogsTheIdentifierAsPercentXReadIt) {
  // The line and the identifier expected in the log. The number is logged even when the line is
  // then refused, as with 10000, which is over 16 bits.
  const std::pair<const char*, const char*> cases[] = {
      {"0x1234,1,1,\"A\"", "1234"},
      {"0x10000,1,1,\"A\"", "10000"},
      {"0x123456789,1,1,\"A\"", "23456789"},   // the low 32 bits
      {"-1,1,1,\"A\"", "ffffffff"},
      {"-0x10,1,1,\"A\"", "fffffff0"},
      {"0x1ffffffffffffffff,1,1,\"A\"", "ffffffff"},  // beyond any width: all ones
      {"xyz,1,1,\"A\"", "ffffffff"},          // no number
  };
  nLogFile = 1;
  for (const auto& [line, logged] : cases) {
    testing::internal::CaptureStderr();
    // Both outputs may be missing; the line is still parsed and logged.
    parse_line(line, nullptr, 0, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    // The word before and the blank after pin the whole number, so 10000 would not pass for 1000.
    EXPECT_NE(err.find(std::string("parsed ") + logged + " "), std::string::npos) << line << ": " << err;
  }
  // nLogFile is global, so it is put back for the tests that follow. The loop uses EXPECT, which
  // does not return early, so this line is reached.
  nLogFile = 0;
}

TEST(ModelLine, NamesAreWholeValidCharacters) {
  std::string umlauts;
  for (int i = 0; i < 20; ++i) umlauts += "\xc3\x84";  // 40 bytes
  const std::string line = "0x12,1,1,\"" + umlauts + "\"";
  char name[32] = "";
  int32_t id = -1;
  ASSERT_EQ(parse_line(line.c_str(), name, sizeof name, &id), 1);
  EXPECT_EQ(std::string(name), umlauts.substr(0, 30));  // 31 bytes would split a character
  // The escape byte becomes a question mark and the invalid byte 0xff becomes U+FFFD, three bytes
  // in UTF-8; the printable [2J stays.
  ASSERT_EQ(parse_line("0x13,1,1,\"A\x1b[2J\xff\"", name, sizeof name, &id), 1);
  EXPECT_STREQ(name, "A?[2J\xef\xbf\xbd");
}

TEST(ModelLine, OverlongFieldsAreBounded) {
  const std::string huge_name = "0x12,1,1,\"" + std::string(5000, 'N') + "\",0,0";
  char name[32] = "";
  int32_t id = -1;
  EXPECT_EQ(parse_line(huge_name.c_str(), name, sizeof name, &id), 1);
  EXPECT_EQ(std::string(name), std::string(31, 'N'));
  const std::string huge_id = std::string(3000, '0') + "12,1,1,\"A\"";
  EXPECT_EQ(parse_line(huge_id.c_str(), name, sizeof name, &id), 1);
  // The second field is already empty, which ends the split long before a name is reached.
  const std::string many_fields = "0x7" + std::string(2000, ',');
  EXPECT_EQ(parse_line(many_fields.c_str(), name, sizeof name, &id), 0);
}

TEST(SupportDevicesList, GrowsTwoAtATimeWithTheMarkerAtTheEnd) {
  sd_list* list = init_support_devices_list();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->capacity, 2);
  for (int i = 0; i < 41; ++i) {
    // The decimal digits of i are read as hexadecimal: i = 40 writes 0x40, which is 64. The lookup
    // after the loop therefore asks for 0x40 to get M40.
    list = add_element(list, ("0x" + std::to_string(i) + ",1,1,\"M" + std::to_string(i) + "\"").c_str());
    if (i % 5 == 0) list = add_element(list, "0x10000,1,1,\"bad\"");  // takes no entry
    ASSERT_EQ(list->count, i + 1);
    ASSERT_EQ(list->capacity % 2, 0);
    ASSERT_GE(list->capacity, list->count);
    // Growth by two leaves at most two free places.
    ASSERT_LE(list->capacity, list->count + 2);
    ASSERT_EQ(list->size, static_cast<int32_t>(sizeof(sd_list) + list->capacity * sizeof(SupportDevice)));
    ASSERT_EQ(mark_at_size(list), SD_LIST_MARK);
  }
  char name[64] = "";
  EXPECT_EQ(get_name_by_pid(list, 0x40, name, sizeof name), 1);
  EXPECT_STREQ(name, "M40");
  delete_support_devices_list(list);
  EXPECT_EQ(add_element(nullptr, "0x1,1,1,\"A\""), nullptr);
  delete_support_devices_list(nullptr);
}

// The body runs in a child process, so stopping there does not end the test program. Overwriting
// the four marker bytes makes the next add_element stop, and the pattern is the failed condition
// as printed on standard error, with its special characters escaped.
TEST(SupportDevicesListDeathTest, BrokenMarkerStops) {
  EXPECT_DEATH(
      {
        sd_list* list = init_support_devices_list();
        std::memset(reinterpret_cast<char*>(list) + list->size, 'x', 4);
        add_element(list, "0x1,1,1,\"A\"");
      },
      "\\*\\(int \\*\\)\\(\\(char \\*\\)sd_list \\+ sd_list->size\\) == MARK");
}

// The answers are 1 for a listed name whose identifier fits, 3 for a listed name with another
// identifier, 2 for an unlisted name when the list has a "*" entry, and 0 otherwise. Blanks do not
// count in the comparison, and a leading "pelora " is dropped from the name asked for, but not
// from the listed one: "Pelora X1" becomes X1, misses its entry and ends at the wildcard.
TEST(SupportCheck, Results) {
  ListGuard g;
  g.list = with_lines(g.list, {"0x1234,1,1,\"ABC 100\",0,0", "0x0042,1,1,\"Pelora X1\",0,0", "0x5,1,1,\"*\",0,0"});
  struct Case {
    const char* name;
    // -1 means that no identifier is known and skips that check; -2 is compared like a number and
    // gives 3.
    int64_t pid;
    int result;
  };
  const Case cases[] = {
      {"pelora ABC100", -1, 1}, {"pelora ABC100", 0x1234, 1}, {"pelora ABC100", 0x1235, 3},
      {"PELORA ABC 100", -1, 1}, {"ABC100", 0x1234, 1},       {"ABC 100", 0x10000, 3},
      {"ABC 100", -2, 3},        {"XYZ", -1, 2},              {"peloraABC100", -1, 2},
      {"Pelora X1", 0x42, 2},    {"X1", 0x42, 2},             {"", -1, 2},
      {nullptr, -1, 2},
  };
  // the same answers by walking the list and through the index
  for (bool indexed : {false, true}) {
    // The first pass must run before the index exists, as the list keeps it from then on.
    if (indexed) build_model_index(g.list);
    for (const Case& c : cases)
      EXPECT_EQ(is_supported_scanner(c.name, g.list, c.pid), c.result)
          << (c.name ? c.name : "null") << " " << c.pid << (indexed ? " indexed" : "");
  }

  // Without a "*" entry an unknown name gives 0 instead of 2.
  ListGuard plain;
  plain.list = with_lines(plain.list, {"0x1234,1,1,\"ABC 100\",0,0"});
  EXPECT_EQ(is_supported_scanner("XYZ", plain.list, -1), 0);
  EXPECT_EQ(is_supported_scanner("ABC 100", plain.list, -1), 1);
  EXPECT_EQ(is_supported_scanner("ABC 100", nullptr, -1), 0);
}

// With blanks ignored, all three lines carry the same name. The first one's 0x10 is the identifier
// that counts, so 0x20 and 0x30 give 3 although they are listed too.
TEST(SupportCheck, FirstListingOfANameDecides) {
  ListGuard g;
  g.list = with_lines(g.list, {"0x10,1,1,\"Twice\"", "0x20,1,1,\"Twi ce\"", "0x30,1,1,\"Twice\""});
  for (bool indexed : {false, true}) {
    if (indexed) build_model_index(g.list);
    EXPECT_EQ(is_supported_scanner("Twice", g.list, 0x10), 1) << indexed;
    EXPECT_EQ(is_supported_scanner("Twice", g.list, 0x20), 3) << indexed;
    EXPECT_EQ(is_supported_scanner("Twice", g.list, 0x30), 3) << indexed;
  }
  char name[64] = "";
  // This lookup goes by identifier, so it does reach the second line and returns its name as
  // written.
  EXPECT_EQ(get_name_by_pid(g.list, 0x20, name, sizeof name), 1);
  EXPECT_STREQ(name, "Twi ce");
}

// A catalogue of many names, as sane_init indexes it: every name is found
// with its own identifier, whatever the names the hash puts beside it.
TEST(SupportCheck, IndexOfALargeCatalogue) {
  ListGuard g;
  constexpr int kNames = 5000;
  for (int i = 0; i < kNames; ++i)
    g.list = add_element(g.list, ("0x" + std::to_string(i) + ",1,1,\"M " + std::to_string(i) + "\"").c_str());
  ASSERT_EQ(g.list->count, kNames);
  build_model_index(g.list);
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "M" + std::to_string(i);
    // Reads the digits in base 16, as add_element did: M10 has the identifier 0x10, which is 16.
    const int64_t pid = std::stoll(std::to_string(i), nullptr, 16);
    ASSERT_EQ(is_supported_scanner(name.c_str(), g.list, pid), 1) << name;
    // The identifier must belong to the name: M1 with 2 gives 3, although 2 is listed for M2.
    ASSERT_EQ(is_supported_scanner(name.c_str(), g.list, pid + 1), 3) << name;
  }
  EXPECT_EQ(is_supported_scanner("M5000", g.list, -1), 0);
  EXPECT_EQ(is_supported_scanner("M", g.list, -1), 0);
}

TEST(SupportCheck, NameByProductId) {
  ListGuard g;
  g.list = with_lines(g.list, {"0x1234,1,1,\"ABC 100\"", "0x1234,1,1,\"Second\""});
  char out[64] = "untouched";
  EXPECT_EQ(get_name_by_pid(g.list, 0x9999, out, sizeof out), 0);
  EXPECT_EQ(get_name_by_pid(g.list, -1, out, sizeof out), 0);
  // 0x11234 has the low 16 bits of a listed identifier, but the full value is compared.
  EXPECT_EQ(get_name_by_pid(g.list, 0x1234 + 0x10000, out, sizeof out), 0);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(get_name_by_pid(g.list, 0x1234, out, sizeof out), 1);
  EXPECT_STREQ(out, "ABC 100");
  // A name that does not fit is cut to three characters and a NUL, and still counts as found.
  char small[4] = "";
  EXPECT_EQ(get_name_by_pid(g.list, 0x1234, small, sizeof small), 1);
  EXPECT_STREQ(small, "ABC");
}

// The model directory below PELORA_ROOT, emptied for each test.
class ModelDirectory : public ::testing::Test {
 protected:
  // Removing comes first, so files left by an interrupted run cannot add entries.
  void SetUp() override {
    fs::remove_all(PATH_BACKEND_MODEL_DIR);
    fs::create_directories(PATH_BACKEND_MODEL_DIR);
  }
  void TearDown() override { fs::remove_all(PATH_BACKEND_MODEL_DIR); }

  static void write(const std::string& name, const std::string& content) {
    std::ofstream(std::string(PATH_BACKEND_MODEL_DIR) + "/" + name, std::ios::binary) << content;
  }
  static std::string scrambled(const std::string& plain, char k1, char k2) {
    char out[600];
    EXPECT_EQ(encode(plain.c_str(), k1, k2, out, sizeof out), 0);
    return out;
  }
  static std::vector<std::string> names(sd_list* list) {
    std::vector<std::string> v;
    for (int i = 0; i < list->count; ++i) v.push_back(sd_entries(list)[i].name);
    // The order in which a directory yields its files is not fixed, so the names are sorted before
    // they are compared.
    std::sort(v.begin(), v.end());
    return v;
  }
  static std::vector<std::string> read_all() {
    ListGuard g;
    // The scan gets the address of the pointer, since the list may move while it grows. The names
    // are copied out before the guard frees the list.
    EXPECT_EQ(scan_model_directory(&g.list), 0);
    return names(g.list);
  }
};

TEST_F(ModelDirectory, OnlyModelFileNamesAreRead) {
  const std::string body = "[Support Model]\n";
  write("abc.ini", body + "0x1,1,1,\"Read\"\n");
  write(".ini", body + "0x2,1,1,\"Dot\"\n");
  write("x.ini.bak", body + "0x3,1,1,\"Bak\"\n");
  write(".hidden.ini", body + "0x4,1,1,\"Hidden\"\n");
  write("upper.INI", body + "0x5,1,1,\"Upper\"\n");
  fs::create_directories(std::string(PATH_BACKEND_MODEL_DIR) + "/dir.ini");
  EXPECT_EQ(read_all(), std::vector<std::string>{"Read"});
}

// Each line is decoded by itself, so plain and scrambled lines mix, even with different keys. The
// scrambled #0x1003 line shows its comment sign only once decoded, so comments have to be
// recognised after decoding. Comments, empty lines and the identifier over 16 bits add nothing,
// which leaves four entries in file order.
TEST_F(ModelDirectory, PlainAndScrambledLines) {
  write("mixed.ini",
        scrambled("[Support Model]", 'a', 'Z') + "\n" +
            "# a comment\n"
            "\n" +
            scrambled("0x1001,1,1,\"Scrambled One\",0,0", '(', '~') + "\r\n" +
            "0x1002,1,1,\"Plain Two\",0,0\r\n" +
            scrambled("#0x1003,1,1,\"Hidden comment\"", '7', '!') + "\n" +
            "?#ab\n"  // decodes to an empty line
            "?#\n" +
            scrambled("0x10000,1,1,\"Too big\"", 'q', 'Q') + "\n" +
            scrambled("0x1004,1,1,\"\xc3\xa4\xc3\xb6 x\"", 'k', 'K') + "\n" +
            "0x1005,1,1,\"\xe4\xf6\x1b[1m\"\n");  // Latin-1 and an escape: replaced
  ListGuard g;
  scan_model_directory(&g.list);
  ASSERT_EQ(g.list->count, 4);
  EXPECT_STREQ(sd_entries(g.list)[0].name, "Scrambled One");
  EXPECT_EQ(sd_entries(g.list)[0].pid, 0x1001);
  EXPECT_STREQ(sd_entries(g.list)[1].name, "Plain Two");
  EXPECT_STREQ(sd_entries(g.list)[2].name, "\xc3\xa4\xc3\xb6 x");
  EXPECT_STREQ(sd_entries(g.list)[3].name, "\xef\xbf\xbd\xef\xbf\xbd?[1m");
}

// The first line must begin with the section text: an empty line or a blank before it rules the
// file out, while text after it does no harm.
TEST_F(ModelDirectory, FilesWithoutTheSectionLineAreSkipped) {
  write("a.ini", "");
  write("b.ini", "0x1,1,1,\"NoSection\"\n");
  write("c.ini", "\n[Support Model]\n0x2,1,1,\"Late\"\n");
  write("d.ini", " [Support Model]\n0x3,1,1,\"Blank\"\n");
  write("e.ini", "[Support Model] extra\n0x4,1,1,\"Suffix ok\"\n");
  EXPECT_EQ(read_all(), std::vector<std::string>{"Suffix ok"});
}

TEST_F(ModelDirectory, ALongLineIsReadWholeAndItsRestSkipped) {
  // 239 characters are kept of a line; the rest never becomes a line, not
  // even the rest of a comment.
  const std::string head = "0x7,1,1,\"Long\"," + std::string(239 - 15, '9');
  // Both texts are exactly 239 characters: head has 15 up to the comma after "Long" plus 224
  // nines, this one a # plus 238. What follows them starts right at the cut and would be listed as
  // Tail or Rest if it were read as a new line.
  const std::string comment = "#" + std::string(238, 'c');
  write("long.ini", "[Support Model]\n" + head + "0x8,1,1,\"Tail\"\n" + comment + "0x9,1,1,\"Rest\"\r\n" +
                        "0xa,1,1,\"Next\"\r\n");
  EXPECT_EQ(read_all(), (std::vector<std::string>{"Long", "Next"}));
}

TEST_F(ModelDirectory, ManyFilesGrowTheList) {
  for (int f = 0; f < 12; ++f) {
    std::string body = "[Support Model]\n";
    // Numbers run from 0 to 114 without repeats, 12 files of 5 lines, so 60 entries are expected.
    for (int l = 0; l < 5; ++l) body += "0x" + std::to_string(f * 10 + l) + ",1,1,\"M" + std::to_string(f * 10 + l) + "\"\n";
    write("m" + std::to_string(f) + ".ini", body);
  }
  ListGuard g;
  scan_model_directory(&g.list);
  EXPECT_EQ(g.list->count, 60);
  EXPECT_EQ(mark_at_size(g.list), SD_LIST_MARK);
}

// A missing directory is no error: the scan returns 0 and leaves both the pointer and the count
// alone.
TEST_F(ModelDirectory, MissingDirectoryLeavesTheListEmpty) {
  fs::remove_all(PATH_BACKEND_MODEL_DIR);
  ListGuard g;
  sd_list* before = g.list;
  EXPECT_EQ(scan_model_directory(&g.list), 0);
  EXPECT_EQ(g.list, before);
  EXPECT_EQ(g.list->count, 0);
  EXPECT_EQ(is_supported_scanner("ABC 100", g.list, -1), 0);
}

TEST_F(ModelDirectory, ShippedModelFilesAreReadable) {
  const char* source = std::getenv("PELORA_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "PELORA_SOURCE_DIR is not set";
  const fs::path shipped = fs::path(source) / "models";
  int files = 0;
  for (const auto& e : fs::directory_iterator(shipped)) {
    if (e.path().extension() != ".ini") continue;
    // The scan reads a fixed directory, so the shipped files are copied there and the source tree
    // stays untouched.
    fs::copy_file(e.path(), fs::path(PATH_BACKEND_MODEL_DIR) / e.path().filename());
    ++files;
  }
  ASSERT_GT(files, 1);
  ListGuard g;
  scan_model_directory(&g.list);
  // More entries than files means that at least one file gave more than one model.
  EXPECT_GT(g.list->count, files);
  EXPECT_EQ(is_supported_scanner("pelora ABC100", g.list, 0x1234), 1);
}

}  // namespace
