// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The SANE support routines: the constraint check, the configuration-file
// search and line parsing, and the debug channel. The search list is fixed
// by the first sanei_config_open of a process, so each search case runs in
// a child that starts the test program afresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <regex>
#include <vector>

#include "sanei.h"
#include "spine_support.h"

using namespace spine_test;

namespace {

// --- sanei_constrain_value -------------------------------------------------

SANE_Option_Descriptor range_option(const SANE_Range* range) {
  // The descriptor keeps only the pointer, so the range must outlive every check made through it;
  // the cases array below does.
  SANE_Option_Descriptor o{};
  o.type = SANE_TYPE_INT;
  o.size = sizeof(SANE_Word);
  o.constraint_type = SANE_CONSTRAINT_RANGE;
  o.constraint.range = range;
  return o;
}

// Each case is checked twice, with and without an info word, because the routine rewrites the
// value in place and must give the same result either way.
TEST(ConstrainValue, Range) {
  struct Case {
    SANE_Range range;
    SANE_Word in, out;
    bool inexact;
  };
  // Rounding works on the distance from min, not on the value itself. For {5, 25, 10}, 11 is 6
  // past min, which rounds to 10 and gives 15, while 9 is 4 past min and falls back to 5. For {0,
  // 95, 10}, 95 would round to 100, beyond max, so the last grid point inside the range, 90, is
  // expected. In the final case the grid starts at the even INT32_MIN, so the odd INT32_MAX is off
  // the grid, and the distance between the two does not fit a signed 32-bit word.
  const Case cases[] = {
      {{0, 100, 10}, 47, 50, true},   // to the nearest grid point
      {{0, 100, 10}, 44, 40, true},
      {{0, 100, 10}, 50, 50, false},
      {{0, 100, 10}, 101, 100, true},  // above max
      {{0, 100, 10}, -3, 0, true},     // below min
      {{0, 100, 0}, 37, 37, false},    // no grid
      {{5, 25, 10}, 11, 15, true},     // the grid starts at min
      {{5, 25, 10}, 9, 5, true},
      {{-50, 50, 1}, -50, -50, false},
      {{0, 95, 10}, 95, 90, true},     // rounding up would leave the range
      {{INT32_MIN, INT32_MAX, 0}, INT32_MIN, INT32_MIN, false},
      {{INT32_MIN, INT32_MAX, 2}, INT32_MAX, INT32_MAX - 1, true},  // no overflow
  };
  for (const Case& c : cases) {
    const SANE_Option_Descriptor o = range_option(&c.range);
    SANE_Word value = c.in;
    SANE_Word info = 0;
    EXPECT_EQ(sanei_constrain_value(&o, &value, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(value, c.out) << c.in;
    // The whole word is compared, so a flag other than SANE_INFO_INEXACT would fail the case too.
    EXPECT_EQ(info, c.inexact ? SANE_INFO_INEXACT : 0) << c.in;
    // The first call may have replaced the value, so the input is put back before the second.
    value = c.in;
    EXPECT_EQ(sanei_constrain_value(&o, &value, nullptr), SANE_STATUS_GOOD);  // info may be NULL
    EXPECT_EQ(value, c.out);
  }
}

TEST(ConstrainValue, WordListRefusesOtherValues) {
  // The first word is the number of entries that follow, not an entry.
  const SANE_Word list[] = {4, 100, 200, 300, 600};
  SANE_Option_Descriptor o{};
  o.type = SANE_TYPE_INT;
  o.size = sizeof(SANE_Word);
  o.constraint_type = SANE_CONSTRAINT_WORD_LIST;
  o.constraint.word_list = list;
  for (SANE_Word v : {100, 300, 600}) {
    SANE_Word value = v, info = 0;
    EXPECT_EQ(sanei_constrain_value(&o, &value, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(value, v);
    EXPECT_EQ(info, 0);
  }
  // 4 is in this list because it equals the count word: a search starting at index 0 instead of 1
  // would wrongly accept it. 250 lies midway between two entries and must be refused, not moved to
  // either.
  for (SANE_Word v : {250, 0, 4, 601, -100}) {  // never rounded to a neighbour
    SANE_Word value = v, info = 0;
    EXPECT_EQ(sanei_constrain_value(&o, &value, &info), SANE_STATUS_INVAL) << v;
    EXPECT_EQ(value, v);
  }
  // A count of zero leaves nothing to match, so even the value 0, equal to the count word, is
  // refused.
  const SANE_Word empty[] = {0};
  o.constraint.word_list = empty;
  SANE_Word value = 0;
  EXPECT_EQ(sanei_constrain_value(&o, &value, nullptr), SANE_STATUS_INVAL);
}

TEST(ConstrainValue, StringList) {
  struct Case {
    std::vector<SANE_String_Const> list;
    const char* in;
    SANE_Status status;
    const char* out;
  };
  // Matching ignores case, and a full-length match beats a prefix match: "gray" begins both "Gray"
  // and "Gray[Error Diffusion]", yet the first is taken. Without a full match, exactly one entry
  // must begin with the value. The empty string begins every entry, so it is accepted for a list
  // of one and ambiguous for a list of two. A refused value stays as it was.
  const Case cases[] = {
      {{"Gray", "Color"}, "gray", SANE_STATUS_GOOD, "Gray"},  // case corrected
      {{"Gray", "Color"}, "Gray", SANE_STATUS_GOOD, "Gray"},
      {{"Gray", "Color"}, "Gr", SANE_STATUS_GOOD, "Gray"},    // the one prefix match
      {{"Gray", "Color"}, "x", SANE_STATUS_INVAL, "x"},
      {{"Gray", "Green"}, "G", SANE_STATUS_INVAL, "G"},       // two prefix matches
      {{"Gray", "Gray[Error Diffusion]"}, "gray", SANE_STATUS_GOOD, "Gray"},  // exact ends
      {{"True Gray", "24bit Color"}, "true gray", SANE_STATUS_GOOD, "True Gray"},
      {{"Gray"}, "Grayer", SANE_STATUS_INVAL, "Grayer"},
      {{}, "Gray", SANE_STATUS_INVAL, "Gray"},                // empty list
      {{"Flatbed"}, "", SANE_STATUS_GOOD, "Flatbed"},         // empty value: one entry
      {{"Flatbed", "ADF"}, "", SANE_STATUS_INVAL, ""},
  };
  for (const Case& c : cases) {
    // The list ends at a null pointer, which the cases leave out; it is added to a copy because
    // the cases are const.
    std::vector<SANE_String_Const> list = c.list;
    list.push_back(nullptr);
    SANE_Option_Descriptor o{};
    o.type = SANE_TYPE_STRING;
    o.size = 32;
    o.constraint_type = SANE_CONSTRAINT_STRING_LIST;
    o.constraint.string_list = list.data();
    // The buffer is as large as the size given in the descriptor, since an accepted entry is
    // written back over the value and can be longer: "Gr" becomes "Gray".
    char value[32] = {};
    std::strcpy(value, c.in);
    SANE_Word info = 0;
    EXPECT_EQ(sanei_constrain_value(&o, value, &info), c.status) << c.in;
    EXPECT_STREQ(value, c.out) << c.in;
    // Completing a prefix or correcting the case is not reported as inexact.
    EXPECT_EQ(info, 0);
  }
}

TEST(ConstrainValue, StringListStaysWithinTheValueSize) {
  const SANE_String_Const list[] = {"Automatic Document Feeder", nullptr};
  SANE_Option_Descriptor o{};
  o.type = SANE_TYPE_STRING;
  o.size = 8;  // too small for the entry
  o.constraint_type = SANE_CONSTRAINT_STRING_LIST;
  o.constraint.string_list = list;
  // "auto" is a prefix of the only entry, so it would match, but the entry needs 26 bytes with its
  // terminator and the option has 8. The value must be refused unchanged, not overrun or cut.
  char value[8] = "auto";
  EXPECT_EQ(sanei_constrain_value(&o, value, nullptr), SANE_STATUS_INVAL);
  EXPECT_STREQ(value, "auto");
  // No terminator lies within the 8 bytes the descriptor allows, so the value has to be refused
  // without reading on past the array.
  char unterminated[8];
  std::memset(unterminated, 'A', sizeof unterminated);
  EXPECT_EQ(sanei_constrain_value(&o, unterminated, nullptr), SANE_STATUS_INVAL);
}

TEST(ConstrainValue, NoConstraintAndUnusableArguments) {
  SANE_Option_Descriptor o{};
  o.type = SANE_TYPE_BOOL;
  o.constraint_type = SANE_CONSTRAINT_NONE;
  // Not a SANE boolean, yet accepted as it stands: without a constraint, the option's type adds no
  // check of its own.
  SANE_Word value = 12345;
  EXPECT_EQ(sanei_constrain_value(&o, &value, nullptr), SANE_STATUS_GOOD);
  EXPECT_EQ(value, 12345);
  EXPECT_EQ(sanei_constrain_value(&o, nullptr, nullptr), SANE_STATUS_INVAL);
  EXPECT_EQ(sanei_constrain_value(nullptr, &value, nullptr), SANE_STATUS_INVAL);
}

// --- configuration files ---------------------------------------------------

// Matches a child's whole standard error against an ECMAScript pattern.
::testing::Matcher<const std::string&> WholeStderr(const std::string& pattern) {
  // The pattern is captured by value because the matcher is used after this function has returned.
  // A plain pattern string given to EXPECT_EXIT may match anywhere in the output, so extra lines
  // would go unnoticed; regex_match has to consume all of it.
  return ::testing::Truly([pattern](const std::string& text) {
    return std::regex_match(text, std::regex(pattern));
  });
}

// Puts a backslash before each character special to a regex, "$&" standing for the matched
// character: "[sanei_debug]" becomes "\[sanei_debug\]". Without it the brackets would be read as a
// character class and the dots would match anything.
std::string quoted(const std::string& s) { return std::regex_replace(s, std::regex("[.^$|?*+(){}\\[\\]\\\\]"), "\\$&"); }

class ConfigSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before the first EXPECT_EXIT. The child runs the test again from the start, this
    // function included, but leaves through std::exit, so the removal of the directory falls to
    // the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dir_ = std::string(PELORA_ROOT) + "/sanecfg-test";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// The attempts of one unsuccessful search for "nofile.conf", in order.
std::string attempts(const std::vector<std::string>& dirs) {
  std::string out;
  // One line per directory, in search order, so the pattern fails on a skipped, added or reordered
  // directory.
  for (const std::string& d : dirs)
    out += quoted("[sanei_config] sanei_config_open: attempting to open `" + d + "/nofile.conf'") + "\n";
  return out;
}

// Expected once per child, before the first search; the attempt lines need level 4.
const std::string kSetting = quoted("[sanei_debug] Setting debug level of sanei_config to 4.") + "\n";
const std::string kNotFound =
    quoted("[sanei_config] sanei_config_open: could not find config file `nofile.conf'") + "\n";

TEST_F(ConfigSearch, DefaultListIsCurrentThenSystemDirectory) {
  EXPECT_EXIT(
      {
        setenv("SANE_DEBUG_SANEI_CONFIG", "4", 1);
        unsetenv("SANE_CONFIG_DIR");
        std::exit(sanei_config_open("nofile.conf") == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      WholeStderr(kSetting + attempts({".", PATH_SANE_CONFIG_DIR}) + kNotFound));
}

// The value "dir:" gives three directories: dir, then the two defaults. The second search must
// repeat the same attempts although the variable has changed, and without another line about the
// debug level, which is set up only once.
TEST_F(ConfigSearch, TrailingColonAppendsTheDefaultsAndTheListIsKept) {
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        setenv("SANE_DEBUG_SANEI_CONFIG", "4", 1);
        setenv("SANE_CONFIG_DIR", (dir + ":").c_str(), 1);
        sanei_config_open("nofile.conf");
        setenv("SANE_CONFIG_DIR", "/elsewhere", 1);  // no effect any more
        std::exit(sanei_config_open("nofile.conf") == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      WholeStderr(kSetting + attempts({dir, ".", PATH_SANE_CONFIG_DIR}) + kNotFound +
                  attempts({dir, ".", PATH_SANE_CONFIG_DIR}) + kNotFound));
}

// Neither "." nor the system directory may be tried here. A directory that does not exist is just
// one more failed attempt and does not end the search.
TEST_F(ConfigSearch, ListWithoutTrailingColonIsExact) {
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        setenv("SANE_DEBUG_SANEI_CONFIG", "4", 1);
        setenv("SANE_CONFIG_DIR", (dir + ":/nonexistent").c_str(), 1);
        std::exit(sanei_config_open("nofile.conf") == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      WholeStderr(kSetting + attempts({dir, "/nonexistent"}) + kNotFound));
}

// "first" is never created, and the other two hold files with different contents, so reading
// "pelora1" shows which one was opened. Level 3 leaves out the attempt lines and keeps the one
// naming the file used.
TEST_F(ConfigSearch, FirstDirectoryHoldingTheFileIsUsed) {
  const std::string second = dir_ + "/second";
  write_text(second + "/dll.conf", "pelora1\n");
  write_text(dir_ + "/third/dll.conf", "other\n");
  const std::string list = dir_ + "/first:" + second + ":" + dir_ + "/third";
  EXPECT_EXIT(
      {
        setenv("SANE_DEBUG_SANEI_CONFIG", "3", 1);
        setenv("SANE_CONFIG_DIR", list.c_str(), 1);
        FILE* f = sanei_config_open("dll.conf");
        char line[64];
        std::exit(f && sanei_config_read(line, sizeof line, f) && std::strcmp(line, "pelora1") == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      WholeStderr(quoted("[sanei_debug] Setting debug level of sanei_config to 3.") + "\n" +
                  quoted("[sanei_config] sanei_config_open: using file `" + second + "/dll.conf'") + "\n"));
}

TEST(ConfigParsing, ReadTrimsWhiteSpace) {
  const std::string path = std::string(PELORA_ROOT) + "/sanei-read-test.conf";
  // Covers a line of blanks only, which is returned as an empty string and not taken for the end
  // of the file; inner blanks, which are kept; a CR LF line end; a comment, which is left to the
  // caller to skip; and a last line without a line end.
  write_text(path, " \t \n  usb 0x1234  0x5678 \t\r\n#comment\nlast");
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[64];
  std::vector<std::string> lines;
  while (sanei_config_read(line, sizeof line, f)) lines.push_back(line);
  std::fclose(f);
  remove_file(path);
  EXPECT_EQ(lines, (std::vector<std::string>{"", "usb 0x1234  0x5678", "#comment", "last"}));
}

TEST(ConfigParsing, SkipWhitespace) {
  EXPECT_EQ(sanei_config_skip_whitespace(nullptr), nullptr);
  const char* text = " \t x y";
  EXPECT_EQ(sanei_config_skip_whitespace(text), text + 3);
  // With nothing but blanks the result points at the terminator, not NULL, so a caller can test
  // the character it points to.
  const char* blank = "   ";
  EXPECT_EQ(sanei_config_skip_whitespace(blank), blank + 3);
}

TEST(ConfigParsing, GetString) {
  struct Case {
    const char* text;
    const char* token;  // nullptr: no token
    size_t rest;        // offset of the result in text
  };
  // The offset counts from the start of the text and stops right after the token, closing quote
  // included: in "\"a b\" x" the quoted part takes 5 characters, though the token is only "a b".
  // An empty token and a missing one differ: blanks or "\"\"" give an empty string, an unclosed
  // quote gives NULL.
  const Case cases[] = {
      {"  abc def", "abc", 5},
      {"abc", "abc", 3},
      {"\"a b\" x", "a b", 5},
      {" \"\" x", "", 3},
      {"\"abc", nullptr, 4},  // no closing quote: NULL, the end of the text
      {"\"", nullptr, 1},
      {"   ", "", 3},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    // A non-null marker that is never dereferenced; it shows that the routine sets the token
    // itself, also when it finds none.
    char* token = reinterpret_cast<char*>(1);
    const char* rest = sanei_config_get_string(c.text, &token);
    EXPECT_EQ(rest, c.text + c.rest) << c.text;
    if (c.token) {
      ASSERT_NE(token, nullptr) << c.text;
      EXPECT_STREQ(token, c.token);
      // The token is allocated for the caller, who has to free it, even when it is empty.
      std::free(token);
    } else {
      EXPECT_EQ(token, nullptr) << c.text;
    }
  }
}

// --- debug channel ----------------------------------------------------------

TEST(DebugChannel, LevelFromEnvironmentAndMessageForm) {
  ScopedEnv env("SANE_DEBUG_PELORA1", "3");
  // A value the routine is not expected to store, so a level left untouched would show.
  int level = -1;
  {
    StderrCapture err;
    sanei_init_debug("pelora1", &level);
    EXPECT_EQ(err.text(), "[sanei_debug] Setting debug level of pelora1 to 3.\n");
  }
  EXPECT_EQ(level, 3);
  const int saved = sanei_debug_pelora1;
  // sanei_init_debug stored the level in the local variable, while DBG goes by this global, so it
  // is copied over by hand. A message whose number equals the level is shown; the next higher one
  // is not.
  sanei_debug_pelora1 = level;
  {
    StderrCapture err;
    DBG(3, "shown %d\n", 1);
    DBG(4, "hidden\n");
    EXPECT_EQ(err.text(), "[pelora1] shown 1\n");
  }
  // The global outlives this test, so its earlier level is put back for the tests that follow.
  sanei_debug_pelora1 = saved;
  {
    // With the variable unset, the level must go from 3 back to 0, and nothing is announced.
    ScopedEnv unset("SANE_DEBUG_PELORA1", nullptr);
    StderrCapture err;
    sanei_init_debug("pelora1", &level);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(err.text(), "");
  }
}

// With standard error on a socket (a daemon's), messages go to the system
// log and nothing is written to the socket.
TEST(DebugChannel, NothingOnAStderrSocket) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child replaces its own standard error, so the parent sees no text and the result travels
  // in the exit code: 2 if no socket pair could be made, 1 if the wrong bytes arrived. The direct
  // line proves that the socket works; receiving exactly its 7 bytes shows that the debug message
  // did not come before it. MSG_DONTWAIT makes an empty socket fail the test instead of hanging
  // it.
  EXPECT_EXIT(
      {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::exit(2);
        dup2(sv[0], STDERR_FILENO);
        sanei_debug_pelora1 = 5;
        DBG(1, "to the system log %d\n", 1);
        std::fprintf(stderr, "direct\n");
        std::fflush(stderr);
        char buf[256];
        const ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
        std::exit(n == 7 && std::memcmp(buf, "direct\n", 7) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
