// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
#include "usb_testbed.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// Plays the kernel's part for libusb on emulated device nodes. usb_testbed_create() describes each
// device and its hubs to umockdev as text and attaches one of these handlers to every node. A
// control request then arrives at on_ioctl() twice: the submit fills in the answer and queues the
// URB, and a later reap hands it back in the same order. Connections are noted per handler, and
// the counting functions read them from the test's thread, hence the lock and the atomic. The
// signals carry plain handler pointers, so the testbed has to go before the handlers.
struct DeviceHandler {
  UMockdevIoctlBase* base = nullptr;
  Manufacturer kind = Manufacturer::Text;
  std::string manufacturer;
  std::mutex lock;
  std::deque<UMockdevIoctlData*> reapable;  // completed URBs, in order
  std::atomic<int> opens{0};
  std::vector<UMockdevIoctlClient*> clients;
};

// The device descriptor carries this number, and the host sends it back when it asks for the
// string.
constexpr uint8_t kStringManufacturer = 1;

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  // Two digits and the terminating null; the padding keeps 0x0a as "0a", so that every byte takes
  // two characters.
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

std::vector<uint8_t> descriptors(const EmulatedUsbDevice& d) {
  // Index 0 in a device descriptor means that there is no such string, so the host has nothing to
  // ask for.
  const uint8_t i_manufacturer = d.manufacturer_kind == Manufacturer::None ? 0 : kStringManufacturer;
  // USB puts the low byte first: vendor 0xf0a5 is stored as a5 f0. The last byte is the number of
  // configurations and has to agree with the block appended below.
  std::vector<uint8_t> v = {18,   1,    0x00, 0x02, 0x00, 0x00, 0x00, 64,
                            static_cast<uint8_t>(d.vendor & 0xff), static_cast<uint8_t>(d.vendor >> 8),
                            static_cast<uint8_t>(d.product & 0xff), static_cast<uint8_t>(d.product >> 8),
                            0x00, 0x01, i_manufacturer, 0, 0, static_cast<uint8_t>(d.config ? 1 : 0)};
  if (d.config) {
    // The total length of 18 covers both descriptors, 9 bytes each, and must change if an
    // interface or endpoint is added.
    const std::vector<uint8_t> config = {9, 2, 18, 0, 1, 1, 0, 0x80, 50,     // configuration, 18 bytes in all
                                         9, 4, 0, 0, 0, 0xff, 0, 0, 0};     // one vendor-specific interface
    v.insert(v.end(), config.begin(), config.end());
  }
  return v;
}

std::vector<uint8_t> string_descriptor(const DeviceHandler& h, uint8_t index) {
  // Index 0 asks for the list of languages, which libusb reads before it fetches a string as
  // ASCII.
  if (index == 0) return {4, 3, 0x09, 0x04};  // US English
  std::vector<uint8_t> d = {0, 3};
  // Each character becomes a UTF-16 unit with a zero high byte, which holds for ASCII text only.
  for (char c : h.manufacturer) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  // The length counts the two header bytes: "Pelora" gives 2 + 12 = 14. It is a single byte, so a
  // name can have at most 126 characters.
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

void complete_submit(DeviceHandler* h, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  GError* error = nullptr;
  UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
  if (urb_data == nullptr) {
    g_clear_error(&error);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  // The first 8 bytes of a control buffer are the setup packet, and the data follows it. A shorter
  // buffer could not be decoded below.
  if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  // The URB holds a pointer into the client's memory, so the buffer has to be resolved separately,
  // through the offset of that field.
  UMockdevIoctlData* buffer =
      umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer), urb->buffer_length, &error);
  if (buffer == nullptr) {
    g_clear_error(&error);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  uint8_t* setup = buffer->data;
  const unsigned value = setup[2] | (setup[3] << 8);
  const unsigned length = setup[6] | (setup[7] << 8);
  // This is a standard GET_DESCRIPTOR read from the device. The high byte of value is the
  // descriptor type and the low byte the index: 0x0301 asks for string 1.
  const bool string_request = setup[0] == 0x80 && setup[1] == 6 && (value >> 8) == 3;
  if (!string_request || h->kind == Manufacturer::Stall) {
    // A stall is the result of the transfer, not of the ioctl: the submit still succeeds, and the
    // host finds the error in the URB when it reaps it.
    urb->status = -EPIPE;
    urb->actual_length = 0;
  } else {
    const std::vector<uint8_t> d = string_descriptor(*h, value & 0xff);
    // The answer is cut to what the host asked for and then to the room behind the setup packet.
    // With 255 bytes asked for and room for them, "Pelora" returns its 14.
    size_t n = std::min<size_t>(d.size(), length);
    n = std::min<size_t>(n, static_cast<size_t>(urb->buffer_length - 8));
    std::memcpy(setup + 8, d.data(), n);
    urb->status = 0;
    urb->actual_length = static_cast<int>(n);
  }
  {
    std::lock_guard<std::mutex> g(h->lock);
    // The queue takes its own reference because the URB must outlive this call; complete_reap() or
    // usb_testbed_destroy() releases it.
    h->reapable.push_back(static_cast<UMockdevIoctlData*>(g_object_ref(urb_data)));
  }
  // Completed only after the URB is queued, so that a reap sent right after the submit finds it.
  umockdev_ioctl_client_complete(client, 0, 0);
}

void complete_reap(DeviceHandler* h, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* urb_data = nullptr;
  {
    std::lock_guard<std::mutex> g(h->lock);
    if (!h->reapable.empty()) {
      urb_data = h->reapable.front();
      h->reapable.pop_front();
    }
  }
  if (urb_data == nullptr) {
    // An empty queue is reported at once, for the blocking form of the request as well; this
    // handler never waits.
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return;
  }
  GError* error = nullptr;
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
  if (slot == nullptr) {
    g_clear_error(&error);
    // The URB has already left the queue, so its reference must be dropped on this path too.
    g_object_unref(urb_data);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  // Stores the URB's address as the client knows it, by which libusb finds the transfer it belongs
  // to.
  umockdev_ioctl_data_set_ptr(slot, 0, urb_data);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(urb_data);
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* h = static_cast<DeviceHandler*>(user);
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (request == USBDEVFS_SUBMITURB) {
    complete_submit(h, client, arg);
  } else if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    complete_reap(h, client, arg);
  } else {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
  }
  // TRUE tells umockdev that the request is dealt with; each branch above completes the client
  // exactly once.
  return TRUE;
}

// A client is one open file of the device node; it stays connected until
// that file is closed.
void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* h = static_cast<DeviceHandler*>(user);
  ++h->opens;
  std::lock_guard<std::mutex> g(h->lock);
  // The reference keeps the client object after its file is closed, so that it can still be asked
  // whether it is connected.
  h->clients.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
}

}  // namespace

struct UsbTestbed {
  UMockdevTestbed* bed = nullptr;
  // Held by pointer so that a handler keeps its address while the vector grows; the signal
  // callbacks were given that address.
  std::vector<std::unique_ptr<DeviceHandler>> handlers;
};

// The devices with the hubs they sit behind: a device at port "3.2" of bus 1
// (sysfs name 1-3.2) gets a hub at 1-3 ahead of it, so that libusb sees its
// whole port path. The hubs are of another vendor and have no device node.
std::vector<EmulatedUsbDevice> with_hubs(const std::vector<EmulatedUsbDevice>& devices) {
  std::vector<EmulatedUsbDevice> out;
  // Looks at the hubs added so far and at the requested devices. Two devices behind one hub share
  // it, and a requested device at the hub's port takes its place.
  auto listed = [&](int bus, const std::string& port) {
    for (const EmulatedUsbDevice& d : out)
      if (d.bus == bus && d.port == port) return true;
    for (const EmulatedUsbDevice& d : devices)
      if (d.bus == bus && d.port == port) return true;
    return false;
  };
  for (const EmulatedUsbDevice& d : devices) {
    // Cuts the path at each dot in turn: "3.2.1" gives "3" and then "3.2", so an outer hub is
    // added before the one behind it.
    for (size_t dot = d.port.find('.'); dot != std::string::npos; dot = d.port.find('.', dot + 1)) {
      const std::string hub_port = d.port.substr(0, dot);
      if (listed(d.bus, hub_port)) continue;
      EmulatedUsbDevice hub;
      hub.bus = d.bus;
      hub.port = hub_port;
      hub.vendor = 0x1d6b;  // not the maker's: discovery passes it over
      hub.product = 0x0002;
      hub.manufacturer_kind = Manufacturer::None;
      hub.node = false;
      out.push_back(hub);
    }
  }
  out.insert(out.end(), devices.begin(), devices.end());
  return out;
}

UsbTestbed* usb_testbed_create(const std::vector<EmulatedUsbDevice>& requested) {
  const std::vector<EmulatedUsbDevice> devices = with_hubs(requested);
  auto* t = new UsbTestbed;
  t->bed = umockdev_testbed_new();
  if (!umockdev_in_mock_environment()) {
    std::fprintf(stderr, "usb testbed: not in a umockdev environment: run the program under umockdev-wrapper\n");
    usb_testbed_destroy(t);
    return nullptr;
  }
  int devnum[256] = {};
  for (const EmulatedUsbDevice& d : devices) {
    const int bus = d.bus & 0xff;
    // Numbers run per bus and start at 2: the first device on bus 1 becomes bus/usb/001/002.
    const int dev = ++devnum[bus] + 1;
    char node[64];
    std::snprintf(node, sizeof node, "bus/usb/%03d/%03d", bus, dev);
    std::ostringstream text;
    text << "P: /devices/pci0000:00/0000:00:14.0/usb" << bus << "/" << bus << "-" << d.port << "\n";
    if (d.node) text << "N: " << node << "\n";
    // The doubled backslash writes a literal \n into the text, which umockdev reads as the newline
    // ending the attribute's value; the real newline ends the line of the description.
    text << "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/" << node << "\n"
         << "A: busnum=" << bus << "\\n\nA: devnum=" << dev << "\\n\n"
         << "H: descriptors=" << hex(descriptors(d)) << "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(t->bed, text.str().c_str(), &error)) {
      std::fprintf(stderr, "usb testbed: %s\n", error ? error->message : "cannot add a device");
      g_clear_error(&error);
      usb_testbed_destroy(t);
      return nullptr;
    }
    // Nothing can be opened without a node, so hubs and devices without one get no handler and add
    // nothing to the counts.
    if (!d.node) continue;
    auto h = std::make_unique<DeviceHandler>();
    h->kind = d.manufacturer_kind;
    h->manufacturer = d.manufacturer;
    h->base = umockdev_ioctl_base_new();
    g_signal_connect(h->base, "handle-ioctl", G_CALLBACK(on_ioctl), h.get());
    g_signal_connect(h->base, "client-connected", G_CALLBACK(on_connected), h.get());
    if (!umockdev_testbed_attach_ioctl(t->bed, ("/dev/" + std::string(node)).c_str(), h->base, &error)) {
      std::fprintf(stderr, "usb testbed: %s\n", error ? error->message : "cannot attach a handler");
      g_clear_error(&error);
      // This handler is not in the testbed's vector yet, so usb_testbed_destroy() would not
      // release its base.
      g_object_unref(h->base);
      usb_testbed_destroy(t);
      return nullptr;
    }
    t->handlers.push_back(std::move(h));
  }
  return t;
}

void usb_testbed_destroy(UsbTestbed* t) {
  if (t == nullptr) return;
  if (t->bed != nullptr) g_object_unref(t->bed);  // detaches the handlers
  for (auto& h : t->handlers) {
    // URBs that were submitted but never reaped still hold the queue's reference.
    for (UMockdevIoctlData* d : h->reapable) g_object_unref(d);
    for (UMockdevIoctlClient* c : h->clients) g_object_unref(c);
    g_object_unref(h->base);
  }
  delete t;
}

int usb_testbed_open_handles(UsbTestbed* t) {
  int n = 0;
  for (auto& h : t->handlers) {
    std::lock_guard<std::mutex> g(h->lock);
    for (UMockdevIoctlClient* c : h->clients) n += umockdev_ioctl_client_get_connected(c) ? 1 : 0;
  }
  return n;
}

int usb_testbed_opens(UsbTestbed* t) {
  int n = 0;
  for (auto& h : t->handlers) n += h->opens;
  return n;
}

bool usb_testbed_wait_all_closed(UsbTestbed* t) {
  // The handlers learn of a close on umockdev's own thread, a moment after
  // the close itself; this is a hang guard, not a timing condition.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Tested before the deadline, so a testbed with nothing open returns true without sleeping.
  while (usb_testbed_open_handles(t) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The line "1 2.4 f0a5 1234 Orvane_Imaging nonode" gives bus 1, port "2.4", vendor 0xf0a5, product
// 0x1234, the name "Orvane Imaging" and no device node.
bool usb_testbed_parse(const std::string& text, std::vector<EmulatedUsbDevice>& out) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    EmulatedUsbDevice d;
    std::string vid, pid, manufacturer, flag;
    // All five fields are required, which is why a missing manufacturer needs the "-" sign: a flag
    // in its place would be read as the name.
    if (!(f >> d.bus >> d.port >> vid >> pid >> manufacturer)) return false;
    d.vendor = static_cast<uint16_t>(std::stoul(vid, nullptr, 16));
    d.product = static_cast<uint16_t>(std::stoul(pid, nullptr, 16));
    if (manufacturer == "-") {
      d.manufacturer_kind = Manufacturer::None;
    } else if (manufacturer == "!") {
      d.manufacturer_kind = Manufacturer::Stall;
    } else {
      for (char& c : manufacturer)
        if (c == '_') c = ' ';
      d.manufacturer = manufacturer;
    }
    while (f >> flag) {
      if (flag == "nonode") {
        d.node = false;
      } else if (flag == "noconfig") {
        d.config = false;
      } else {
        return false;
      }
    }
    // Devices are added to what out already holds, and those read before a malformed line stay in
    // it.
    out.push_back(d);
  }
  return true;
}
