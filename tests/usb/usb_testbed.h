// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Emulated USB devices for libusb, made with umockdev: sysfs entries with
// device and configuration descriptors, and an ioctl handler per device node
// that answers the string-descriptor requests (the manufacturer string) and
// counts how often the device is opened and closed. The program must run
// under umockdev-wrapper and create the testbed before libusb_init.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Manufacturer {
  Text,   // answers `manufacturer`
  None,   // the device descriptor names no manufacturer string
  Stall,  // every string request stalls
};

struct EmulatedUsbDevice {
  int bus = 1;
  std::string port = "1";  // sysfs name BUS-PORT, e.g. "3" or "2.4"
  uint16_t vendor = 0xf0a5;
  uint16_t product = 0x1234;
  Manufacturer manufacturer_kind = Manufacturer::Text;
  std::string manufacturer = "Pelora";
  bool node = true;    // false: no device node, so opening it fails
  bool config = true;  // false: no configuration, so its descriptor cannot be read
};

struct UsbTestbed;

// Creates the testbed with the devices; null (and a message on standard
// error) when the program does not run under umockdev-wrapper.
UsbTestbed* usb_testbed_create(const std::vector<EmulatedUsbDevice>& devices);
void usb_testbed_destroy(UsbTestbed* bed);
// Over every device: the files of device nodes open now, and the opens
// since the testbed was created.
int usb_testbed_open_handles(UsbTestbed* bed);
int usb_testbed_opens(UsbTestbed* bed);
// Waits (bounded) until every handle has been closed; true when they are.
bool usb_testbed_wait_all_closed(UsbTestbed* bed);

// Reads a device list: one device a line, "BUS PORT VID PID MANUFACTURER
// [nonode] [noconfig]", MANUFACTURER "-" for none and "!" for a stalling
// string request, "_" in it standing for a blank. Lines starting "#" are
// skipped. False on a malformed line.
bool usb_testbed_parse(const std::string& text, std::vector<EmulatedUsbDevice>& out);
