// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The network device file as both programs read it.
#include "netdevfile.h"

#include <sys/stat.h>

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
constexpr const char kNameFormat[] = "DEVICE=%" PELORA_NET_W "s";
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

std::string_view netdev_line_name(std::string_view raw, char (&out)[kNetWidenedMax + 1]) {
  out[0] = '\0';
  char line[kNetWidenedMax + 1];
  widen_commas(raw, line);
  if (!std::string_view(line).starts_with("DEVICE=")) return {};
  std::sscanf(line, kNameFormat, out);
  remove_quotes(out);
  return out;
}

bool read_netjournal_header(std::string_view line, NetJournalHeader& h) {
  if (!line.starts_with(kNetJournalTag)) return false;
  char text[128];
  if (line.size() >= sizeof text) return false;
  std::memcpy(text, line.data(), line.size());
  text[line.size()] = '\0';
  int used = 0;
  const int n = std::sscanf(text + kNetJournalTag.size(), " %llu %llu %llu%n", &h.device, &h.inode, &h.size, &used);
  return n == 3 && text[kNetJournalTag.size() + static_cast<size_t>(used)] == '\0';
}

namespace {

// Whether the journal open in `j` is complete and belongs to the file
// `target`; it is then positioned at its content.
bool journal_applies(LineFile& j, const struct stat& target) {
  char line[128];
  size_t length = 0;
  if (!read_whole_line(j, line, sizeof line, &length)) return false;
  NetJournalHeader h;
  if (!read_netjournal_header(std::string_view(line, length), h)) return false;
  struct stat js;
  if (fstat(fileno(j.file), &js) != 0) return false;
  const unsigned long long header = kNetJournalTag.size() + 1;  // at least the tag and its line feed
  return h.device == static_cast<unsigned long long>(target.st_dev) &&
         h.inode == static_cast<unsigned long long>(target.st_ino) && static_cast<unsigned long long>(js.st_size) > header &&
         static_cast<unsigned long long>(js.st_size) == static_cast<unsigned long long>(ftell(j.file)) + h.size;
}

}  // namespace

bool open_netdev_file(LineFile& in, const char* path, const char* const* journals) {
  if (!open_line_file(in, path, kNetDeviceFileBudget)) return false;
  struct stat st;
  if (journals == nullptr || fstat(fileno(in.file), &st) != 0) return true;
  for (const char* const* j = journals; *j != nullptr; ++j) {
    LineFile journal;
    if (!open_line_file(journal, *j, kNetDeviceFileBudget + 128)) continue;
    if (!journal_applies(journal, st)) continue;
    std::swap(in.file, journal.file);
    in.budget = kNetDeviceFileBudget;
    return true;
  }
  return true;
}

bool read_netdev_file_line(LineFile& in, char (&line)[kNetLineMax + 1], size_t& length) {
  return read_whole_line(in, line, sizeof line, &length);
}
