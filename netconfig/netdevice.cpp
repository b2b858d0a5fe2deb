// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The network device list of the configuration tool and the commands that
// register, remove and list network scanners.
#include "netdevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fileio.h"
#include "models.h"
#include "netdevfile.h"
#include "orvanescan3config.h"
#include "paths.h"
#include "process.h"
#include "report.h"
#include "textin.h"

std::vector<NetRecord> root_netini;

// The record of a device entry: the values as the backend reads them, the
// model in its double quotes as the file writes it.
static NetRecord record_of(const NetDeviceEntry& e) {
  NetRecord rec;
  rec.value[NET_NAME] = std::string(e.name).substr(0, kNetValueMax);
  std::string quoted(1, '"');
  quoted.append(e.model).push_back('"');
  rec.value[NET_MODEL] = quoted.substr(0, kNetValueMax);
  rec.value[NET_IDS] = std::string(e.ids).substr(0, kNetValueMax);
  rec.value[e.node ? NET_NODE : NET_IP] = e.address;
  return rec;
}

bool parse_netdev_line(std::string_view line, NetRecord& rec) {
  rec = NetRecord();
  NetDeviceEntry e;
  if (read_netdev_line(line, e) != NetLineKind::Entry) return false;
  rec = record_of(e);
  return true;
}

const char* const kToolNetdevJournals[] = {PATH_TOOL_NETDEV_JOURNAL, nullptr};

int init_netini() {
  LineFile in;
  if (!open_netdev_file(in, PATH_TOOL_NETDEV, kToolNetdevJournals)) return -1;
  char line[kNetLineMax + 1];
  size_t length = 0;
  NetRecord rec;
  while (read_netdev_file_line(in, line, length)) {
    if (parse_netdev_line(std::string_view(line, length), rec)) root_netini.push_back(rec);
  }
  return static_cast<int>(root_netini.size());
}

void free_netini() { root_netini.clear(); }

int get_net_device_num() {
  if (root_netini.empty()) init_netini();
  return static_cast<int>(root_netini.size());
}

// Copies `value` into `out` (room for `size` characters); null when empty.
static char* copy_value(const std::string& value, char* out, size_t size) {
  size_t n = std::min(value.size(), size - 1);
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
  return value.empty() ? nullptr : out;
}

char* get_net_ini_value(int index, int field, char* out, size_t size) {
  if (size == 0) return nullptr;
  int num = get_net_device_num();
  out[0] = '\0';
  if (index < 0 || index >= num || field < 0 || field >= NET_FIELDS) return nullptr;
  return copy_value(root_netini[static_cast<size_t>(index)].value[field], out, size);
}

char* get_net_ini_value_by_name(const char* name, int field, char* out, size_t size) {
  if (size == 0 || name[0] == '\0' || get_net_device_num() == 0) return nullptr;
  out[0] = '\0';
  if (field < 0 || field >= NET_FIELDS) return nullptr;
  for (const NetRecord& rec : root_netini) {
    if (rec.value[NET_NAME] == name) return copy_value(rec.value[field], out, size);
  }
  return nullptr;
}

bool is_name_registered(std::string_view name) {
  LineFile in;
  if (name.empty() || !open_netdev_file(in, PATH_TOOL_NETDEV, kToolNetdevJournals)) return false;
  char line[kNetLineMax + 1];
  size_t length = 0;
  char entry_name[kNetWidenedMax + 1];
  while (read_netdev_file_line(in, line, length)) {
    if (netdev_line_name(std::string_view(line, length), entry_name) == name) return true;
  }
  return false;
}

// The folder of the temporary files (where the new content is built when
// no file can be made beside the network device file).
static std::string temp_dir() {
  const std::string_view t = PATH_TOOL_TEMP_TEMPLATE;
  return std::string(t.substr(0, t.rfind('/')));
}

// Under the lock: what a killed run left behind goes, and an in-place
// rewrite that it left unfinished is finished.
static int tidy_after_killed_runs() {
  const std::string_view t = PATH_TOOL_TEMP_TEMPLATE;
  remove_leftovers(temp_dir(), t.substr(t.rfind('/') + 1, t.size() - t.rfind('/') - 1 - 6));
  // Beside the file (the end of its links) and beside the saved configurations.
  const std::string target = resolve_link_target(PATH_TOOL_NETDEV);
  const std::string beside = target.substr(0, target.rfind('/') + 1);
  if (!target.empty()) remove_leftovers(beside, ".zksane_");
  if (beside != PATH_TOOL_DIR) remove_leftovers(PATH_TOOL_DIR, ".zksane_");
  FileError fail;
  return finish_journal(PATH_TOOL_NETDEV, PATH_TOOL_NETDEV_JOURNAL, &fail) ? TOOL_OK : report_file_error(fail);
}

int lock_netdev(FileLock& lock) {
  FileError fail;
  if (!lock_file(lock, PATH_TOOL_NETDEV_LOCK, &fail)) {
    // A read-only folder: the lock is taken on the file itself.
    FileError itself;
    if (fail.err != EROFS || !lock_file_itself(lock, PATH_TOOL_NETDEV, &itself)) return report_file_error(fail);
  }
  return tidy_after_killed_runs();
}

int begin_netdev_change(NetdevChange& change) {
  if (int status = lock_netdev(change.lock)) return status;
  FileError fail;
  return make_temp_file(change.tmp, PATH_TOOL_TEMP_TEMPLATE, &fail) ? TOOL_OK : report_file_error(fail);
}

bool rewrite_netdev(const char* from, const LineEdit& edit, FileError* fail) {
  return rewrite_unique_lines(PATH_TOOL_NETDEV, from, edit, fail, PATH_TOOL_NETDEV_JOURNAL, temp_dir().c_str());
}

bool replace_netdev(const std::function<bool(std::FILE*)>& write_content, FileError* fail) {
  return replace_file(PATH_TOOL_NETDEV, write_content, fail, PATH_TOOL_NETDEV_JOURNAL, temp_dir().c_str());
}

int stage_and_rewrite_netdev(const NetdevChange& change, std::string_view first_line, const LineEdit& edit) {
  FileError fail;
  if (!stage_file(change.tmp.path.c_str(), first_line, PATH_TOOL_NETDEV, &fail) ||
      !rewrite_netdev(change.tmp.path.c_str(), edit, &fail)) {
    return report_file_error(fail);
  }
  return TOOL_OK;
}

int check_netdev_readable() {
  // Without blocking: a FIFO at the path must not hang the check.
  const int fd = open(PATH_TOOL_NETDEV, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return TOOL_OK;
  }
  const int err = errno;
  if (err == ENOENT && is_absent(PATH_TOOL_NETDEV)) return TOOL_OK;
  return report_file_error({PATH_TOOL_NETDEV, err, {}});
}

// The value of `key` on the command line, whole: the text after the key up
// to the end of its argument or a tab.
static std::string arg_value(int count, char** args, const char* key) {
  const char* arg = find_arg(args, count, key);
  if (arg == nullptr) return {};
  const char* value = arg + std::strlen(key);
  return std::string(value, std::strcspn(value, "\t"));
}

// The model as typed: its whole argument, a tab included.
static std::string_view typed_model(int count, char** args) {
  const char* arg = find_arg(args, count, "model=");
  return arg != nullptr ? std::string_view(arg + std::strlen("model=")) : std::string_view();
}

// Length of the prefix that the backend's naming scheme 2 puts before the
// friendly name of the network scanner with number `number`: "net%02d:".
static size_t sane_prefix_length(size_t number) {
  char prefix[32];
  return static_cast<size_t>(std::snprintf(prefix, sizeof prefix, "net%02zu:", number));
}

// Refuses (after its message) a name whose SANE device name would be too
// long to open; the new entry takes the number after those registered.
static bool check_name_length(const std::string& name) {
  const size_t room = kSaneNameMax - sane_prefix_length(static_cast<size_t>(get_net_device_num()));
  if (name.size() <= room && name.size() <= kNetValueMax) return true;
  std::printf("Invalid name (%s): at most %zu characters\n", name.c_str(), std::min(room, kNetValueMax));
  return false;
}

// Refuses (after its message) a value that the backend would read
// otherwise than the tool writes it, or could not use: an IPv4 address it
// cannot read, a node name it cannot keep, a model outside the model
// characters, or a model that would end its quotes, the entry or the line
// early.
static bool check_usable(const Registration& reg, std::string_view typed) {
  if (!reg.ip.empty() && !check_ipaddress_is_valid(reg.ip.c_str())) {
    std::printf("Invalid IP address (%s)\n", reg.ip.c_str());
    return false;
  }
  if (!reg.node.empty() && !check_node_name(reg.node)) {
    std::printf("Invalid NODENAME (%s)\n", reg.node.c_str());
    return false;
  }
  if (!check_model_value(typed) || !check_model_name(reg.model)) {
    std::puts("Invalid model name");
    return false;
  }
  return true;
}

// The identifiers of a quoted model in the tool's catalogue.
static std::string ids_of(const std::string& quoted) {
  uint32_t vendor = 0, product = 0;
  if (!check_model_name_available(quoted.c_str()) || !get_ids_with_modelname(quoted.c_str(), &vendor, &product))
    return "Unknown";
  char ids[32];
  std::snprintf(ids, sizeof ids, "0x%x:0x%x", vendor, product);
  return ids;
}

bool get_config_from_commandline(int count, char** args, Registration& reg) {
  reg = Registration();
  reg.name = arg_value(count, args, "name=");
  reg.model = arg_value(count, args, "model=");
  reg.ip = arg_value(count, args, "ip=");
  reg.node = arg_value(count, args, "nodename=");
  // An address of blanks is no address; tabs, line breaks and form feeds
  // never reach the model.
  reform_line(reg.ip);
  reform_line(reg.node);
  reform_line2(reg.model);
  const bool named = !reg.name.empty();
  if (named && !check_friendly_name(reg.name.c_str())) {
    std::puts("Invalid name");
    return false;
  }
  if (named && is_name_registered(reg.name)) {
    std::printf("\"%s\" is already registered.\n", reg.name.c_str());
    return false;
  }
  if (reg.ip.empty() && reg.node.empty()) {
    std::puts("Invalid IP address or NODENAME");
    return false;
  }
  if (!check_usable(reg, typed_model(count, args))) return false;
  // Without a name the model stands for it, in its quotes, which the
  // backend removes: a blank would end it there.
  if (!named && reg.model.find(' ') != std::string::npos) {
    std::printf("Invalid name: a model with blanks (%s) needs a name= of its own\n", reg.model.c_str());
    return false;
  }
  if (!check_name_length(named ? reg.name : reg.model)) return false;
  reg.model = "\"" + reg.model + "\"";
  scan_model_directory();
  reg.ids = ids_of(reg.model);
  free_inifile_tree();
  if (!named) reg.name = reg.model;
  return true;
}

// The device entry for `reg`, line feed included; a node name wins over an
// IP address.
static std::string entry_line(const Registration& reg) {
  const bool node = !reg.node.empty();
  return "DEVICE=" + reg.name + " , " + reg.model + " , " + reg.ids + (node ? " , NODENAME=" : " , IP-ADDRESS=") +
         (node ? reg.node : reg.ip) + " \n";
}

int add_network_device(int count, char** args) {
  NetdevChange change;
  if (int status = begin_netdev_change(change)) return status;
  Registration reg;
  if (!get_config_from_commandline(count, args, reg)) return TOOL_REFUSED;
  return stage_and_rewrite_netdev(change, entry_line(reg), [](std::string&) {});
}

int remove_network_device(int count, char** args) {
  if (count < 3) return TOOL_OK;
  NetdevChange change;
  if (int status = begin_netdev_change(change)) return status;
  const char* tmp = change.tmp.path.c_str();
  int status = TOOL_OK;
  for (int i = 2; i < count; ++i) {
    FileError fail;
    if (!stage_file(tmp, "", PATH_TOOL_NETDEV, &fail)) return report_file_error(fail);
    const std::string_view name = args[i];
    // A name that no entry has changes nothing.
    if (!is_name_registered(name)) {
      status = report(TOOL_NOT_FOUND, name, "not registered in " PATH_TOOL_NETDEV);
      continue;
    }
    // Whole entries go, each leaving an empty line; text inside another
    // entry's values is never looked at.
    const LineEdit drop = [&](std::string& line) {
      char entry_name[kNetWidenedMax + 1];
      if (netdev_line_name(line, entry_name) == name) line.clear();
    };
    if (!rewrite_netdev(tmp, drop, &fail)) return report_file_error(fail);
  }
  return status;
}

// Prints `text` padded with blanks to 20 characters, with at least one blank.
static void print_padded(const char* text) {
  size_t len = std::strlen(text);
  std::printf("%s%*s", text, static_cast<int>(len < 20 ? 20 - len : 1), "");
}

void query_available_models() {
  std::puts("\nDevices on network");
  int num = get_net_device_num();
  char value[64];
  for (int i = 0; i < num; ++i) {
    std::printf("%3d ", i);
    print_padded(get_net_ini_value(i, NET_NAME, value, sizeof value) ? value : "");
    print_padded(get_net_ini_value(i, NET_MODEL, value, sizeof value) ? value : "");
    if (get_net_ini_value(i, NET_NODE, value, sizeof value) != nullptr) {
      std::printf("N:%s", value);
    } else if (get_net_ini_value(i, NET_IP, value, sizeof value) != nullptr) {
      std::printf("I:%s", value);
    }
    std::putchar('\n');
  }
}

// Runs one network configuration program with the optional argument, cut
// so that the path, a blank and the argument take at most 254 characters.
static int run_netconfig(const char* path, const char* argument) {
  std::vector<std::string> args{path};
  size_t room = 254 > std::strlen(path) + 1 ? 254 - std::strlen(path) - 1 : 0;
  if (argument != nullptr && argument[0] != '\0' && room > 0) args.emplace_back(argument, strnlen(argument, room));
  return run_and_wait(path, args);
}

void gui_add_network_device(const char* argument) {
  if (does_file_exist(PATH_TOOL_GNETCONFIG) && run_netconfig(PATH_TOOL_GNETCONFIG, argument) == 0) return;
  if (does_file_exist(PATH_TOOL_CNETCONFIG)) run_netconfig(PATH_TOOL_CNETCONFIG, argument);
}
