// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The backend's model catalogue: the support devices list read from the
// model directory.
#pragma once

#include <cstddef>
#include <cstdint>

struct SupportDevice {
  char name[32];
  uint16_t pid;
};

// One growable block: this header, `capacity` entries, then the end marker
// MARK at `size` bytes from the start of the block. `capacity` grows two
// entries at a time; the block itself has storage for `room` entries (and
// the marker after them), which grows geometrically, so that filling the
// list costs time linear in its length.
struct sd_list {
  int32_t count;
  int32_t capacity;
  int32_t size;
  int32_t room;
};

constexpr int32_t SD_LIST_MARK = 0x5453414c;  // the characters "LAST"

inline SupportDevice* sd_entries(sd_list* list) {
  return reinterpret_cast<SupportDevice*>(list + 1);
}

sd_list* init_support_devices_list();
void delete_support_devices_list(sd_list* list);
void check_support_devices_list(sd_list* list);
int scan_model_directory(sd_list** list_ref);
sd_list* add_element(sd_list* list, const char* line);
int parse_line(const char* line, char* name_out, size_t name_size, int32_t* id_out);
// Builds the index through which is_supported_scanner looks models up in
// `list` (a hash table: constant time on average), once the list is filled; the
// index serves as long as the list keeps its address and length, and goes
// with delete_support_devices_list or free_model_index. Without it (no
// memory) the lookups walk the list.
void build_model_index(sd_list* list);
void free_model_index();
// 0 unknown, 1 supported, 2 admitted by the wildcard entry, 3 other product id.
int is_supported_scanner(const char* model_name, sd_list* list, int64_t product_id);
int get_name_by_pid(sd_list* list, int64_t product_id, char* out, size_t out_size);
