// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Reading outside text: whole bounded lines of regular files only, and
// copies into fields as whole, valid UTF-8 without control characters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "spine_support.h"
#include "textin.h"

using namespace spine_test;

namespace {

const std::string kDir = std::string(PELORA_ROOT) + "/tmp/textin";

std::vector<std::string> lines_of(const std::string& content, size_t size, size_t budget = 1 << 20) {
  const std::string path = kDir + "/lines";
  write_text(path, content);
  LineFile in;
  EXPECT_TRUE(open_line_file(in, path.c_str(), budget));
  std::vector<std::string> out;
  std::vector<char> line(size);
  size_t length = 0;
  while (read_whole_line(in, line.data(), size, &length)) out.emplace_back(line.data(), length);
  remove_file(path);
  return out;
}

TEST(LineFile, WholeLinesBoundedWithTheirLineEndsRemoved) {
  using V = std::vector<std::string>;
  struct Case {
    std::string content;
    size_t size;
    V expected;
  };
  const Case cases[] = {
      {"a\nb\n", 8, V{"a", "b"}},
      {"a\r\nb\r\n", 8, V{"a", "b"}},              // CR LF
      {"a\rb\n", 8, V{"a\rb"}},                    // a CR inside stays
      {"a\r", 8, V{"a"}},                          // no line feed at the end
      {"\n\r\n", 8, V{"", ""}},                    // empty lines are lines
      {"1234567\n", 8, V{"1234567"}},              // exactly the room
      {"123456789ab\nnext\n", 8, V{"1234567", "next"}},  // rest skipped, never a line
      {"1234567\r\n", 8, V{"1234567"}},
      {"123456\r\r\n", 8, V{"123456\r"}},          // only the CR of the line end goes
      {std::string("a\0b\n", 4), 8, V{std::string("a\0b", 3)}},
      {"", 8, V{}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines_of(c.content, c.size), c.expected) << c.content;
}

// The budget ends the reading; a line it cuts off is dropped and said so
// (LOG=23 cut after "LOG=2" must not read as LOG=2), a last line that
// fills the budget exactly is whole.
TEST(LineFile, ALineCutByTheBudgetIsDropped) {
  using V = std::vector<std::string>;
  struct Case {
    std::string content;
    size_t budget;
    V expected;
    bool cut;
  } cases[] = {
      {"abc\ndef\nghi\n", 6, V{"abc"}, true},
      {"LOG=23\n", 5, V{}, true},
      {"IP=127.0.0.123\nnext\n", 12, V{}, true},
      {"abc\ndef\n", 4, V{"abc"}, true},  // the budget ends at a line end, a line follows
      {"abc\ndef", 7, V{"abc", "def"}, false},  // the file ends with the budget
      {"abc\ndef\n", 8, V{"abc", "def"}, false},
      {"abc\n", 100, V{"abc"}, false},
  };
  const std::string path = kDir + "/cut";
  for (const Case& c : cases) {
    write_text(path, c.content);
    LineFile in;
    ASSERT_TRUE(open_line_file(in, path.c_str(), c.budget));
    V got;
    char line[64];
    size_t length = 0;
    while (read_whole_line(in, line, sizeof line, &length)) got.emplace_back(line, length);
    EXPECT_EQ(got, c.expected) << c.content << " " << c.budget;
    EXPECT_EQ(in.cut, c.cut) << c.content << " " << c.budget;
  }
  remove_file(path);
}

TEST(LineFile, OnlyRegularFilesAreOpenedAndNoneBlocks) {
  std::filesystem::create_directories(kDir);
  const std::string fifo = kDir + "/fifo";
  const std::string zero = kDir + "/zero";
  const std::string random = kDir + "/random";
  const std::string dir = kDir + "/dir";
  const std::string file = kDir + "/file";
  remove_file(fifo);
  remove_file(zero);
  remove_file(random);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opening it must not wait for a writer
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  ASSERT_EQ(symlink("/dev/urandom", random.c_str()), 0);
  std::filesystem::create_directories(dir);
  for (const std::string& path : {fifo, zero, random, dir, kDir + "/missing"}) {
    LineFile in;
    EXPECT_FALSE(open_line_file(in, path.c_str(), 1024)) << path;
    EXPECT_EQ(in.file, nullptr);
  }
  // A link to a regular file is read.
  write_text(file, "x\n");
  const std::string link = kDir + "/link";
  remove_file(link);
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  LineFile in;
  EXPECT_TRUE(open_line_file(in, link.c_str(), 1024));
  for (const std::string& path : {fifo, zero, random, link, file}) remove_file(path);
  std::filesystem::remove_all(dir);
}

TEST(OutsideText, WholeValidCharactersWithoutControls) {
  struct Case {
    std::string text;
    size_t size;
    std::string expected;
  };
  const std::string umlauts = "B\xc3\xbcro " + [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "\xc3\xa4";
    return s;
  }();
  const Case cases[] = {
      {"plain", 32, "plain"},
      {"abcdef", 4, "abc"},
      {umlauts, 32, umlauts.substr(0, 30)},        // 31 bytes would split an "ä"
      {"\xe2\x82\xac\xe2\x82\xac", 6, "\xe2\x82\xac"},  // a 3-byte character dropped whole
      {"\xf0\x9f\x98\x80!", 6, "\xf0\x9f\x98\x80!"},
      {"\x01\x1b[31mred\n\tx\x7f", 32, "??[31mred??x?"},
      {"B\xfcro", 32, "B\xef\xbf\xbdro"},           // Latin-1
      {"\xc3", 32, "\xef\xbf\xbd"},                 // a character cut off
      {"\xc0\xaf\xed\xa0\x80", 32,                   // overlong, surrogate
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", 32, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"ab\xff", 5, "ab"},                          // the replacement does not fit
      {std::string("a\0b", 3), 8, "a"},
      {"x", 1, ""},
  };
  for (const Case& c : cases) {
    char out[64];
    std::memset(out, '@', sizeof out);
    EXPECT_EQ(copy_outside_text(out, c.size, c.text), c.expected.size()) << c.text;
    EXPECT_EQ(std::string(out), c.expected) << c.text;
  }
}

}  // namespace
