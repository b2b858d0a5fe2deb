// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The network device file as both programs read it: the backend offers the
// entries that this reader gives, and the tool lists and pings the same.
// Shared by the backend and the tool; it takes no memory of its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "textin.h"

// A reader takes at most this many characters of a line; the rest of a
// longer line is read and dropped.
constexpr size_t kNetLineMax = 276;
// A line with its first three commas widened to " , ".
constexpr size_t kNetWidenedMax = kNetLineMax + 6;
// The longest address (IPv4 address, IPv6 literal or node name) that the
// scan-core library's address field holds.
constexpr size_t kNetAddressMax = 31;

// The values of one device entry, double quotes removed. Each buffer holds
// a whole widened line, so that no value is ever cut here.
struct NetDeviceEntry {
  char name[kNetWidenedMax + 1];
  char model[kNetWidenedMax + 1];
  char ids[kNetWidenedMax + 1];
  char address[kNetWidenedMax + 1];
  bool node;  // NODENAME= (else IP-ADDRESS=)
};

// What one line of the file is.
enum class NetLineKind {
  Other,        // comment, section, empty line or any other text
  Log,          // the log line
  Entry,        // a device entry with a name and a usable address
  NoAddress,    // a device entry whose address is missing
  Unreadable,   // a device entry that the formats cannot read up to its
                // address: a model not in double quotes, or holding a
                // character outside the model characters
  LongAddress,  // a device entry whose address is over kNetAddressMax
};

// Interprets one line as read (its line end removed; it ends at a NUL
// byte). For the three entry kinds `e` holds what the line supplies.
NetLineKind read_netdev_line(std::string_view line, NetDeviceEntry& e);

// The friendly name of a line that begins with "DEVICE=" (quotes removed,
// as the reader takes it), whatever the rest of the line holds and however
// long the line is; empty for any other line. A view into `line`.
std::string_view netdev_line_name(std::string_view line);

// Whether the line is the log line (begins with "log=").
bool is_netdev_log_line(std::string_view line);

// A read of the network device file, and the file's state when it began.
struct NetdevRead {
  LineFile in;
  const char* path = nullptr;
  const char* const* journals = nullptr;
  bool from_journal = false;  // the content of a committed rewrite journal
  unsigned long long device = 0, inode = 0, size = 0;
  long long ctime_s = 0, ctime_ns = 0, mtime_s = 0, mtime_ns = 0;
  unsigned long long stale_journal = 0;  // a journal there at the start that did not apply
};

// Opens the network device file at `path` for line reading, at most
// `budget` bytes. When an in-place rewrite of this very file is under way
// or was cut short after its new content had been stored in full (a
// committed rewrite journal of it at one of the `journals`, null-terminated
// list, while the file still holds the old content, the new one, or the new
// one up to some point and the old one after it), the journal's new content
// is read instead: it is what the file holds once the rewrite is finished.
// A file changed by hand since then is read as it is. Never writes.
bool open_netdev_file(NetdevRead& in, const char* path, const char* const* journals, size_t budget);

// Reads the next line of the file (at most kNetLineMax characters kept);
// false at its end.
bool read_netdev_file_line(NetdevRead& in, char (&line)[kNetLineMax + 1], size_t& length);

// After the last line: whether what was read is the file as one state of
// it, not parts of two. False when an in-place rewrite may have changed it
// while it was read: its size, change or modification time differ from
// those when it was opened, or a rewrite journal of it is there now. The
// reader then reads the file again (see kNetReadAttempts).
bool netdev_read_was_whole(const NetdevRead& in);

// How often a reader reads the file before it takes what it read last.
constexpr int kNetReadAttempts = 8;

// The rewrite journal of an in-place rewrite: a header line
// "zksane-rewrite-journal DEVICE INODE SIZE OLD-SIZE" naming the file that
// is being rewritten (its device and inode numbers), the length of its new
// content and that of the content it held when the rewrite began, then the
// old content, then the new content. It exists under its final name only
// once it is complete and on disk. (A journal of three numbers, without
// the old content, is read as well.)
constexpr std::string_view kNetJournalTag = "zksane-rewrite-journal";

struct NetJournalHeader {
  unsigned long long device;
  unsigned long long inode;
  unsigned long long size;
  unsigned long long old_size;
  bool has_old;  // the old content is stored
};

// Reads the header line of a journal; false when it is none.
bool read_netjournal_header(std::string_view line, NetJournalHeader& h);

// Whether the file open in `file` holds a state that the in-place rewrite
// of journal `j` (open in `journal`, its header `h` of `header_length`
// bytes) passes through: the old content, the new one, or the new content
// up to some point and the old content after it. Reads both files with
// pread; false on a read error too.
bool netjournal_matches_file(int journal, size_t header_length, const NetJournalHeader& h, int file);
