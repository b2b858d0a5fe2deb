// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The available-scanner list and two of its sources: the maker's scanners
// on the USB buses and the network scanners registered in the network
// device file. mDNS finds come from avahi.cpp.
#include "enumdev.h"

#include <dirent.h>
#include <strings.h>

#include <atomic>
#include <cerrno>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "avahi.h"
#include "ini.h"
#include "netdevfile.h"
#include "paths.h"
#include "textin.h"

static constexpr const char kUnit[] = "enumdev";

AvailableScannerList available_scanner_list = {};

namespace {

constexpr size_t kTextMax = sizeof(AvailableScanner::name) - 1;  // 63
constexpr size_t kAddressMax = 31;
constexpr int32_t kConnectionUsb = 0;
constexpr int32_t kConnectionNet = 1;
constexpr int32_t kSourceLimit = 16;
constexpr int32_t kMdnsLimit = 8;

// Every text of a record comes from outside (catalogue, device, file,
// network) and ends up in a SANE string: it is copied as whole, valid UTF-8
// characters without control characters.
void copy_text(char* out, size_t out_size, const char* text) {
  copy_outside_text(out, out_size, text != nullptr ? std::string_view(text) : std::string_view());
}

// The address text of a network record, at most 31 characters.
std::string_view address_of(const void* location) {
  const char* text = static_cast<const char*>(location);
  return std::string_view(text, strnlen(text, kAddressMax));
}

bool address_listed(std::string_view address) {
  for (int32_t i = 0; i < available_scanner_list.count; ++i) {
    const AvailableScanner& r = available_scanner_list.records[i];
    if (r.connection == kConnectionNet && address_of(r.location) == address) return true;
  }
  return false;
}

// Position of `needle` in `text` compared without regard to case, or npos.
size_t find_nocase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
  return std::string_view::npos;
}

// A model admitted through the catalogue's wildcard entry: "*" and the name,
// at most 63 characters in all.
void mark_as_other(char (&out)[64], const char* model) {
  out[0] = '*';
  copy_text(out + 1, sizeof out - 1, model);
}

void drop_prefix_nocase(char* text, std::string_view prefix) {
  if (strncasecmp(text, prefix.data(), prefix.size()) == 0)
    std::memmove(text, text + prefix.size(), std::strlen(text + prefix.size()) + 1);
}

void cut_at_nocase(char* text, std::string_view needle) {
  const size_t at = find_nocase(text, needle);
  if (at != std::string_view::npos) text[at] = '\0';
}

// No scanner found while the model folder cannot be opened: without a
// catalogue no scanner is ever offered, which a front end's user would
// not learn from its "no devices" alone. Said on standard error once in
// the process (a front end may initialise the backend again and again).
void say_model_folder_missing() {
  DIR* dir = opendir(PATH_BACKEND_MODEL_DIR);
  if (dir != nullptr) {
    closedir(dir);
    return;
  }
  const int err = errno;
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  std::fprintf(stderr, "pelora1: cannot open the model folder %s: %s; no scanner is offered without it\n",
               PATH_BACKEND_MODEL_DIR, std::strerror(err));
}

}  // namespace

int32_t add_available_scanner_to_list(const char* name, const char* model, const char* vendor,
                                      int32_t connection, const void* location, int32_t limit) {
  AvailableScannerList& list = available_scanner_list;
  if (connection == kConnectionNet && location != nullptr && address_listed(address_of(location))) return -1;
  if (list.count >= limit || list.count >= AVAILABLE_SCANNER_MAX) return 0;
  AvailableScanner& r = list.records[list.count];
  r = {};
  copy_text(r.name, sizeof r.name, name);
  copy_text(r.model, sizeof r.model, model);
  copy_text(r.vendor, sizeof r.vendor, vendor);
  if (location != nullptr) {
    if (connection == kConnectionNet) {
      const std::string_view address = address_of(location);
      std::memcpy(r.location, address.data(), address.size());
    } else {
      std::memcpy(r.location, location, sizeof r.location);
    }
  }
  r.connection = connection;
  r.net_number = connection == kConnectionNet ? list.next_net_number++ : 0;
  return ++list.count;
}

int32_t get_available_scanner_num() { return available_scanner_list.count; }

AvailableScanner* select_available_scanner(int32_t index) {
  if (index < 0 || index >= AVAILABLE_SCANNER_MAX) return nullptr;
  return &available_scanner_list.records[index];
}

int32_t set_registored_scanner_name(int32_t index, const char* name) {
  AvailableScanner* r = select_available_scanner(index);
  if (r == nullptr || name == nullptr || strnlen(name, sizeof r->sane_name) >= sizeof r->sane_name) return -1;
  std::strcpy(r->sane_name, name);
  return 0;
}

const char* get_registored_scanner_name(int32_t index) {
  const AvailableScanner* r = select_available_scanner(index);
  return r != nullptr ? r->sane_name : "";
}

void remove_double_quotation(char* text) {
  if (text == nullptr || text[0] != '"') return;
  std::memmove(text, text + 1, std::strlen(text + 1) + 1);
  if (char* quote = std::strchr(text, '"')) *quote = '\0';
}

void remove_vendor_name_and_postfix(char* text) {
  if (text == nullptr) return;
  drop_prefix_nocase(text, "Pelora ");
  drop_prefix_nocase(text, "Pelora_");
  cut_at_nocase(text, " series");
  cut_at_nocase(text, "_series");
}

int32_t enum_my_net_scanner(sd_list* list, int32_t other) {
  const int32_t from_file = enum_my_net_scanner_from_ini(list, other);
  const int32_t from_mdns = enum_my_net_scanner_from_mdns(kMdnsLimit, list, other);
  return (from_file > 0 ? from_file : 0) + (from_mdns > 0 ? from_mdns : 0);
}

void initialize_available_scanners() {
  const int32_t other = get_inifile_int("Other", 0);
  available_scanner_list = {};

  UsbEnumeration usb = {};
  if (libusb_init(&usb.context) == 0) {
    libusb_set_option(usb.context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    const ssize_t n = libusb_get_device_list(usb.context, &usb.devices);
    usb.count = n > 0 ? static_cast<int32_t>(n) : 0;
    if (n < 0) usb.devices = nullptr;
  } else {
    ERROR_POINT();
    LOG_LINE(3, "libusb_init error\n");
    usb.context = nullptr;
  }

  if (sd_list* list = init_support_devices_list()) {
    scan_model_directory(&list);
    build_model_index(list);
    enum_my_usb_scanner(list, other, &usb);
    enum_my_net_scanner(list, other);
    delete_support_devices_list(list);
  }

  if (usb.devices != nullptr) libusb_free_device_list(usb.devices, 1);
  if (usb.context != nullptr) libusb_exit(usb.context);
  if (available_scanner_list.count == 0) say_model_folder_missing();
}

// ---------------------------------------------------------------------------
// USB discovery

namespace {

constexpr int kStringDescriptorSize = 1024;
constexpr const char kDefaultManufacturer[] = "pelora";

// Closes a device handle when it goes out of scope.
struct UsbHandle {
  libusb_device_handle* handle = nullptr;
  UsbHandle() = default;
  UsbHandle(const UsbHandle&) = delete;
  UsbHandle& operator=(const UsbHandle&) = delete;
  ~UsbHandle() {
    if (handle != nullptr) libusb_close(handle);
  }
};

bool config_descriptor_readable(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_config_descriptor(device, 0, &config) != 0 || config == nullptr) return false;
  libusb_free_config_descriptor(config);
  return true;
}

void read_manufacturer(libusb_device_handle* handle, uint8_t index, char (&out)[64]) {
  unsigned char text[kStringDescriptorSize] = {};
  const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
  if (n < 0) {
    copy_text(out, sizeof out, kDefaultManufacturer);
    return;
  }
  copy_outside_text(out, sizeof out, std::string_view(reinterpret_cast<const char*>(text),
                                                     std::min<size_t>(static_cast<size_t>(n), kTextMax)));
}

// The catalogue's name for a product identifier; for a product that the
// catalogue does not list, a name made from the identifier.
void catalogue_name(sd_list* list, uint16_t product_id, char (&out)[64]) {
  if (get_name_by_pid(list, product_id, out, sizeof out) == 1) return;
  std::snprintf(out, sizeof out, "Unknown(0x%04x)", product_id);
}

}  // namespace

namespace {

// Looks at one device: a supported scanner of the maker is offered to the
// list. False when its configuration cannot be read, which ends USB
// discovery. A device that was opened is closed on every path.
bool offer_usb_device(sd_list* list, int32_t other, libusb_device* device) {
  libusb_device_descriptor desc = {};
  if (libusb_get_device_descriptor(device, &desc) != 0) return true;
  if (desc.idVendor != PELORA_USB_VENDOR_ID) return true;

  UsbHandle open;
  const int opened = libusb_open(device, &open.handle);
  if (opened != 0 || open.handle == nullptr) {
    // Named so that the administrator finds the device; a refusal says what grants the access.
    LOG_LINE(3, "libusb_open error %d: bus %d port %d, %04x:%04x%s\n", opened, libusb_get_bus_number(device),
             libusb_get_port_number(device), desc.idVendor, desc.idProduct,
             opened == LIBUSB_ERROR_ACCESS ? ": access denied: the udev rule or the group scanner" : "");
    open.handle = nullptr;
    return true;
  }
  if (!config_descriptor_readable(device)) {
    ERROR_POINT();
    LOG_LINE(3, "libusb_get_config_descriptor error\n");
    return false;
  }

  char vendor[64];
  read_manufacturer(open.handle, desc.iManufacturer, vendor);
  char name[64];
  catalogue_name(list, desc.idProduct, name);
  char model[64];
  copy_text(model, sizeof model, name);

  unsigned char location[sizeof(AvailableScanner::location)] = {};
  UsbLocation where = {desc.idVendor, desc.idProduct, libusb_get_bus_number(device),
                       libusb_get_port_number(device), 0, {}};
  const int depth = libusb_get_port_numbers(device, where.ports, USB_PORT_PATH_MAX);
  if (depth > 0) where.depth = static_cast<uint8_t>(depth);
  std::memcpy(location, &where, sizeof where);

  const int supported = is_supported_scanner(model, list, desc.idProduct);
  bool taken = supported == 1;
  if (supported == 2 && other == 1) {
    mark_as_other(model, name);
    taken = true;
  }
  if (taken && model[0] != '\0')
    add_available_scanner_to_list(name, model, vendor, kConnectionUsb, location, kSourceLimit);
  return true;
}

}  // namespace

int32_t enum_my_usb_scanner(sd_list* list, int32_t other, UsbEnumeration* usb) {
  if (usb == nullptr || usb->count <= 0 || usb->devices == nullptr) return -1;
  for (int32_t i = 0; i < usb->count && usb->devices[i] != nullptr; ++i)
    if (!offer_usb_device(list, other, usb->devices[i])) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Network device file

const char* catalogue_refusal(int supported) {
  switch (supported) {
    case 1: return nullptr;
    case 2: return "model known only through the catalogue's wildcard entry, which \"Other\" does not admit";
    case 3: return "model listed in the catalogue with another product";
    default: return "model not in the model catalogue";
  }
}

const char* list_refusal(int32_t result) {
  return result < 0 ? "address already listed under another name" : "list of 16 scanners full";
}

namespace {

// A registered entry that took a place in the list: its place and its
// entry number (file order, newest first).
struct Placed {
  int32_t at;
  int32_t entry;
};

// Offers one usable entry to the list. The place it took, or -1.
int32_t offer_entry(const NetDeviceEntry& e, sd_list* list, int32_t other) {
  // Once the list is full no lookup can change the outcome.
  if (available_scanner_list.count >= kSourceLimit) {
    LOG_LINE(3, "netdevice entry %s at %s skipped: %s\n", e.name, e.address, list_refusal(0));
    return -1;
  }
  char model[64];
  int supported = is_supported_scanner(e.model, list, -1);
  if (supported == 1) {
    copy_text(model, sizeof model, e.model);
  } else if (supported == 2 && other == 1) {
    mark_as_other(model, e.model);
    supported = 1;
  }
  if (const char* why = catalogue_refusal(supported)) {
    LOG_LINE(3, "netdevice entry %s (model \"%s\") skipped: %s\n", e.name, e.model, why);
    return -1;
  }
  char location[sizeof(AvailableScanner::location)] = {};
  std::memcpy(location, e.address, std::strlen(e.address));  // at most kNetAddressMax characters
  const int32_t result = add_available_scanner_to_list(e.name, model, "Pelora", kConnectionNet, location, kSourceLimit);
  if (result > 0) return result - 1;
  LOG_LINE(3, "netdevice entry %s at %s skipped: %s\n", e.name, e.address, list_refusal(result));
  return -1;
}

}  // namespace

namespace {

// Offers the entries of the open file in file order; the number added.
int32_t offer_registered(NetdevRead& in, sd_list* list, int32_t other) {
  Placed placed[AVAILABLE_SCANNER_MAX];
  int32_t added = 0;
  int32_t entries = 0;
  char line[kNetLineMax + 1];
  size_t length = 0;
  while (read_netdev_file_line(in, line, length)) {
    NetDeviceEntry e;
    const NetLineKind kind = read_netdev_line(std::string_view(line, length), e);
    if (kind == NetLineKind::Other || kind == NetLineKind::Log) continue;
    // An entry without an address names no scanner that could be reached;
    // a cut address would name another one.
    if (kind == NetLineKind::NoAddress) {
      LOG_LINE(3, "netdevice entry %s has no address: skipped\n", e.name);
      continue;
    }
    if (kind == NetLineKind::Unreadable) {
      LOG_LINE(3, "netdevice entry %s skipped: model not in double quotes or not of the model characters\n",
               e.name);
      continue;
    }
    if (kind == NetLineKind::LongAddress) {
      LOG_LINE(3, "netdevice entry %s skipped: address %s longer than %d characters\n", e.name, e.address,
               static_cast<int>(kNetAddressMax));
      continue;
    }
    const int32_t at = offer_entry(e, list, other);
    if (at >= 0 && added < AVAILABLE_SCANNER_MAX) placed[added++] = {at, entries};
    ++entries;
  }
  // Numbers count from the oldest entry (the last in the file), so that a
  // new registration on top renames none of those before it.
  for (int32_t i = 0; i < added; ++i)
    available_scanner_list.records[placed[i].at].net_number = entries - 1 - placed[i].entry;
  available_scanner_list.next_net_number = entries;
  return added;
}

}  // namespace

int32_t enum_my_net_scanner_from_ini(sd_list* list, int32_t other) {
  static const char* const kJournals[] = {PATH_BACKEND_NETDEV ".journal", PATH_TOOL_NETDEV ".journal", nullptr};
  // The list as the earlier sources left it, for a read that must be made again.
  const AvailableScannerList before = available_scanner_list;
  for (int attempt = 1;; ++attempt) {
    NetdevRead in;
    if (!open_netdev_file(in, PATH_BACKEND_NETDEV, kJournals, kNetDeviceFileBudget)) {
      LOG_LINE(3, "oops:inifile(%s) error:", PATH_BACKEND_NETDEV);
      return -1;
    }
    const int32_t added = offer_registered(in, list, other);
    if (netdev_read_was_whole(in) || attempt == kNetReadAttempts) {
      if (in.in.cut)
        LOG_LINE(3, "network device file %s is larger than %zu bytes: the entries after them were left out\n",
                 PATH_BACKEND_NETDEV, kNetDeviceFileBudget);
      return added;
    }
    // Rewritten in place while it was read: what was read may hold parts
    // of two contents.
    LOG_LINE(3, "network device file %s changed while it was read: read again\n", PATH_BACKEND_NETDEV);
    available_scanner_list = before;
  }
}
