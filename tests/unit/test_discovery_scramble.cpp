// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Scrambled model-file lines: decoding, encoding, the name check and the
// blank-ignoring comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "scramble.h"

namespace {

// The buffer is larger than the longest line the encoder produces, so a failure here does not come
// from its size.
std::string encoded(const std::string& plain, char k1, char k2) {
  char out[600];
  EXPECT_EQ(encode(plain.c_str(), k1, k2, out, sizeof out), 0) << plain;
  return out;
}

// Decoding works in place, and the result is never longer than the line, so a copy with its
// terminating zero is enough.
std::string decoded(std::string line) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  EXPECT_EQ(decode(buf.data()), 0);
  return buf.data();
}

TEST(Scramble, DecodingAnyEncodedPrintableLineGivesItBack) {
  // The fixed seed repeats the same keys and texts on each run, so a failure can be reproduced.
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> printable(0x20, 0x7e);
  // 491 is the longest text that fits: with four characters in front and the newline it makes a
  // line of 496.
  std::uniform_int_distribution<int> length(0, 491);
  std::uniform_int_distribution<int> anykey(-128, 127);
  int cases_seen = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string plain(length(rng), ' ');
    for (char& c : plain) c = static_cast<char>(printable(rng));
    char k1, k2;
    // A zero would end the string and a line end would end the line in the middle of the header,
    // so such keys are drawn again.
    do {
      k1 = static_cast<char>(anykey(rng));
      k2 = static_cast<char>(anykey(rng));
    } while (k1 == 0 || k2 == 0 || k1 == '\n' || k2 == '\n' || k1 == '\r' || k2 == '\r');
    // The low three bits of the sum of both signed keys choose the row, and each row seen sets one
    // bit. The keys 'Q' (81) and 'z' (122) give 203, which is row 3.
    cases_seen |= 1 << ((static_cast<signed char>(k1) + static_cast<signed char>(k2)) & 7);
    const std::string line = encoded(plain, k1, k2) + "\n";
    ASSERT_EQ(line.size(), plain.size() + 5);
    ASSERT_EQ(line.compare(0, 2, "?#"), 0);
    ASSERT_EQ(decoded(line), plain + "\n") << "key " << int(k1) << "," << int(k2);
  }
  EXPECT_EQ(cases_seen, 0xff);  // all eight rows of the case table were used
}

TEST(Scramble, CharactersOutsideTheRangeKeepTheirPlaces) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> anybyte(1, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string plain(60, ' ');
    for (char& c : plain) c = static_cast<char>(anybyte(rng));
    // The second key runs through 26 successive letters, so the sums reach all eight rows here
    // too.
    const std::string stored = encoded(plain, 'k', static_cast<char>('A' + round % 26));
    const std::string back = decoded(stored);
    ASSERT_EQ(back, plain);
    for (size_t i = 0; i < plain.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(plain[i]);
      if (c < 0x20 || c > 0x7e) {
        // The text starts after "?#" and the two keys, hence the offset of 4. Bytes outside 0x20
        // to 0x7e are stored unchanged, and those inside stay inside.
        ASSERT_EQ(stored[4 + i], plain[i]) << "position " << i;
      } else {
        const unsigned char s = static_cast<unsigned char>(stored[4 + i]);
        ASSERT_TRUE(s >= 0x20 && s <= 0x7e) << "position " << i;
      }
    }
  }
}

TEST(Scramble, TablesAreFixed) {
  // Shipped model files depend on these exact tables: a change here breaks
  // every file scrambled before it.
  struct Vector {
    char k1, k2;
    const char* stored;
  };
  const char* plain = R"(0x1234,1,1,"ABC 100",0,0)";
  const Vector vectors[] = {
      {'Q', 'z', R"(?#QzCV>=<?G>G>GM.-,S>CCMGCGC)"},  // case 3
      {'7', '!', R"(?#7!5J230192929C"# E255C9595)"},  // case 0
      {'(', '~', R"(?#(~.G/,-*2/2/2<}|z>/..<2.2.)"},  // case 6
  };
  for (const Vector& v : vectors) {
    // Both directions are checked against the stored text, because a round trip alone would still
    // succeed if encoder and decoder changed together.
    EXPECT_EQ(encoded(plain, v.k1, v.k2), v.stored);
    EXPECT_EQ(decoded(std::string(v.stored) + "\n"), std::string(plain) + "\n");
  }
}

TEST(Scramble, PlainLongAndShortLines) {
  struct Case {
    std::string line;
    int result;
    std::string after;
  };
  const std::string long_line = "?#ab" + std::string(493, 'x');  // 497 characters
  // Lines that do not begin with "?#" pass unchanged. A header with a key missing, or with no text
  // after it, decodes to nothing but its newline if it had one. A line that is too long gives -1
  // and is left as it was.
  const Case cases[] = {
      {"[Support Model]\n", 0, "[Support Model]\n"},
      {"0x1,1,1,\"A\",0,0", 0, "0x1,1,1,\"A\",0,0"},
      {"?", 0, "?"},
      {"", 0, ""},
      {long_line, -1, long_line},
      {"?#", 0, ""},
      {"?#\n", 0, "\n"},
      {"?#a", 0, ""},
      {"?#a\n", 0, "\n"},
      {"?#ab\n", 0, "\n"},
      {"?#ab", 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(c.line.begin(), c.line.end());
    buf.push_back('\0');
    EXPECT_EQ(decode(buf.data()), c.result) << c.line;
    EXPECT_EQ(std::string(buf.data()), c.after) << c.line;
  }
  // 496 characters still decode.
  EXPECT_EQ(decoded("?#ab" + std::string(492, '\x80')), std::string(492, '\x80'));
}

TEST(Scramble, EncodeRefusesWhatCannotBeReadBack) {
  char out[600];
  // Without a newline one place is still kept for it: 4 + 491 + 1 is 496, and 492 characters would
  // make 497. A newline already at the end is not counted twice.
  EXPECT_EQ(encode(std::string(491, 'a').c_str(), 'a', 'b', out, sizeof out), 0);
  EXPECT_EQ(encode(std::string(492, 'a').c_str(), 'a', 'b', out, sizeof out), -1);
  EXPECT_EQ(encode((std::string(491, 'a') + "\n").c_str(), 'a', 'b', out, sizeof out), 0);
  EXPECT_EQ(encode((std::string(492, 'a') + "\n").c_str(), 'a', 'b', out, sizeof out), -1);
  EXPECT_EQ(encode("abc", 'a', 'b', out, 7), -1);  // needs 7 + 1
  EXPECT_EQ(encode("abc", 'a', 'b', out, 8), 0);
  EXPECT_EQ(encode("abc", '\n', 'b', out, sizeof out), -1);
  EXPECT_EQ(encode("abc", 'a', '\0', out, sizeof out), -1);
}

TEST(Scramble, ModelFileNames) {
  struct Case {
    const char* name;
    int result;
  };
  // A name needs at least one character before a lower-case ".ini" at the very end, and must not
  // begin with a dot.
  const Case cases[] = {{"abc.ini", 0},  {"a.ini", 0},     {".ini", -1},       {"x.ini.bak", -1},
                        {".hidden.ini", -1}, {"ini", -1},  {"abc.INI", -1},    {"", -1},
                        {nullptr, -1}};
  for (const Case& c : cases) EXPECT_EQ(check_inifile_name(c.name), c.result) << (c.name ? c.name : "null");
}

TEST(Scramble, ComparisonIgnoresBlanksOnly) {
  EXPECT_EQ(strcmp_ns("ABC 100", "ABC100"), 0);
  EXPECT_EQ(strcmp_ns("  A B  C ", "ABC"), 0);
  EXPECT_NE(strcmp_ns("ABC\t100", "ABC100"), 0);
  // The sign follows the first difference once blanks are gone: ABC1 is below ABD, and b is above
  // aa.
  EXPECT_LT(strcmp_ns("ABC 1", "ABD"), 0);
  EXPECT_GT(strcmp_ns("b", "a a"), 0);
  // Only 511 characters of each are looked at.
  const std::string a = std::string(511, 'x') + "A";
  const std::string b = std::string(511, 'x') + "B";
  EXPECT_EQ(strcmp_ns(a.c_str(), b.c_str()), 0);
  // With 510 equal characters in front, the difference falls on the 511th, the last one that still
  // counts.
  EXPECT_NE(strcmp_ns(std::string(510, 'x').append("A").c_str(), std::string(510, 'x').append("B").c_str()), 0);
}

}  // namespace
