// The network device list of the configuration tool and the commands that
// register, remove and list network scanners.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Field numbers of a network device record.
enum NetField { NET_NAME = 0, NET_MODEL = 1, NET_IP = 2, NET_NODE = 3, NET_IDS = 4, NET_FIELDS = 5 };

// Largest length of a record value.
constexpr size_t kNetValueMax = 63;

// One line of the network device file as the tool reads it; every value is
// at most kNetValueMax characters.
struct NetRecord {
  std::string value[NET_FIELDS];
};

// What a line of the network device file is to the tool's reader.
enum class NetLine { Skip, Log, Record };

// Longest line the reader keeps; the rest of a longer line is skipped.
constexpr size_t kNetLineMax = 276;

// Interprets one line as read (at most kNetLineMax characters, line feed
// included). For NetLine::Record, `rec` holds the values the line supplies.
NetLine parse_netdev_line(std::string_view line, NetRecord& rec);

// The network device list, in file order.
extern std::vector<NetRecord> root_netini;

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
// The same for the first record whose friendly name is `name`. Null without
// touching `out` when the list is empty or its first record has no name.
char* get_net_ini_value_by_name(const char* name, int field, char* out, size_t size);

// Registration values of the add command.
struct Registration {
  std::string name;   // at most 63 characters
  std::string model;  // at most 61 characters as typed, then quoted
  std::string ip;     // at most 29 characters
  std::string node;   // at most 63 characters
  std::string ids;    // "0x%x:0x%x" or "Unknown"
};

// Reads the add command's values from the command line; false (after its
// message) when they are refused.
bool get_config_from_commandline(int count, char** args, Registration& reg);

// The commands.
void add_network_device(int count, char** args);
void remove_network_device(int count, char** args);
void query_available_models();
void gui_add_network_device(const char* argument);
