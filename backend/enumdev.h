// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The available-scanner list and its USB and network-device-file sources.
#pragma once

#include <libusb.h>

#include <cstdint>

#include "modelenum.h"

constexpr int AVAILABLE_SCANNER_MAX = 16;

struct AvailableScanner {
  char name[64];
  char model[64];
  char vendor[64];
  char sane_name[64];
  unsigned char location[32];  // UsbLocation, or the address text
  int32_t connection;          // 0 USB, 1 network
  // A network scanner's number, which names it in the naming schemes: a
  // registered scanner keeps its number when newer ones are registered
  // (the oldest registration is 0); mDNS finds follow the registrations.
  int32_t net_number;
};

// Deepest port path of a USB device (root port, then one port per hub).
constexpr int USB_PORT_PATH_MAX = 7;

struct UsbLocation {
  uint16_t vendor_id;
  uint16_t product_id;
  int32_t bus;
  int32_t port;
  uint8_t depth = 0;                   // ports in `ports`, 0 when unknown
  uint8_t ports[USB_PORT_PATH_MAX] = {};  // the port path, root port first
};
static_assert(sizeof(UsbLocation) <= 32);

struct AvailableScannerList {
  int32_t count;
  AvailableScanner records[AVAILABLE_SCANNER_MAX];
  int32_t next_net_number;  // the number the next network scanner added gets
};

extern AvailableScannerList available_scanner_list;

// One USB enumeration taken from libusb by the list builder.
struct UsbEnumeration {
  libusb_context* context;
  libusb_device** devices;
  int32_t count;
};

void initialize_available_scanners();
int32_t add_available_scanner_to_list(const char* name, const char* model, const char* vendor,
                                      int32_t connection, const void* location, int32_t limit);
int32_t enum_my_net_scanner(sd_list* list, int32_t other);
int32_t get_available_scanner_num();
AvailableScanner* select_available_scanner(int32_t index);
int32_t set_registored_scanner_name(int32_t index, const char* name);
const char* get_registored_scanner_name(int32_t index);

int32_t enum_my_usb_scanner(sd_list* list, int32_t other, UsbEnumeration* usb);
void remove_double_quotation(char* text);
void remove_vendor_name_and_postfix(char* text);

int32_t enum_my_net_scanner_from_ini(sd_list* list, int32_t other);

// Why a source leaves a scanner out, in its log line; null when the
// catalogue takes the model (`supported`, the result of
// is_supported_scanner, with the setting "Other" that the source applies).
const char* catalogue_refusal(int supported);
// The reason in the log line of a scanner that the list refused (the result
// of add_available_scanner_to_list, 0 or -1).
const char* list_refusal(int32_t result);
