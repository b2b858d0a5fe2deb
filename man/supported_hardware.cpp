// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Writes the manual page sane-pelora1(5) with its SUPPORTED HARDWARE list
// made from the model catalogue that the installation ships:
//
//   supported_hardware PAGE.in PAGE VENDOR MODEL-FILE...
//
// PAGE.in is the configured page; its comment line ".\" (the supported
// hardware list goes here)" is replaced by one entry per model line of the
// model files (decoded as the backend decodes them): the model name, its USB
// identifiers and the catalogue's description fields, the catalogue's
// "+Network" mark written as "network interface". The backend offers every
// listed model on both paths (USB, and a registered or announced network
// scanner), so the entry claims no path of its own. The wildcard entry "*" is no model and is left out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "scramble.h"

namespace {

constexpr std::string_view kPlace = ".\\\" (the supported hardware list goes here)";

struct Model {
  std::string name;
  unsigned pid = 0;
  std::string kind, sources, sides;  // fields 7 to 9
};

// The fields of a model line, split at the commas.
std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t comma = line.find(',', at);
    out.emplace_back(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) return out;
    at = comma + 1;
  }
}

std::string unquoted(std::string_view field) {
  if (field.empty() || field[0] != '"') return std::string(field);
  field.remove_prefix(1);
  return std::string(field.substr(0, field.find('"')));
}

// Text for roff: a backslash doubled, a hyphen as a minus sign, a leading
// dot or quote kept from being read as a request.
std::string roff(std::string_view text) {
  std::string out;
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  return out;
}

bool read_models(const char* path, std::vector<Model>& models) {
  FILE* f = std::fopen(path, "r");
  if (!f) {
    std::perror(path);
    return false;
  }
  char line[1024];
  bool first = true, ok = true;
  while (std::fgets(line, sizeof line, f)) {
    decode(line);
    line[std::strcspn(line, "\r\n")] = 0;
    if (first) {
      first = false;
      if (std::strncmp(line, "[Support Model]", 15) != 0) {
        std::fprintf(stderr, "%s: not a model file\n", path);
        ok = false;
        break;
      }
      continue;
    }
    if (line[0] == '#' || line[0] == 0) continue;
    std::vector<std::string> f4 = fields_of(line);
    if (f4.size() < 4) continue;
    Model m;
    m.pid = static_cast<unsigned>(std::strtoul(f4[0].c_str(), nullptr, 16));
    m.name = unquoted(f4[3]);
    if (m.name == "*" || m.name.empty()) continue;
    if (f4.size() > 6) m.kind = f4[6];
    if (f4.size() > 7) m.sources = f4[7];
    if (f4.size() > 8) m.sides = f4[8];
    models.push_back(std::move(m));
  }
  std::fclose(f);
  return ok;
}

std::string entry(const Model& m, const char* vendor) {
  std::string sides = m.sides;
  std::string network;
  if (size_t at = sides.find("+Network"); at != std::string::npos) {
    sides.erase(at, 8);
    network = "network interface";
  }
  char ids[64];
  std::snprintf(ids, sizeof ids, "%s:0x%04x", vendor, m.pid);
  std::string text = ".TP 12\n.B \"" + roff(m.name) + "\"\n" + ids;
  const char* sep = ": ";
  for (const std::string* s : {&m.kind, &m.sources, static_cast<const std::string*>(&sides),
                               static_cast<const std::string*>(&network)}) {
    if (s->empty()) continue;
    text += sep + roff(*s);
    sep = ", ";
  }
  return text + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: supported_hardware PAGE.in PAGE VENDOR MODEL-FILE...\n");
    return 2;
  }
  std::vector<Model> models;
  for (int i = 4; i < argc; ++i)
    if (!read_models(argv[i], models)) return 1;
  std::string list;
  for (const Model& m : models) list += entry(m, argv[3]);
  if (models.empty()) list = "The installed model catalogue lists no model.\n";

  FILE* in = std::fopen(argv[1], "r");
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  std::string page;
  char buf[4096];
  bool placed = false;
  while (std::fgets(buf, sizeof buf, in)) {
    std::string_view line(buf);
    if (line.substr(0, kPlace.size()) == kPlace) {
      page += list;
      placed = true;
    } else {
      page += line;
    }
  }
  std::fclose(in);
  if (!placed) {
    std::fprintf(stderr, "%s: no line %s\n", argv[1], std::string(kPlace).c_str());
    return 1;
  }
  FILE* out = std::fopen(argv[2], "w");
  if (!out || std::fputs(page.c_str(), out) < 0 || std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
