// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The network device file's reader against a rewrite in place: a read
// that a rewrite overlapped is noticed, a journal is read only while the
// file holds a state that its rewrite passes through, and the states a
// killed rewrite can leave are told from a hand edit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "netdevfile.h"

namespace fs = std::filesystem;

namespace {

struct Files : ::testing::Test {
  fs::path dir;
  std::string file, journal;
  void SetUp() override {
    const char* build = std::getenv("PELORA_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    dir = fs::path(build) / ("netdev_reads." + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = (dir / "netdev.cfg").string();
    journal = (dir / "netdev.cfg.journal").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  static void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // Overwrites the file in place (the inode stays), as the in-place rewrite does.
  static void overwrite(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(text.size())), 0);
    close(fd);
  }
  // A journal of the file with its old and its new content.
  void put_journal(const std::string& old_text, const std::string& new_text) {
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    put(journal, std::string(kNetJournalTag) + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) +
                     " " + std::to_string(new_text.size()) + " " + std::to_string(old_text.size()) + "\n" + old_text +
                     new_text);
  }
  std::string read_all(bool* whole = nullptr) {
    const char* const journals[] = {journal.c_str(), nullptr};
    NetdevRead in;
    EXPECT_TRUE(open_netdev_file(in, file.c_str(), journals, kNetDeviceFileBudget));
    std::string text;
    char line[kNetLineMax + 1];
    size_t length = 0;
    while (read_netdev_file_line(in, line, length)) text.append(line, length).push_back('\n');
    if (whole != nullptr) *whole = netdev_read_was_whole(in);
    return text;
  }
};

const std::string kOld = "DEVICE=a , \"M\" , Unknown , IP-ADDRESS=127.0.0.1 \nDEVICE=b , \"M\" , Unknown , IP-ADDRESS=127.0.0.2 \n";
const std::string kNew = "DEVICE=c , \"M\" , Unknown , IP-ADDRESS=127.0.0.3 \n" + kOld;

TEST_F(Files, AReadThatARewriteOverlappedIsNoticed) {
  put(file, kOld);
  const char* const journals[] = {journal.c_str(), nullptr};
  for (int change = 0; change < 3; ++change) {
    put(file, kOld);
    fs::remove(journal);
    NetdevRead in;
    ASSERT_TRUE(open_netdev_file(in, file.c_str(), journals, kNetDeviceFileBudget));
    char line[kNetLineMax + 1];
    size_t length = 0;
    ASSERT_TRUE(read_netdev_file_line(in, line, length));
    if (change == 1) overwrite(file, kNew);                          // written in place meanwhile
    if (change == 2) put_journal(kOld, kNew);                        // a rewrite began meanwhile
    while (read_netdev_file_line(in, line, length)) {
    }
    EXPECT_EQ(netdev_read_was_whole(in), change == 0) << change;
  }
}

TEST_F(Files, TheJournalIsReadOnlyWhileTheFileIsInOneOfItsStates) {
  const std::string hand = "DEVICE=h , \"M\" , Unknown , IP-ADDRESS=127.0.0.9 \n";
  struct Case {
    const char* what;
    std::string old_text, new_text, file;
    bool journal_read;
  } cases[] = {
      {"old content (killed before the first write)", kOld, kNew, kOld, true},
      {"new content up to a point, old content after it", kOld, kNew, kNew.substr(0, 30) + kOld.substr(30), true},
      {"new content past the old end", kOld, kNew, kNew.substr(0, kOld.size() + 5), true},
      {"new content", kOld, kNew, kNew, true},
      {"a shorter new content, not yet cut", kNew, kOld, kOld + kNew.substr(kOld.size()), true},
      {"changed by hand since", kOld, kNew, hand, false},
      {"old content changed by hand", kOld, kNew, kOld.substr(0, kOld.size() - 2) + "X\n", false},
  };
  for (const Case& c : cases) {
    put(file, c.file);
    put_journal(c.old_text, c.new_text);
    bool whole = false;
    EXPECT_EQ(read_all(&whole), c.journal_read ? c.new_text : c.file) << c.what;
    EXPECT_TRUE(whole) << c.what;  // a journal left there before the read is no rewrite under way
  }
}

TEST_F(Files, NameOfALineOfAnyLength) {
  const std::string long_name(600, 'n');
  EXPECT_EQ(netdev_line_name("DEVICE=" + long_name + " , \"M\" , Unknown , IP-ADDRESS=1.2.3.4 "), long_name);
  EXPECT_EQ(netdev_line_name("DEVICE=\"NX-4000\" , \"NX-4000\" , Unknown , NODENAME=n "), "NX-4000");
  EXPECT_EQ(netdev_line_name("DEVICE=a,\"M\",x,IP-ADDRESS=1.2.3.4"), "a");
  EXPECT_EQ(netdev_line_name("DEVICE=,a"), ",");
  EXPECT_EQ(netdev_line_name(" DEVICE=a , x"), "");
}

}  // namespace
