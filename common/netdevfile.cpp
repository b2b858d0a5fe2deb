// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The network device file as both programs read it.
#include "netdevfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr int kWidenedCommas = 3;

// Copies `line` (up to its first NUL byte) with its first three commas
// widened to " , ".
void widen_commas(std::string_view line, char (&out)[kNetWidenedMax + 1]) {
  size_t n = 0;
  int commas = 0;
  for (char c : line) {
    if (c == '\0' || n >= kNetWidenedMax) break;
    if (c == ',' && commas < kWidenedCommas && n + 3 <= kNetWidenedMax) {
      ++commas;
      out[n++] = ' ';
      out[n++] = ',';
      out[n++] = ' ';
    } else {
      out[n++] = c;
    }
  }
  out[n] = '\0';
}

#define PELORA_NET_W "282"
static_assert(kNetWidenedMax == 282, "the conversion widths below are the buffer sizes less one");
// The model is quoted and holds only the characters that the set names
// (letters, digits, the blank, * ( ) _ # % $ > ? and "+" to "<").
#define PELORA_NET_HEAD \
  "DEVICE=%" PELORA_NET_W "s , \"%" PELORA_NET_W "[a-zA-Z 0-9*()_#%$+-<>?]\" , %" PELORA_NET_W "s , "
constexpr const char kIpFormat[] = PELORA_NET_HEAD "IP-ADDRESS=%" PELORA_NET_W "s ";
constexpr const char kNodeFormat[] = PELORA_NET_HEAD "NODENAME=%" PELORA_NET_W "s ";
#undef PELORA_NET_HEAD
#undef PELORA_NET_W

// If a value begins with a double quote, the quote goes and the value ends
// at the next one.
void remove_quotes(char* text) {
  if (text[0] != '"') return;
  std::memmove(text, text + 1, std::strlen(text + 1) + 1);
  if (char* quote = std::strchr(text, '"')) *quote = '\0';
}

// Whether the line gives its address key a value (a run of non-blanks that
// is not just two double quotes), whether or not the format reaches it.
bool has_address_value(std::string_view line, bool node) {
  const std::string_view key = node ? "NODENAME=" : "IP-ADDRESS=";
  const size_t at = line.find(key);
  std::string_view value = line.substr(at + key.size());
  value = value.substr(0, value.find_first_of(" \t\n\v\f\r"));
  return !value.empty() && value != "\"\"";
}

}  // namespace

bool is_netdev_log_line(std::string_view line) { return line.starts_with("log="); }

NetLineKind read_netdev_line(std::string_view raw, NetDeviceEntry& e) {
  e = {};
  char line[kNetWidenedMax + 1];
  widen_commas(raw, line);
  const std::string_view l(line);
  if (l.empty() || l[0] == '#' || l[0] == '[') return NetLineKind::Other;
  if (is_netdev_log_line(l)) return NetLineKind::Log;
  if (!l.starts_with("DEVICE=")) return NetLineKind::Other;
  const char* format = nullptr;
  if (l.find("IP-ADDRESS=") != std::string_view::npos) {
    format = kIpFormat;
  } else if (l.find("NODENAME=") != std::string_view::npos) {
    format = kNodeFormat;
    e.node = true;
  } else {
    return NetLineKind::Other;
  }
  std::sscanf(line, format, e.name, e.model, e.ids, e.address);
  remove_quotes(e.name);
  remove_quotes(e.model);
  remove_quotes(e.address);
  if (e.name[0] == '\0') return NetLineKind::Other;
  if (e.address[0] == '\0') return has_address_value(l, e.node) ? NetLineKind::Unreadable : NetLineKind::NoAddress;
  if (std::strlen(e.address) > kNetAddressMax) return NetLineKind::LongAddress;
  return NetLineKind::Entry;
}

std::string_view netdev_line_name(std::string_view raw) {
  // As the reader takes the name from the widened line: after "DEVICE="
  // and any white space, a run of non-blanks that the blank widened before
  // the line's first comma ends (a comma right at the start stands alone).
  raw = raw.substr(0, raw.find('\0'));
  if (!raw.starts_with("DEVICE=")) return {};
  std::string_view rest = raw.substr(7);
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t start = rest.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  rest.remove_prefix(start);
  std::string_view name = rest[0] == ',' ? rest.substr(0, 1) : rest.substr(0, rest.find_first_of(" \t\n\v\f\r,"));
  if (!name.starts_with('"')) return name;
  name.remove_prefix(1);
  return name.substr(0, name.find('"'));
}

bool read_netjournal_header(std::string_view line, NetJournalHeader& h) {
  h = {};
  if (!line.starts_with(kNetJournalTag)) return false;
  char text[128];
  if (line.size() >= sizeof text) return false;
  std::memcpy(text, line.data(), line.size());
  text[line.size()] = '\0';
  int used = 0;
  const char* numbers = text + kNetJournalTag.size();
  int n = std::sscanf(numbers, " %llu %llu %llu %llu%n", &h.device, &h.inode, &h.size, &h.old_size, &used);
  if (n == 4 && numbers[used] == '\0') {
    h.has_old = true;
    return true;
  }
  used = 0;
  h.old_size = 0;
  n = std::sscanf(numbers, " %llu %llu %llu%n", &h.device, &h.inode, &h.size, &used);
  return n == 3 && numbers[used] == '\0';
}

namespace {

constexpr size_t kCompareChunk = 4096;

// Reads exactly `n` bytes at `at`; false on an error or an early end.
bool read_at(int fd, char* buf, size_t n, unsigned long long at) {
  for (size_t done = 0; done < n;) {
    const ssize_t got = pread(fd, buf + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The length of the common beginning of `a` (from `a_at`, `a_size` bytes)
// and `b` (from `b_at`, `b_size` bytes), or -1 on a read error.
long long common_prefix(int a, unsigned long long a_at, unsigned long long a_size, int b, unsigned long long b_at,
                        unsigned long long b_size) {
  char x[kCompareChunk], y[kCompareChunk];
  const unsigned long long most = a_size < b_size ? a_size : b_size;
  for (unsigned long long at = 0; at < most;) {
    const size_t n = static_cast<size_t>(most - at < kCompareChunk ? most - at : kCompareChunk);
    if (!read_at(a, x, n, a_at + at) || !read_at(b, y, n, b_at + at)) return -1;
    const size_t same = static_cast<size_t>(std::mismatch(x, x + n, y).first - x);
    at += same;
    if (same < n) return static_cast<long long>(at);
  }
  return static_cast<long long>(most);
}

}  // namespace

bool netjournal_matches_file(int journal, size_t header_length, const NetJournalHeader& h, int file) {
  struct stat fs;
  if (fstat(file, &fs) != 0) return false;
  const unsigned long long length = static_cast<unsigned long long>(fs.st_size);
  const unsigned long long old_at = header_length, new_at = header_length + h.old_size;
  const long long k = common_prefix(file, 0, length, journal, new_at, h.size);
  if (k < 0) return false;
  const unsigned long long done = static_cast<unsigned long long>(k);
  if (done == length && (done == h.size || done >= h.old_size)) return true;  // the new content, or its beginning
  if (length != h.old_size) return false;
  // The new content up to `done`, the old one after it.
  const long long rest = common_prefix(file, done, length - done, journal, old_at + done, h.old_size - done);
  return rest >= 0 && static_cast<unsigned long long>(rest) == length - done;
}

namespace {

// Whether the journal open in `j` is complete and belongs to the file
// open in `target` in its present state; it is then positioned at the new
// content.
bool journal_applies(LineFile& j, int target) {
  char line[128];
  size_t length = 0;
  if (!read_whole_line(j, line, sizeof line, &length)) return false;
  NetJournalHeader h;
  if (!read_netjournal_header(std::string_view(line, length), h)) return false;
  struct stat js, ts;
  if (fstat(fileno(j.file), &js) != 0 || fstat(target, &ts) != 0) return false;
  const long header = ftell(j.file);
  if (header <= 0) return false;
  const unsigned long long head = static_cast<unsigned long long>(header);
  if (h.device != static_cast<unsigned long long>(ts.st_dev) || h.inode != static_cast<unsigned long long>(ts.st_ino) ||
      static_cast<unsigned long long>(js.st_size) != head + h.old_size + h.size)
    return false;
  if (h.has_old && !netjournal_matches_file(fileno(j.file), static_cast<size_t>(head), h, target)) return false;
  return fseek(j.file, static_cast<long>(head + h.old_size), SEEK_SET) == 0;
}

// The inode number of a committed journal of the file open in `fd` at one
// of the `journals` (whatever state the file is in), or 0 when there is none.
unsigned long long journal_present(const char* const* journals, int fd) {
  struct stat ts;
  if (journals == nullptr || fstat(fd, &ts) != 0) return 0;
  for (const char* const* j = journals; *j != nullptr; ++j) {
    LineFile journal;
    if (!open_line_file(journal, *j, 128)) continue;
    char line[128];
    size_t length = 0;
    NetJournalHeader h;
    if (read_whole_line(journal, line, sizeof line, &length) && read_netjournal_header(std::string_view(line, length), h) &&
        h.device == static_cast<unsigned long long>(ts.st_dev) && h.inode == static_cast<unsigned long long>(ts.st_ino)) {
      struct stat js;
      if (fstat(fileno(journal.file), &js) == 0) return static_cast<unsigned long long>(js.st_ino);
    }
  }
  return 0;
}

}  // namespace

bool open_netdev_file(NetdevRead& in, const char* path, const char* const* journals, size_t budget) {
  if (!open_line_file(in.in, path, budget)) return false;
  in.path = path;
  in.journals = journals;
  in.from_journal = false;
  struct stat st;
  if (fstat(fileno(in.in.file), &st) != 0) return true;
  in.device = static_cast<unsigned long long>(st.st_dev);
  in.inode = static_cast<unsigned long long>(st.st_ino);
  in.size = static_cast<unsigned long long>(st.st_size);
  in.ctime_s = st.st_ctim.tv_sec;
  in.ctime_ns = st.st_ctim.tv_nsec;
  in.mtime_s = st.st_mtim.tv_sec;
  in.mtime_ns = st.st_mtim.tv_nsec;
  // One left that does not apply (the file was changed by hand since) is
  // not taken for a rewrite under way.
  in.stale_journal = journal_present(journals, fileno(in.in.file));
  if (journals == nullptr) return true;
  for (const char* const* j = journals; *j != nullptr; ++j) {
    LineFile journal;
    if (!open_line_file(journal, *j, ~size_t{0})) continue;
    if (!journal_applies(journal, fileno(in.in.file))) continue;
    std::swap(in.in.file, journal.file);
    in.in.budget = budget;
    in.from_journal = true;
    return true;
  }
  return true;
}

bool read_netdev_file_line(NetdevRead& in, char (&line)[kNetLineMax + 1], size_t& length) {
  return read_whole_line(in.in, line, sizeof line, &length);
}

bool netdev_read_was_whole(const NetdevRead& in) {
  // A journal's content never changes once it has its name.
  if (in.from_journal || in.in.file == nullptr) return true;
  struct stat st;
  if (fstat(fileno(in.in.file), &st) != 0) return false;
  if (static_cast<unsigned long long>(st.st_size) != in.size || st.st_ctim.tv_sec != in.ctime_s ||
      st.st_ctim.tv_nsec != in.ctime_ns || st.st_mtim.tv_sec != in.mtime_s || st.st_mtim.tv_nsec != in.mtime_ns)
    return false;
  // A rewrite that began during the read has its journal there from before
  // its first write until after its last.
  const unsigned long long journal = journal_present(in.journals, fileno(in.in.file));
  return journal == 0 || journal == in.stale_journal;
}
