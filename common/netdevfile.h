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
// as the reader takes it), whatever the rest of the line holds; empty for
// any other line. `out` has room for kNetWidenedMax + 1 bytes.
std::string_view netdev_line_name(std::string_view line, char (&out)[kNetWidenedMax + 1]);

// Whether the line is the log line (begins with "log=").
bool is_netdev_log_line(std::string_view line);

// Opens the network device file at `path` for line reading. When an
// in-place rewrite of this very file was cut short after its new content
// had been stored in full (a committed rewrite journal of it at one of the
// `journals`, null-terminated list), the journal's content is read instead:
// it is what the file holds once the rewrite is finished. Never writes.
bool open_netdev_file(LineFile& in, const char* path, const char* const* journals);

// Reads the next line of the file (at most kNetLineMax characters kept);
// false at its end.
bool read_netdev_file_line(LineFile& in, char (&line)[kNetLineMax + 1], size_t& length);

// The rewrite journal of an in-place rewrite: a header line
// "zksane-rewrite-journal DEVICE INODE SIZE" naming the file that is being
// rewritten (its device and inode numbers) and the length of its new
// content, then that content. It exists under its final name only once it
// is complete and on disk.
constexpr std::string_view kNetJournalTag = "zksane-rewrite-journal";

struct NetJournalHeader {
  unsigned long long device;
  unsigned long long inode;
  unsigned long long size;
};

// Reads the header line of a journal; false when it is none.
bool read_netjournal_header(std::string_view line, NetJournalHeader& h);
