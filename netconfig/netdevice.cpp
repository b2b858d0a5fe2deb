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
#include <set>

#include "fileio.h"
#include "models.h"
#include "netdevfile.h"
#include "orvanescan3config.h"
#include "paths.h"
#include "process.h"
#include "report.h"
#include "textin.h"

std::vector<NetRecord> root_netini;

std::string shown(std::string_view text, size_t most) {
  char out[kNetValueMax + 1];
  return std::string(out, copy_outside_text(out, std::min(most, kNetValueMax) + 1, text));
}

// The record of a device entry: the values as the backend reads and shows
// them, the model in its double quotes as the file writes it; the address
// as it stands (it is what ping gets).
static NetRecord record_of(const NetDeviceEntry& e) {
  NetRecord rec;
  rec.value[NET_NAME] = shown(e.name);
  rec.value[NET_MODEL] = "\"" + shown(e.model, kNetValueMax - 2) + "\"";
  rec.value[NET_IDS] = shown(e.ids);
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

size_t netini_backend_entries = 0;
bool netini_cut = false;

// Reads the tool's network device file, at most kToolNetdevBudget bytes:
// `each` gets every line (at most `line_max` characters of it kept) and the
// number of bytes read up to its end, and may stop the read (false). A file
// rewritten in place while it was read is read again, `restart` called
// first. false when the file cannot be opened; `cut` tells whether it is
// larger than the tool reads.
static bool read_tool_netdev(size_t line_max, const std::function<void()>& restart,
                             const std::function<bool(std::string_view, size_t)>& each, bool& cut) {
  std::vector<char> line(line_max + 1);
  for (int attempt = 1;; ++attempt) {
    NetdevRead in;
    if (!open_netdev_file(in, PATH_TOOL_NETDEV, kToolNetdevJournals, kToolNetdevBudget)) return false;
    size_t length = 0;
    while (read_whole_line(in.in, line.data(), line.size(), &length)) {
      if (!each(std::string_view(line.data(), length), kToolNetdevBudget - in.in.budget)) break;
    }
    cut = in.in.cut;
    if (netdev_read_was_whole(in) || attempt == kNetReadAttempts) return true;
    restart();
  }
}

int init_netini() {
  root_netini.clear();
  netini_backend_entries = 0;
  const auto restart = [] {
    root_netini.clear();
    netini_backend_entries = 0;
  };
  NetRecord rec;
  const auto each = [&](std::string_view line, size_t read) {
    if (!parse_netdev_line(line, rec)) return true;
    root_netini.push_back(rec);
    // The backend reads no further than its budget.
    if (read <= kNetDeviceFileBudget) ++netini_backend_entries;
    return true;
  };
  if (!read_tool_netdev(kNetLineMax, restart, each, netini_cut)) return -1;
  return static_cast<int>(root_netini.size());
}

int check_netdev_whole() {
  if (!netini_cut) return TOOL_OK;
  char reason[160];
  std::snprintf(reason, sizeof reason, "larger than %zu bytes, more than the tool reads: shorten it by hand",
                kToolNetdevBudget);
  return report(TOOL_FILE_ERROR, PATH_TOOL_NETDEV, reason);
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
  if (name.empty()) return false;
  bool found = false, cut = false;
  read_tool_netdev(kToolLineMax, [&] { found = false; }, [&](std::string_view line, size_t) {
    found = netdev_line_name(line) == name;
    return !found;
  }, cut);
  return found;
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
  FileError fail;
  const std::string target = resolve_trusted(PATH_TOOL_NETDEV, &fail);
  if (target.empty()) return report_file_error(fail);
  const std::string beside = target.substr(0, target.rfind('/') + 1);
  remove_leftovers(beside, ".zksane_");
  if (beside != PATH_TOOL_DIR) remove_leftovers(PATH_TOOL_DIR, ".zksane_");
  bool kept_edit = false;
  if (!finish_journal(PATH_TOOL_NETDEV, PATH_TOOL_NETDEV_JOURNAL, &fail, &kept_edit)) return report_file_error(fail);
  if (kept_edit)
    report(TOOL_OK, "warning", PATH_TOOL_NETDEV ": changed since a rewrite of it was cut short: the change is kept "
                               "and the rest of the rewrite dropped");
  return TOOL_OK;
}

int lock_netdev(FileLock& lock) {
  FileError fail;
  // Before anything is written beside the file (its lock, its journal): as
  // root, no link on its way that another user could have planted.
  if (resolve_trusted(PATH_TOOL_NETDEV, &fail).empty()) return report_file_error(fail);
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
  FileError fail;
  const int fd = open_regular(PATH_TOOL_NETDEV, O_RDONLY, 0, false, &fail);
  if (fd >= 0) {
    close(fd);
    return TOOL_OK;
  }
  if (fail.err == ENOENT && is_absent(PATH_TOOL_NETDEV)) return TOOL_OK;
  if (fail.err == EISDIR) fail.reason = "not a regular file";
  return report_file_error(fail);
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

// The address of a record (node name or IP address), as the backend
// compares addresses.
static const std::string& address_of(const NetRecord& rec) {
  return rec.value[NET_NODE].empty() ? rec.value[NET_IP] : rec.value[NET_NODE];
}

// Prints "orvanescan3config: warning: ..." on standard error.
static void warn(const std::string& text) { report(TOOL_OK, "warning", text); }

// Names of `names` for a message: the first ten, and how many more.
static std::string name_list(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size() && i < 10; ++i) text += (i > 0 ? ", " : "") + names[i];
  if (names.size() > 10) {
    char more[48];
    std::snprintf(more, sizeof more, " and %zu more", names.size() - 10);
    text += more;
  }
  return text;
}

// After a registration: what the backend will make of it, said where it
// will not offer a scanner. The list holds the file as it was before.
static void warn_what_the_backend_offers(const Registration& reg) {
  const std::string name = shown(reg.name), model = shown(reg.model);
  if (reg.ids == "Unknown")
    warn("model " + model + " is not in the model catalogue: the backend offers no scanner of a model that "
         "its catalogue lacks");
  // Entries of models that the catalogue lacks take no place and hide no
  // other entry of their address.
  const bool known = reg.ids != "Unknown";
  scan_model_directory();
  std::vector<const NetRecord*> offered_before;
  for (size_t i = 0; i < root_netini.size() && i < netini_backend_entries; ++i) {
    if (check_model_name_available(root_netini[i].value[NET_MODEL].c_str())) offered_before.push_back(&root_netini[i]);
  }
  free_inifile_tree();
  const std::string& address = reg.node.empty() ? reg.ip : reg.node;
  std::vector<std::string> shadowed;
  for (const NetRecord* rec : offered_before) {
    if (known && address_of(*rec) == address) shadowed.push_back(rec->value[NET_NAME]);
  }
  if (!shadowed.empty())
    warn("address " + shown(address) + " is already registered as " + name_list(shadowed) +
         ": the backend offers one scanner of an address, the newest entry " + name + ", and leaves out " +
         name_list(shadowed));
  // The backend offers the entries in file order, the new one first, one
  // per address, at most kBackendScanners in all.
  std::set<std::string> addresses;
  if (known) addresses.insert(address);
  std::vector<std::string> left_out;
  size_t offered = known ? 1 : 0;
  for (const NetRecord* rec : offered_before) {
    if (!addresses.insert(address_of(*rec)).second) continue;
    if (++offered > kBackendScanners) left_out.push_back(rec->value[NET_NAME]);
  }
  if (!left_out.empty())
    warn(std::to_string(offered) + " scanners of the catalogue's models are registered, the backend offers at most " +
         std::to_string(kBackendScanners) + " (fewer with USB scanners connected): the oldest are left out: " +
         name_list(left_out));
}

int add_network_device(int count, char** args) {
  NetdevChange change;
  if (int status = begin_netdev_change(change)) return status;
  if (init_netini() >= 0 && check_netdev_whole() != TOOL_OK) return TOOL_FILE_ERROR;
  Registration reg;
  if (!get_config_from_commandline(count, args, reg)) return TOOL_REFUSED;
  if (int status = stage_and_rewrite_netdev(change, entry_line(reg), [](std::string&) {})) return status;
  warn_what_the_backend_offers(reg);
  return TOOL_OK;
}

// A name to remove as the file's reader takes names: a name in double
// quotes (that of a registration without a name of its own) loses them.
static std::string_view unquoted(std::string_view name) {
  if (!name.starts_with('"')) return name;
  name.remove_prefix(1);
  return name.substr(0, name.find('"'));
}

int remove_network_device(int count, char** args) {
  if (count < 3) return TOOL_OK;
  NetdevChange change;
  if (int status = begin_netdev_change(change)) return status;
  if (init_netini() >= 0 && check_netdev_whole() != TOOL_OK) return TOOL_FILE_ERROR;
  const char* tmp = change.tmp.path.c_str();
  int status = TOOL_OK;
  for (int i = 2; i < count; ++i) {
    FileError fail;
    if (!stage_file(tmp, "", PATH_TOOL_NETDEV, &fail)) return report_file_error(fail);
    const std::string_view name = unquoted(args[i]);
    // A name that no entry has changes nothing.
    if (!is_name_registered(name)) {
      status = report(TOOL_NOT_FOUND, shown(args[i], kToolLineMax), "not registered in " PATH_TOOL_NETDEV);
      continue;
    }
    // Whole entries go, each leaving an empty line; text inside another
    // entry's values is never looked at. The name is taken as the check
    // above took it.
    const LineEdit drop = [&](std::string& line) {
      if (netdev_line_name(std::string_view(line).substr(0, kToolLineMax)) == name) line.clear();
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
      std::printf("N:%s", shown(value).c_str());
    } else if (get_net_ini_value(i, NET_IP, value, sizeof value) != nullptr) {
      std::printf("I:%s", shown(value).c_str());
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
