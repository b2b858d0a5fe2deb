// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The SANE configuration-file search and line-parsing routines.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "paths.h"
#include "sanei.h"

namespace {

// Finds and opens configuration files along a directory list and splits their lines into words.
// The first open builds the list from SANE_CONFIG_DIR or the defaults and also sets this channel's
// debug level; later opens reuse it. A caller then reads trimmed lines from the stream and takes
// words off each one, passing the returned position back in for the next word.
constexpr const char kDefaultDirs[] = ".:" PATH_SANE_CONFIG_DIR;
constexpr size_t kPathMax = 4096;

// Directories searched, separated by ':'; fixed by the first sanei_config_open.
std::string search_list;
bool search_list_ready = false;

void config_debug(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void config_debug(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sanei_debug_msg(level, sanei_debug_sanei_config, "sanei_config", fmt, ap);
  va_end(ap);
}

void build_search_list() {
  sanei_init_debug("sanei_config", &sanei_debug_sanei_config);
  const char* env = std::getenv("SANE_CONFIG_DIR");
  if (!env) {
    search_list = kDefaultDirs;
  } else {
    search_list = env;
    // A trailing colon means the defaults are searched as well: "/a:" becomes "/a:.:" followed by
    // the built-in directory. Without it the variable replaces the defaults.
    if (!search_list.empty() && search_list.back() == ':') search_list += kDefaultDirs;
  }
  search_list_ready = true;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

FILE* sanei_config_open(const char* filename) {
  if (!search_list_ready) build_search_list();
  if (!filename) return nullptr;
  const std::string dirs = search_list;
  size_t start = 0;
  for (;;) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    char path[kPathMax];
    std::snprintf(path, sizeof path, "%s%c%s", dir.c_str(), '/', filename);
    config_debug(4, "sanei_config_open: attempting to open `%s'\n", path);
    if (FILE* f = std::fopen(path, "r")) {
      config_debug(3, "sanei_config_open: using file `%s'\n", path);
      return f;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  config_debug(2, "sanei_config_open: could not find config file `%s'\n", filename);
  return nullptr;
}

char* sanei_config_read(char* str, int n, FILE* stream) {
  if (!str || n <= 0 || !stream) return nullptr;
  // Null means end of file or a read error; a blank line comes back as an empty string. A line
  // longer than n - 1 characters arrives in pieces over several calls.
  if (!std::fgets(str, n, stream)) return nullptr;
  size_t len = std::strlen(str);
  while (len > 0 && is_space(str[len - 1])) str[--len] = 0;
  size_t lead = 0;
  while (lead < len && is_space(str[lead])) ++lead;
  // Moves the terminator too, hence the + 1: "  ab" has len 4 and lead 2, so 3 bytes move.
  if (lead) std::memmove(str, str + lead, len - lead + 1);
  return str;
}

const char* sanei_config_skip_whitespace(const char* str) {
  if (!str) return nullptr;
  while (*str && is_space(*str)) ++str;
  return str;
}

const char* sanei_config_get_string(const char* str, char** string_const) {
  str = sanei_config_skip_whitespace(str);
  if (!str) {
    if (string_const) *string_const = nullptr;
    return nullptr;
  }
  const char* start = str;
  const char* end;
  const char* after;
  if (*str == '"') {
    start = str + 1;
    end = std::strchr(start, '"');
    if (!end) {
      if (string_const) *string_const = nullptr;
      // An unclosed quote yields no string and a position at the end of the line, so parsing stops
      // there.
      return start + std::strlen(start);
    }
    after = end + 1;
  } else {
    end = str;
    while (*end && !is_space(*end)) ++end;
    after = end;
  }
  // The caller owns the copy and releases it with free. At the end of the line it is an empty
  // string, not null.
  if (string_const) *string_const = strndup(start, static_cast<size_t>(end - start));
  return after;
}
