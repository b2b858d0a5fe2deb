// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The network device list of the configuration tool and the commands that
// register, remove and list network scanners.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fileio.h"
#include "paths.h"

// Field numbers of a network device record.
enum NetField { NET_NAME = 0, NET_MODEL = 1, NET_IP = 2, NET_NODE = 3, NET_IDS = 4, NET_FIELDS = 5 };

// Largest length of a record value.
constexpr size_t kNetValueMax = 63;

// One line of the network device file as the tool reads it; every value is
// at most kNetValueMax characters.
struct NetRecord {
  std::string value[NET_FIELDS];
};

// The record of one line of the network device file: true when the line
// is a device entry that the backend can offer (a name and a usable
// address), `rec` then holding its values.
bool parse_netdev_line(std::string_view line, NetRecord& rec);

// The rewrite journal of the network device file, beside its lock.
#define PATH_TOOL_NETDEV_JOURNAL PATH_TOOL_NETDEV ".journal"
// The journal the tool's readers look for (null-terminated).
extern const char* const kToolNetdevJournals[];

// The network device list, in file order.
extern std::vector<NetRecord> root_netini;
// How many of its records lie within what the backend reads of the file.
extern size_t netini_backend_entries;
// Whether the file is larger than the tool reads (kToolNetdevBudget).
extern bool netini_cut;

// The most the tool reads of the network device file: far more than the
// backend reads, so that every entry an administrator may have left there
// is checked, listed and removed as the rewrite copies it.
constexpr size_t kToolNetdevBudget = 64 * 1024 * 1024;
// The most the tool keeps of a line when it looks for a friendly name.
constexpr size_t kToolLineMax = 4096;

// A value as the backend shows it: control characters replaced, at most
// `most` bytes (kNetValueMax at most) of whole UTF-8 characters.
std::string shown(std::string_view text, size_t most = kNetValueMax);

// TOOL_OK when the loaded list is the whole file; otherwise the reported
// refusal (the file is larger than the tool reads).
int check_netdev_whole();

// Loads the list from the network device file: the number of records, or -1
// when the file cannot be opened (the list then stays empty).
int init_netini();
// Empties the list.
void free_netini();
// The number of records, loading the list first if it is empty.
int get_net_device_num();
// Copies value `field` of record `index` into `out` (room for `size`
// characters, terminator included) and returns `out`; empty text and null
// for a bad index or field, or an empty value.
char* get_net_ini_value(int index, int field, char* out, size_t size);
// The same for the first record whose friendly name is `name` (every
// record is looked at). Null without touching `out` when the list is empty
// or `name` is empty.
char* get_net_ini_value_by_name(const char* name, int field, char* out, size_t size);

// Whether some line of the network device file is a device entry of this
// friendly name (as the reader takes the name), usable or not.
bool is_name_registered(std::string_view name);

// Takes the lock of the network device file: every command that rewrites
// or copies it holds it from reading the list to the end of the rewrite.
// Where no lock file can be made (a read-only folder), the lock is taken on
// the file itself. Under the lock, the temporary files of killed runs are
// removed and an unfinished in-place rewrite is finished from its journal.
// TOOL_OK or the reported error.
int lock_netdev(FileLock& lock);

// What a command that changes the network device file holds: the lock and
// the temporary file in which the new content is built.
struct NetdevChange {
  FileLock lock;
  TempFile tmp;
};

// Takes the lock and creates the temporary file. TOOL_OK or the reported
// error.
int begin_netdev_change(NetdevChange& change);

// Fills the change's temporary file with `first_line` followed by the
// network device file (a missing one adds nothing), then rewrites the file
// from it, each line through `edit`, runs of identical adjacent lines
// reduced to one. TOOL_OK or the reported error.
int stage_and_rewrite_netdev(const NetdevChange& change, std::string_view first_line, const LineEdit& edit);

// Rewrites the network device file from the file `from` (see
// rewrite_unique_lines), or with what `write_content` writes (see
// replace_file), through its journal.
bool rewrite_netdev(const char* from, const LineEdit& edit, FileError* fail);
bool replace_netdev(const std::function<bool(std::FILE*)>& write_content, FileError* fail);

// Whether the network device file can be read: TOOL_OK when it can or is
// missing, otherwise the reported error.
int check_netdev_readable();

// The most scanners the backend offers (USB and network together).
constexpr size_t kBackendScanners = 16;

// Registration values of the add command.
struct Registration {
  std::string name;   // at most 63 characters
  std::string model;  // at most 61 characters as typed, then quoted
  std::string ip;     // at most 29 characters
  std::string node;   // at most 63 characters
  std::string ids;    // "0x%x:0x%x" or "Unknown"
};

// Reads the add command's values from the command line, blanks already
// removed from the addresses; false (after its message) when they are
// refused.
bool get_config_from_commandline(int count, char** args, Registration& reg);

// The commands; they give the exit status (ToolStatus, report.h).
int add_network_device(int count, char** args);
int remove_network_device(int count, char** args);
void query_available_models();
void gui_add_network_device(const char* argument);
