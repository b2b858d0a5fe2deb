// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The configuration tool's model catalogue, read from model files.
#include "models.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "fileio.h"
#include "paths.h"
#include "scramble.h"
#include "textin.h"

std::vector<ModelRecord> root_adv_model;

// Longest line the tool reads from a model file.
static constexpr size_t kModelLineMax = 1023;
// Value of a number field that the line does not have.
static constexpr int32_t kMissing = 65535;

static void remove_chars(std::string& text, std::string_view chars) {
  std::erase_if(text, [&](char c) { return chars.find(c) != std::string_view::npos; });
}

void reform_line(std::string& text) { remove_chars(text, " \t\r\n\f"); }
void reform_line2(std::string& text) { remove_chars(text, "\t\r\n\f"); }

static bool is_space(char c) { return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0'; }

// The comma-separated fields of a model line, taken one after the other.
struct FieldCursor {
  std::string_view rest;
  bool more = true;
};

// Takes the next field: false when no field is left.
static bool get_1_element(FieldCursor& cur, std::string_view& field) {
  if (!cur.more) return false;
  size_t comma = cur.rest.find(',');
  field = cur.rest.substr(0, comma);
  if (comma == std::string_view::npos) {
    cur.more = false;
    cur.rest = {};
  } else {
    cur.rest.remove_prefix(comma + 1);
  }
  return true;
}

// A text field read as "%s" would read it, cut to `max` characters. A field
// without text leaves `out` as it was; a missing field empties it.
static void take_text(FieldCursor& cur, std::string& out, size_t max) {
  std::string_view field;
  if (!get_1_element(cur, field)) {
    out.clear();
    return;
  }
  size_t start = 0;
  while (start < field.size() && is_space(field[start])) ++start;
  size_t end = start;
  while (end < field.size() && !is_space(field[end])) ++end;
  if (end > start) out = std::string(field.substr(start, std::min(end - start, max)));
}

// A decimal number read from the start of the field, as "%d" would read it.
static bool read_decimal(std::string_view field, int32_t& out) {
  size_t i = 0;
  while (i < field.size() && is_space(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '-' || field[i] == '+')) negative = field[i++] == '-';
  if (i >= field.size() || field[i] < '0' || field[i] > '9') return false;
  int64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    if (value < (int64_t{1} << 40)) value = value * 10 + (field[i] - '0');
  }
  out = static_cast<int32_t>(negative ? -value : value);
  return true;
}

// A number field; a missing field gives kMissing, an unreadable one keeps `out`.
static void take_number(FieldCursor& cur, int32_t& out) {
  std::string_view field;
  if (!get_1_element(cur, field)) {
    out = kMissing;
    return;
  }
  read_decimal(field, out);
}

// Field 1: "0x%x" (product) or "0x%x:0x%x" (vendor, product), read by the
// C library's own conversion (sign, second prefix, values wider than 32
// bits) from the field, which is at most 55 characters and ends there.
static void read_identifiers(const std::string& text, ModelRecord& rec) {
  if (text.find(":0x") != std::string::npos) {
    std::sscanf(text.c_str(), "0x%x:0x%x", &rec.vendor, &rec.product);
  } else {
    std::sscanf(text.c_str(), "0x%x", &rec.product);
  }
}

int parse_and_add_model_info(std::string_view line) {
  std::string text(line.substr(0, line.find('\0')));
  reform_line(text);
  try {
    root_adv_model.emplace_back();
  } catch (const std::bad_alloc&) {
    return -1;
  }
  ModelRecord& rec = root_adv_model.back();
  FieldCursor cur{text};
  std::string ids;
  take_text(cur, ids, 55);
  rec.product = 0xFFFF;
  rec.vendor = PELORA_USB_VENDOR_ID;
  read_identifiers(ids, rec);
  take_number(cur, rec.type);
  take_number(cur, rec.type2);
  take_text(cur, rec.model, 127);
  take_number(cur, rec.re);
  take_number(cur, rec.we);
  take_text(cur, rec.cm1, 63);
  take_text(cur, rec.cm2, 63);
  take_text(cur, rec.cm3, 67);
  rec.type %= 100;
  return 0;
}

int get_model_structure(const char* path) {
  LineFile in;
  if (!open_line_file(in, path, kModelFileBudget)) return 0;
  char line[kModelLineMax + 1];
  bool in_section = false;
  int count = 0;
  size_t length = 0;
  for (size_t before = in.budget; read_whole_line(in, line, sizeof line, &length); before = in.budget) {
    // The line end read with the line: a carriage return before the line
    // feed belongs to the line here, so that a line of a carriage return
    // alone is a model line (with an empty model name), as the tool has
    // always read it.
    const size_t line_end = std::feof(in.file) ? 0 : 1;
    if (length + 1 < sizeof line - 1 && before - in.budget == length + 1 + line_end) {
      line[length] = '\r';
      line[length + 1] = '\0';
    }
    decode(line);
    if (!in_section) {
      in_section = std::strncmp(line, "[Support Model]", 15) == 0;
      continue;
    }
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '#') continue;
    if (*p == '[') break;
    ++count;
    parse_and_add_model_info(p);
  }
  return count;
}

int scan_model_directory() {
  if (!root_adv_model.empty()) return -1;
  if (DIR* dir = opendir(PATH_TOOL_MODEL_DIR)) {
    while (const dirent* entry = readdir(dir)) {
      if (check_inifile_name(entry->d_name) != 0) continue;
      std::string path = std::string(PATH_TOOL_MODEL_DIR) + "/" + entry->d_name;
      get_model_structure(path.c_str());
    }
    closedir(dir);
  }
  get_model_structure(PATH_TOOL_EXTRA_MODEL);
  return 0;
}

static const ModelRecord* find_model(const char* model) {
  for (const ModelRecord& rec : root_adv_model) {
    if (strcmp_ns(rec.model.c_str(), model) == 0) return &rec;
  }
  return nullptr;
}

int check_model_name_available(const char* model) { return find_model(model) != nullptr ? 1 : 0; }

int get_ids_with_modelname(const char* model, uint32_t* vendor_out, uint32_t* product_out) {
  const ModelRecord* rec = find_model(model);
  if (rec == nullptr) return 0;
  *vendor_out = rec->vendor;
  *product_out = rec->product;
  return 1;
}

void free_inifile_tree() { root_adv_model.clear(); }

void debug_disp_model_info() {
  for (const ModelRecord& r : root_adv_model) {
    std::printf("MODEL:%s,ID:0x%x:0x%x,TYPE:%d,%d,RE:0x%x,WE:0x%x CM:%s,%s,%s\n", r.model.c_str(), r.vendor, r.product,
                r.type, r.type2, static_cast<unsigned>(r.re), static_cast<unsigned>(r.we), r.cm1.c_str(),
                r.cm2.c_str(), r.cm3.c_str());
  }
}
