// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The backend settings file and the backend log, through get_inifile_*,
// loging_start, writelog and error_detect, with the real files below the
// build's root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "ini.h"
#include "sanei.h"
#include "spine_support.h"

using namespace spine_test;

namespace {

class SettingsAndLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(std::filesystem::path(PATH_BACKEND_LOG).parent_path());
    remove_file(PATH_BACKEND_SETTINGS);
    remove_file(PATH_BACKEND_LOG);
    nLogFile = 0;
  }
  void TearDown() override {
    remove_file(PATH_BACKEND_SETTINGS);
    remove_file(PATH_BACKEND_LOG);
    nLogFile = 0;
  }
};

struct LookupCase {
  const char* file;
  const char* key;
  size_t size;
  const char* expected;
};

TEST_F(SettingsAndLog, KeyMatchingCommentsAndLineEnds) {
  // Lines are read whole: the rest of a long line is never a line.
  const std::string long_comment = "#" + std::string(125, 'x') + "LOG=1\nLOG=2\n";
  const std::string long_skeyapp = "/" + std::string(254, 'p');
  const std::string skeyapp_line = "SKEYAPP=" + long_skeyapp + "\r\n";
  const std::string too_long = "SKEYAPP=/" + std::string(255, 'p') + "\n";
  const std::string over_long_line = "X=" + std::string(5000, 'x') + "LOG=4\nLOG=5\n";
  const LookupCase cases[] = {
      {"LOG = 3\n", "LOG", 16, "dflt"},            // blanks around "=" do not match
      {"LOGX=3\n", "LOG", 16, "dflt"},             // a longer key is another key
      {"xLOG=3\n", "LOG", 16, "dflt"},             // the key must start the line
      {"log=3\n", "LOG", 16, "dflt"},              // case-sensitive
      {"#LOG=1\nLOG=3\n", "LOG", 16, "3"},         // comment skipped
      {"#LOG=1\n", "LOG", 16, "dflt"},
      {"LOG=3\r\n", "LOG", 16, "3"},               // the line end CR LF removed
      {"LOG=3\r", "LOG", 16, "3"},
      {"LOG=abc", "LOG", 16, "abc"},               // no line end at the end of the file
      {"LOG=\n", "LOG", 16, ""},
      {"LOG=1\nLOG=2\n", "LOG", 16, "1"},          // the first line wins
      {"A=1\nSKEYAPP=/usr/bin/xsane\n", "SKEYAPP", 256, "/usr/bin/xsane"},
      {"LOG=abc\n", "LOG", 4, "abc"},              // shorter than size: taken
      {"LOG=abcd\n", "LOG", 4, "dflt"},            // size characters: the default
      {"LOG=abcdefgh\n", "LOG", 4, "dflt"},
      {long_comment.c_str(), "LOG", 16, "2"},      // a long comment stays a comment
      {skeyapp_line.c_str(), "SKEYAPP", 256, long_skeyapp.c_str()},  // 255 characters
      {too_long.c_str(), "SKEYAPP", 256, "dflt"},  // 256: the default
      {over_long_line.c_str(), "LOG", 16, "5"},
      {"LOG=\x01\x1b\n", "LOG", 16, "\x01\x1b"},  // values are taken as they stand
  };
  for (const LookupCase& c : cases) {
    write_text(PATH_BACKEND_SETTINGS, c.file);
    char buffer[256];
    std::memset(buffer, '@', sizeof buffer);
    const char* def = std::strlen("dflt") <= c.size ? "dflt" : "";
    ASSERT_EQ(get_inifile_string(c.key, buffer, c.size, def), buffer) << c.file;
    EXPECT_STREQ(buffer, std::string(c.expected).substr(0, c.size - 1).c_str()) << c.file;
  }
}

TEST_F(SettingsAndLog, DefaultsAndUnusableArguments) {
  char buffer[16];
  // No settings file: the default, or the empty string for NULL.
  EXPECT_STREQ(get_inifile_string("LOG", buffer, sizeof buffer, "abc"), "abc");
  std::strcpy(buffer, "junk");
  EXPECT_STREQ(get_inifile_string("LOG", buffer, sizeof buffer, nullptr), "");
  write_text(PATH_BACKEND_SETTINGS, "OTHER=1\n");
  EXPECT_STREQ(get_inifile_string("LOG", buffer, sizeof buffer, nullptr), "");

  // Size 0, or a default longer than the size: NULL and an error point.
  nLogFile = 1;
  StderrCapture err;
  EXPECT_EQ(get_inifile_string("LOG", buffer, 4, "abcde"), nullptr);
  EXPECT_EQ(get_inifile_string("LOG", buffer, 0, ""), nullptr);
  const std::string text = err.text();
  EXPECT_TRUE(std::regex_match(text, std::regex("(DETECT ERROR @ini\\(\\d+\\)\n){2}"))) << text;
}

TEST_F(SettingsAndLog, IntegerValues) {
  const std::pair<const char*, int32_t> cases[] = {
      {"LOG=3\r\n", 3}, {"LOG=-12x\n", -12}, {"LOG=abc\n", 0}, {"LOG=+4\n", 4},
      {"LOG=99999999999999999999\n", 0},  // does not fit the 16-byte buffer: "0"
      {"OTHER=3\n", 0},
  };
  for (const auto& [file, expected] : cases) {
    write_text(PATH_BACKEND_SETTINGS, file);
    EXPECT_EQ(get_inifile_int("LOG", 0), expected) << file;
  }
  remove_file(PATH_BACKEND_SETTINGS);
  EXPECT_EQ(get_inifile_int("LOG", 0), 0);
}

struct StartCase {
  const char* settings;  // nullptr: no settings file
  const char* env;       // nullptr: variable unset
  int32_t level;
  bool banner;
};

TEST_F(SettingsAndLog, LogLevelFromSettingsAndSwitch) {
  const std::regex banner(" bugchk\\(\\d+\\):compiled at \\d\\d:\\d\\d:\\d\\d in [A-Z][a-z]{2} [ 0-9]\\d \\d{4}\n");
  const StartCase cases[] = {
      {"LOG=3\n", "1", 3, false},  // the setting wins, no banner
      {"LOG=2\n", nullptr, 2, false},
      {nullptr, "1", 1, true},
      {nullptr, "2", 2, true},
      {nullptr, "3", 3, true},     // banner in the log file
      {nullptr, "4", 4, true},
      {"LOG=0\n", "2", 2, true},
      {nullptr, "0", 0, false},
      {nullptr, "5", 0, false},    // not a level: nothing logged
      {nullptr, "1 ", 0, false},
      {nullptr, "yes", 0, false},
      {nullptr, nullptr, 0, false},
  };
  for (const StartCase& c : cases) {
    SetUp();
    if (c.settings) write_text(PATH_BACKEND_SETTINGS, c.settings);
    ScopedEnv env("zkscan5_debuglog", c.env);
    StderrCapture err;
    loging_start();
    const std::string on_stderr = err.text();
    const std::string in_file = read_text(PATH_BACKEND_LOG);
    SCOPED_TRACE(std::string(c.settings ? c.settings : "-") + " / " + (c.env ? c.env : "-"));
    EXPECT_EQ(nLogFile, c.level);
    const std::string& written = (c.level == 3 || c.level == 4) ? in_file : on_stderr;
    const std::string& other = (c.level == 3 || c.level == 4) ? on_stderr : in_file;
    EXPECT_EQ(other, "");
    if (c.banner)
      EXPECT_TRUE(std::regex_match(written, banner)) << written;
    else
      EXPECT_EQ(written, "");
  }
}

TEST_F(SettingsAndLog, LineFormAndDestinations) {
  for (int32_t level : {1, 2}) {
    nLogFile = level;
    StderrCapture err;
    writelog("option", 42, 3, "value %d of %s", 7, "mode");
    writelog("scan", 5, 0, "plain\n");
    error_detect("device", 9);
    EXPECT_EQ(err.text(),
              "   option(42):value 7 of mode\n"
              "scan(5):plain\n\n"
              "DETECT ERROR @device(9)\n");
    EXPECT_EQ(read_text(PATH_BACKEND_LOG), "");
  }
  for (int32_t level : {3, 4}) {
    remove_file(PATH_BACKEND_LOG);
    nLogFile = level;
    StderrCapture err;
    writelog("pelora1", 1, 1, "first");
    error_detect("pelora1", 2);
    writelog("pelora1", 3, 0, "second");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(read_text(PATH_BACKEND_LOG), " pelora1(1):first\nDETECT ERROR @pelora1(2)\npelora1(3):second\n");
  }
  for (int32_t level : {0, -1, 5, 100}) {
    remove_file(PATH_BACKEND_LOG);
    nLogFile = level;
    StderrCapture err;
    writelog("pelora1", 1, 0, "never");
    error_detect("pelora1", 2);
    EXPECT_EQ(err.text(), "");
    EXPECT_FALSE(std::filesystem::exists(PATH_BACKEND_LOG));
  }
}

// SANE_DEBUG_PELORA1 puts the log on standard error like any SANE
// backend's debug variable: 1 the error points, 2 also the entry points'
// lines (indent 0), 3 every line; a settings level that writes to standard
// error already is not doubled, one that writes the file keeps doing so.
TEST_F(SettingsAndLog, SaneDebugLevelsPutTheLogOnStandardError) {
  struct Case {
    int settings_level, debug;
    const char* expected;
  } cases[] = {
      {0, 0, ""},
      {0, 1, "DETECT ERROR @device(9)\n"},
      {0, 2, "scan(5):entry\nDETECT ERROR @device(9)\n"},
      {0, 3, "   option(42):unit\nscan(5):entry\nDETECT ERROR @device(9)\n"},
      {0, 128, "   option(42):unit\nscan(5):entry\nDETECT ERROR @device(9)\n"},
      {1, 3, "   option(42):unit\nscan(5):entry\nDETECT ERROR @device(9)\n"},
      {3, 2, "scan(5):entry\nDETECT ERROR @device(9)\n"},
  };
  for (const Case& c : cases) {
    remove_file(PATH_BACKEND_LOG);
    nLogFile = c.settings_level;
    sanei_debug_pelora1 = c.debug;
    StderrCapture err;
    writelog("option", 42, 3, "unit");
    writelog("scan", 5, 0, "entry");
    error_detect("device", 9);
    EXPECT_EQ(err.text(), c.expected) << c.settings_level << " " << c.debug;
    if (c.settings_level == 3) {
      EXPECT_NE(read_text(PATH_BACKEND_LOG), "");
    }
  }
  sanei_debug_pelora1 = 0;
}

// A value longer than the field it is read into is not cut to fit: the
// default is used and the log says so, also for the key LOG itself (said
// once the log is started).
TEST_F(SettingsAndLog, AValueTooLongForItsFieldIsLoggedAsIgnored) {
  write_text(PATH_BACKEND_SETTINGS, "SKEYAPP=/" + std::string(300, 'p') + "\nSKEYDSENABLE=00000000000000001\n");
  nLogFile = 1;
  {
    StderrCapture err;
    char app[256];
    EXPECT_STREQ(get_inifile_string("SKEYAPP", app, sizeof app, ""), "");
    EXPECT_EQ(get_inifile_int("SKEYDSENABLE", 0), 0);
    const std::string text = err.text();
    EXPECT_NE(text.find("):SKEYAPP: value too long, default used\n"), std::string::npos) << text;
    EXPECT_NE(text.find("):SKEYDSENABLE: value too long, default used\n"), std::string::npos) << text;
  }
  write_text(PATH_BACKEND_SETTINGS, "LOG=" + std::string(20, '1') + "\n");
  nLogFile = 0;
  ScopedEnv env("zkscan5_debuglog", "1");
  StderrCapture err;
  loging_start();
  EXPECT_EQ(nLogFile, 1);
  const std::string text = err.text();
  EXPECT_NE(text.find("):LOG: value too long, default used\n"), std::string::npos) << text;
}

TEST_F(SettingsAndLog, LongMessageIsCut) {
  nLogFile = 1;
  const std::string big(5000, 'm');
  StderrCapture err;
  writelog("pelora1", 1, 0, "%s", big.c_str());
  const std::string text = err.text();
  EXPECT_GE(text.size(), 1024u);
  EXPECT_LT(text.size(), big.size());
  EXPECT_EQ(text.rfind("pelora1(1):mmm", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST_F(SettingsAndLog, LogFileIsOnlyAppendedWhenRegular) {
  nLogFile = 3;
  // A symbolic link planted at the log path is not followed.
  const std::string target = std::string(PELORA_ROOT) + "/tmp/planted-target";
  write_text(target, "precious\n");
  ASSERT_EQ(symlink(target.c_str(), PATH_BACKEND_LOG), 0);
  writelog("pelora1", 1, 0, "through the link");
  error_detect("pelora1", 2);
  EXPECT_EQ(read_text(target), "precious\n");
  struct stat st;
  ASSERT_EQ(lstat(PATH_BACKEND_LOG, &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  remove_file(PATH_BACKEND_LOG);
  remove_file(target);

  // Neither is a FIFO (and writing does not wait for a reader).
  ASSERT_EQ(mkfifo(PATH_BACKEND_LOG, 0600), 0);
  writelog("pelora1", 3, 0, "into a fifo");
  ASSERT_EQ(lstat(PATH_BACKEND_LOG, &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  remove_file(PATH_BACKEND_LOG);

  // Nor is a hard link to another file.
  write_text(target, "precious\n");
  ASSERT_EQ(link(target.c_str(), PATH_BACKEND_LOG), 0);
  writelog("pelora1", 5, 0, "through the hard link");
  error_detect("pelora1", 6);
  EXPECT_EQ(read_text(target), "precious\n");
  remove_file(PATH_BACKEND_LOG);
  remove_file(target);

  // Nor a file that another user made.
  if (geteuid() == 0) {
    write_text(PATH_BACKEND_LOG, "someone else's\n");
    ASSERT_EQ(chown(PATH_BACKEND_LOG, 65534, 65534), 0);
    writelog("pelora1", 7, 0, "into a foreign file");
    EXPECT_EQ(read_text(PATH_BACKEND_LOG), "someone else's\n");
    remove_file(PATH_BACKEND_LOG);
  }

  // A new log is the caller's alone.
  writelog("pelora1", 8, 0, "fresh");
  ASSERT_EQ(stat(PATH_BACKEND_LOG, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(PATH_BACKEND_LOG), "pelora1(8):fresh\n");
  remove_file(PATH_BACKEND_LOG);

  // A regular file of the caller's is appended to, not truncated.
  write_text(PATH_BACKEND_LOG, "earlier\n");
  writelog("pelora1", 4, 0, "later");
  EXPECT_EQ(read_text(PATH_BACKEND_LOG), "earlier\npelora1(4):later\n");
}

TEST_F(SettingsAndLog, ControlCharactersOfTextsDoNotReachTheLog) {
  nLogFile = 1;
  StderrCapture err;
  // The format's own line ends stay; those of a text argument do not.
  writelog("avahi", 1, 0, "name='%s'\nnext=%c %.3s|%5s|%-4d|%lx|%%|%.*s\n", "\x01\x1b[31mred\n\tx\x7f", '\n',
           "a\rbcdef", "\tz", 7, 255ul, 2, "\nqq");
  EXPECT_EQ(err.text(), "avahi(1):name='??[31mred??x?'\nnext=? a?b|   ?z|7   |ff|%|?q\n\n");
}

}  // namespace
