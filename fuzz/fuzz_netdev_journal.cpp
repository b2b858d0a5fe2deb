// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The network device file's reader with a rewrite journal beside the file:
// the input is the old content, the new content and the file's present
// content (split at the first two 0xFF bytes), or a journal header of its
// own after a third. The reader must give the journal's new content exactly
// when the file holds a state its rewrite passes through (the old content,
// the new one, or the new one up to some point and the old one after it),
// and the file's own content otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "netdevfile.h"
#include "paths.h"

namespace {

// The states of an in-place rewrite from `old_text` to `new_text`.
bool is_rewrite_state(std::string_view old_text, std::string_view new_text, std::string_view file) {
  if (file == new_text) return true;
  for (size_t k = 0; k <= new_text.size(); ++k) {
    std::string state(new_text.substr(0, k));
    if (k < old_text.size()) state.append(old_text.substr(k));
    if (state == file) return true;
  }
  return false;
}

// What the reader gives, lines joined with line feeds.
std::string read_back(const std::string& path, const std::string& journal) {
  const char* const journals[] = {journal.c_str(), nullptr};
  NetdevRead in;
  if (!open_netdev_file(in, path.c_str(), journals, kNetDeviceFileBudget)) return "(none)";
  std::string text;
  char line[kNetLineMax + 1];
  size_t length = 0;
  while (read_netdev_file_line(in, line, length)) text.append(line, length).push_back('\n');
  return text;
}

// The same content as the reader would give it from a plain file.
std::string as_read(const std::string& path, std::string_view content) {
  fuzz_write_file(path, reinterpret_cast<const uint8_t*>(content.data()), content.size());
  return read_back(path, path + ".nojournal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t a = input.find('\xff');
  const size_t b = a == std::string_view::npos ? a : input.find('\xff', a + 1);
  if (b == std::string_view::npos) return 0;
  const size_t c = input.find('\xff', b + 1);
  const std::string_view old_text = input.substr(0, a), new_text = input.substr(a + 1, b - a - 1);
  const std::string_view file = input.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1);
  // Files of this target's own beside the backend's network device file:
  // the other targets that share the fuzz tree's root write that file
  // itself, and a property check must read back what it wrote.
  static const std::string path = std::string(PATH_BACKEND_NETDEV) + ".journal-target." + std::to_string(getpid());
  const std::string journal = path + ".journal", plain = path + ".plain";
  const std::string expect_new = as_read(plain, new_text), expect_file = as_read(plain, file);
  fuzz_write_file(path, reinterpret_cast<const uint8_t*>(file.data()), file.size());
  struct stat st;
  if (stat(path.c_str(), &st) != 0) std::abort();
  std::string header;
  if (c != std::string_view::npos) {
    header = std::string(input.substr(c + 1));  // a header of the input's own: any outcome, no crash
  } else {
    header = std::string(kNetJournalTag) + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
             std::to_string(new_text.size()) + " " + std::to_string(old_text.size()) + "\n";
  }
  const std::string j = header + std::string(old_text) + std::string(new_text);
  fuzz_write_file(journal, reinterpret_cast<const uint8_t*>(j.data()), j.size());
  const std::string got = read_back(path, journal);
  if (c == std::string_view::npos && got != (is_rewrite_state(old_text, new_text, file) ? expect_new : expect_file))
    std::abort();
  return 0;
}
