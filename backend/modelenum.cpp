// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The model catalogue: the support devices list, filled from the model
// files of the model directory, and the lookups that the discoveries use.
#include "modelenum.h"

#include <assert.h>
#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bugchk.h"
#include "ini.h"
#include "paths.h"
#include "scramble.h"
#include "textin.h"

static constexpr const char kUnit[] = "modelenum";

namespace {

constexpr int32_t kFirstCapacity = 2;
constexpr int32_t kGrowBy = 2;
constexpr size_t kLineMax = 239;   // the rest of a longer line is skipped
constexpr size_t kFieldMax = 127;  // characters kept of each field
constexpr int kFields = 6;
constexpr std::string_view kSectionLine = "[Support Model]";
constexpr std::string_view kVendorPrefix = "pelora ";

int32_t block_size(int32_t capacity) {
  return static_cast<int32_t>(sizeof(sd_list) + static_cast<size_t>(capacity) * sizeof(SupportDevice));
}

// The block is bytes: the marker need not be aligned.
void write_mark(sd_list* list) {
  std::memcpy(reinterpret_cast<char*>(list) + list->size, &SD_LIST_MARK, sizeof SD_LIST_MARK);
}

int32_t read_mark(const sd_list* list) {
  int32_t word;
  std::memcpy(&word, reinterpret_cast<const char*>(list) + list->size, sizeof word);
  return word;
}

// A block with storage for `room` entries, of which the first `capacity`
// are the list's.
sd_list* new_block(int32_t capacity, int32_t room) {
  void* block = BUGCHK_MALLOC(static_cast<size_t>(block_size(room)) + sizeof SD_LIST_MARK);
  if (block == nullptr) return nullptr;
  auto* list = static_cast<sd_list*>(block);
  std::memset(list, 0, static_cast<size_t>(block_size(room)));
  list->capacity = capacity;
  list->size = block_size(capacity);
  list->room = room;
  write_mark(list);
  return list;
}

// Storage for the next growth: twice the room, at least kGrowBy more
// entries, never past what a 32-bit size can hold.
int32_t next_room(int32_t room, int32_t capacity) {
  constexpr int32_t kMaxRoom = static_cast<int32_t>((INT32_MAX - sizeof(sd_list) - 8) / sizeof(SupportDevice));
  const int64_t want = std::max<int64_t>(int64_t{room} * 2, int64_t{capacity} + kGrowBy);
  return static_cast<int32_t>(std::min<int64_t>(want, kMaxRoom));
}

// Whether this catalogue's reading has said that memory ran out (once per
// catalogue: every later line would fail the same way).
bool catalogue_short_said = false;

// A catalogue cut short by a lack of memory leaves scanners out whatever
// the log settings: said on standard error, where every front end's user
// sees it.
void say_catalogue_short(const char* what) {
  std::fprintf(stderr, "pelora1: out of memory reading the model catalogue: %s; scanners of the models left out are not offered\n",
               what);
}

// The list with room for kGrowBy more entries: in the block's own storage
// when it has it, else in a block twice as large. The old list comes back
// unchanged when memory is exhausted (the caller keeps a list it can
// search).
sd_list* grow(sd_list* list) {
  const int32_t capacity = list->capacity + kGrowBy;
  if (capacity <= list->room) {
    list->capacity = capacity;
    list->size = block_size(capacity);
    write_mark(list);
    return list;
  }
  const int32_t room = next_room(list->room, list->capacity);
  sd_list* bigger = room >= capacity ? new_block(capacity, room) : nullptr;
  if (bigger == nullptr) {
    ERROR_POINT();
    LOG_LINE(3, "support devices list cannot grow beyond %d entries\n", list->capacity);
    if (!catalogue_short_said) {
      catalogue_short_said = true;
      say_catalogue_short("model lines after the first ones left out");
    }
    return list;
  }
  std::memcpy(sd_entries(bigger), sd_entries(list), static_cast<size_t>(list->count) * sizeof(SupportDevice));
  bigger->count = list->count;
  BUGCHK_FREE(list);
  return bigger;
}

// Splits at commas into at most kFields fields of at most kFieldMax
// characters; an empty field ends the split, and it and all later fields
// stay empty.
void split_fields(const char* line, char (&fields)[kFields][kFieldMax + 1]) {
  for (auto& f : fields) f[0] = '\0';
  std::string_view rest(line);
  for (auto& f : fields) {
    const size_t comma = rest.find(',');
    const std::string_view field = rest.substr(0, comma);
    if (field.empty()) return;
    const size_t n = std::min(field.size(), kFieldMax);
    std::memcpy(f, field.data(), n);
    f[n] = '\0';
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal number read as "%x" reads it (leading blanks, a sign, an
// optional "0x"): `read` is the value that conversion stores, `valid` says
// whether the text held a number of 0 to 0xFFFF.
struct HexField {
  bool number;    // the text begins with a number
  bool valid;     // ... of 0 to 0xFFFF
  unsigned read;  // what "%x" stores: the number modulo 2^32 (negated for "-"),
                  // all ones when it overflows
};

HexField read_hex(const char* text) {
  const char* p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(p[2]) >= 0) p += 2;
  if (hex_digit(*p) < 0) return {false, false, 0xffffffffu};
  uint64_t value = 0;
  bool overflow = false;
  for (; hex_digit(*p) >= 0; ++p) {
    if (value > (UINT64_MAX >> 4)) overflow = true;
    value = value * 16 + static_cast<uint64_t>(hex_digit(*p));
  }
  if (overflow) value = UINT64_MAX;
  const uint64_t stored = negative ? (overflow ? UINT64_MAX : 0 - value) : value;
  return {true, !overflow && value <= 0xffff && (!negative || value == 0), static_cast<unsigned>(stored)};
}

void copy_bounded(char* out, size_t out_size, std::string_view text) {
  if (out_size == 0) return;
  const size_t n = std::min(text.size(), out_size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Reads one whole line (its line end removed, at most kLineMax characters
// kept); false at the end.
bool read_line(LineFile& in, char (&line)[kLineMax + 1]) { return read_whole_line(in, line, sizeof line); }

void add_model_file(sd_list** list_ref, const char* path) {
  LineFile in;
  if (!open_line_file(in, path, kModelFileBudget)) return;
  char line[kLineMax + 1];
  if (!read_line(in, line)) return;
  decode(line);
  LOG_LINE(3, "inifile=%s  : %s\n", path, line);
  if (!std::string_view(line).starts_with(kSectionLine)) return;
  while (read_line(in, line)) {
    decode(line);
    LOG_LINE(3, "inifile=%s  : %s\n", path, line);
    if (line[0] == '#' || line[0] == '\0') continue;
    line[std::strcspn(line, "\r")] = '\0';
    *list_ref = add_element(*list_ref, line);
  }
}

}  // namespace

static void free_model_index_of(const sd_list* list);

sd_list* init_support_devices_list() {
  catalogue_short_said = false;
  sd_list* list = new_block(kFirstCapacity, kFirstCapacity);
  if (list == nullptr) {
    ERROR_POINT();
    say_catalogue_short("no model line read");
  }
  return list;
}

void check_support_devices_list(sd_list* list) {
  // An assertion that holds in every build, optimised ones included.
  if (read_mark(list) != SD_LIST_MARK) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", kUnit, __LINE__, __func__,
                 "*(int *)((char *)sd_list + sd_list->size) == MARK");
    std::fflush(stderr);
    std::abort();
  }
}

void delete_support_devices_list(sd_list* list) {
  if (list == nullptr) return;
  free_model_index_of(list);
  check_support_devices_list(list);
  BUGCHK_FREE(list);
}

int scan_model_directory(sd_list** list_ref) {
  if (list_ref == nullptr) return 0;
  DIR* dir = opendir(PATH_BACKEND_MODEL_DIR);
  if (dir == nullptr) {
    const int err = errno;
    LOG_LINE(3, "model folder %s cannot be opened: %s: no model is supported\n", PATH_BACKEND_MODEL_DIR,
             std::strerror(err));
    return 0;
  }
  while (const dirent* entry = readdir(dir)) {
    if (check_inifile_name(entry->d_name) != 0) continue;
    char path[sizeof(PATH_BACKEND_MODEL_DIR) + 1 + sizeof entry->d_name];
    std::snprintf(path, sizeof path, "%s/%s", PATH_BACKEND_MODEL_DIR, entry->d_name);
    add_model_file(list_ref, path);
  }
  closedir(dir);
  return 0;
}

sd_list* add_element(sd_list* list, const char* line) {
  if (list == nullptr) return nullptr;
  check_support_devices_list(list);
  if (list->count >= list->capacity) list = grow(list);
  if (list->count < list->capacity && line != nullptr) {
    SupportDevice& entry = sd_entries(list)[list->count];
    int32_t id = -1;
    if (parse_line(line, entry.name, sizeof entry.name, &id) == 1) {
      entry.pid = static_cast<uint16_t>(id);
      ++list->count;
    }
  }
  check_support_devices_list(list);
  return list;
}

int parse_line(const char* line, char* name_out, size_t name_size, int32_t* id_out) {
  if (line == nullptr) return 0;
  char fields[kFields][kFieldMax + 1];
  split_fields(line, fields);
  const HexField id = read_hex(fields[0]);

  // The name is outside text that reaches SANE strings: at most 31 bytes of
  // whole, valid UTF-8 characters.
  char name[32];
  std::string_view model(fields[3]);
  if (model.starts_with('"')) {
    model.remove_prefix(1);
    model = model.substr(0, model.find('"'));
  }
  copy_outside_text(name, sizeof name, model);

  LOG_LINE(3, "parsed %x %s %s %s\n", id.read, fields[0], fields[1], name);
  if (!id.valid || name[0] == '\0') return 0;
  if (name_out != nullptr) copy_bounded(name_out, name_size, name);
  if (id_out != nullptr) *id_out = static_cast<int32_t>(id.read);
  return 1;
}

namespace {

// The blank-free form of a model name that comparisons use, as strcmp_ns
// forms it: at most kCompareMax characters of the text are looked at.
constexpr size_t kCompareMax = 511;
void without_blanks(const char* text, char* out, size_t size) {
  size_t n = 0;
  for (size_t i = 0; i < kCompareMax && text[i] != '\0' && n + 1 < size; ++i)
    if (text[i] != ' ') out[n++] = text[i];
  out[n] = '\0';
}

// One entry of the model index: the blank-free name and the entry's place.
struct IndexKey {
  char key[sizeof(SupportDevice::name)];
  int32_t at;
};

// The index of one support devices list: a hash table of the first entry
// of each blank-free name (the one that decides), open addressing with
// linear probing. `slots` holds places in `keys` plus 1 (0: empty); its
// length is a power of two at least twice the count of names.
struct ModelIndex {
  const sd_list* list = nullptr;
  int32_t count = 0;
  IndexKey* keys = nullptr;
  int32_t* slots = nullptr;
  uint32_t mask = 0;
  bool wildcard = false;
};

ModelIndex model_index;

// The result for the entry at `at` and the product identifier asked.
int support_result(const SupportDevice& entry, int64_t product_id) {
  if (product_id == -1) return 1;
  if (product_id < 0 || product_id > 0xffff) return 3;
  return product_id == entry.pid ? 1 : 3;
}

const char* skip_vendor_prefix(const char* model_name) {
  const char* asked = model_name != nullptr ? model_name : "";
  if (strncasecmp(asked, kVendorPrefix.data(), kVendorPrefix.size()) == 0) asked += kVendorPrefix.size();
  return asked;
}

uint32_t key_hash(const char* key) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (; *key != '\0'; ++key) h = (h ^ static_cast<unsigned char>(*key)) * 16777619u;
  return h;
}

// The slot that holds `key`, or the empty slot where it would go.
uint32_t find_slot(const ModelIndex& index, const char* key) {
  uint32_t at = key_hash(key) & index.mask;
  while (index.slots[at] != 0 && std::strcmp(index.keys[index.slots[at] - 1].key, key) != 0)
    at = (at + 1) & index.mask;
  return at;
}

int indexed_lookup(const char* asked, sd_list* list, int64_t product_id) {
  char key[512];
  without_blanks(asked, key, sizeof key);
  const int32_t slot = model_index.slots[find_slot(model_index, key)];
  if (slot != 0) return support_result(sd_entries(list)[model_index.keys[slot - 1].at], product_id);
  return model_index.wildcard ? 2 : 0;
}

}  // namespace

void free_model_index() {
  if (model_index.keys != nullptr) BUGCHK_FREE(model_index.keys);
  if (model_index.slots != nullptr) BUGCHK_FREE(model_index.slots);
  model_index = {};
}

static void free_model_index_of(const sd_list* list) {
  if (model_index.list == list) free_model_index();
}

void build_model_index(sd_list* list) {
  free_model_index();
  if (list == nullptr || list->count <= 0) return;
  uint32_t size = 2;
  while (size < 2u * static_cast<uint32_t>(list->count) && size < (1u << 31)) size *= 2;
  auto* keys = static_cast<IndexKey*>(BUGCHK_MALLOC(sizeof(IndexKey) * static_cast<size_t>(list->count)));
  auto* slots = static_cast<int32_t*>(BUGCHK_CALLOC(size, sizeof(int32_t)));
  if (keys == nullptr || slots == nullptr) {
    ERROR_POINT();  // lookups go through the list itself
    if (keys != nullptr) BUGCHK_FREE(keys);
    if (slots != nullptr) BUGCHK_FREE(slots);
    return;
  }
  ModelIndex index = {list, list->count, keys, slots, size - 1, false};
  const SupportDevice* entries = sd_entries(list);
  int32_t names = 0;
  for (int32_t i = 0; i < list->count; ++i) {
    if (std::strcmp(entries[i].name, "*") == 0) index.wildcard = true;
    IndexKey& k = keys[names];
    without_blanks(entries[i].name, k.key, sizeof k.key);
    k.at = i;
    const uint32_t at = find_slot(index, k.key);
    if (slots[at] != 0) continue;  // a later entry of a name listed before
    slots[at] = ++names;
  }
  model_index = index;
}

int is_supported_scanner(const char* model_name, sd_list* list, int64_t product_id) {
  if (list == nullptr) return 0;
  const char* asked = skip_vendor_prefix(model_name);
  if (model_index.list == list && model_index.count == list->count) return indexed_lookup(asked, list, product_id);
  bool wildcard = false;
  const SupportDevice* entries = sd_entries(list);
  for (int32_t i = 0; i < list->count; ++i) {
    if (std::strcmp(entries[i].name, "*") == 0) wildcard = true;
    if (strcmp_ns(asked, entries[i].name) == 0) return support_result(entries[i], product_id);
  }
  return wildcard ? 2 : 0;
}

int get_name_by_pid(sd_list* list, int64_t product_id, char* out, size_t out_size) {
  if (list == nullptr || out == nullptr || out_size == 0) return 0;
  const SupportDevice* entries = sd_entries(list);
  for (int32_t i = 0; i < list->count; ++i) {
    if (entries[i].pid != product_id) continue;
    copy_bounded(out, out_size, entries[i].name);
    return 1;
  }
  return 0;
}
