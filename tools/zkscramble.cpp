// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// zkscramble: scrambles a plain model file line by line, as the maker ships
// model files, or decodes a scrambled one.
//
//   zkscramble [-k KEY | -s SEED] [-d] [INPUT [OUTPUT]]
//   zkscramble -h | --help
//
// Every line of INPUT (standard input when absent or "-") is written to
// OUTPUT (standard output when absent or "-") as "?#", two key characters and
// the scrambled text; the line end is kept. -k KEY scrambles every line with
// the two characters of KEY; otherwise each line takes a random key, drawn
// from SEED when -s is given (for reproducible files). -d decodes instead.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scramble.h"

namespace {

constexpr size_t kLineMax = 1024;         // the longest line read at once
constexpr size_t kBackendLineMax = 239;   // the backend reads longer lines as several

void usage(FILE* to) {
  std::fprintf(to,
               "usage: zkscramble [-k KEY | -s SEED] [-d] [INPUT [OUTPUT]]\n"
               "  -k KEY   scramble every line with the two key characters KEY\n"
               "  -s SEED  draw the random keys from SEED (reproducible output)\n"
               "  -d       decode a scrambled file instead\n"
               "  -h, --help  print this text\n");
}

// A seed: a whole unsigned number (decimal, 0x hexadecimal or 0 octal) that
// fits its type.
bool parse_seed(const char* text, unsigned long& seed) {
  if (text[0] < '0' || text[0] > '9') return false;  // no blank, no sign
  errno = 0;
  char* end = nullptr;
  seed = std::strtoul(text, &end, 0);
  return errno == 0 && *end == '\0' && seed <= std::mt19937::max();
}

// Whether the named output file is the file already open as `in` (writing
// it would empty it before it is read).
bool same_file(FILE* in, const char* out_path) {
  struct stat a, b;
  return fstat(fileno(in), &a) == 0 && stat(out_path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Key characters: printable, no blank, so that they survive any line reader.
char random_key(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0x21, 0x7e);
  return static_cast<char>(pick(rng));
}

FILE* open_or(const char* path, const char* mode, FILE* standard) {
  if (path == nullptr || std::strcmp(path, "-") == 0) return standard;
  FILE* f = std::fopen(path, mode);
  if (f == nullptr) std::perror(path);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const char* key = nullptr;
  bool decoding = false;
  bool seeded = false;
  unsigned long seed = 0;
  static const option kLongOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "k:s:dh", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 'k':
        key = optarg;
        break;
      case 's':
        if (!parse_seed(optarg, seed)) {
          std::fprintf(stderr, "zkscramble: bad SEED \"%s\": a whole number from 0 to %lu\n", optarg,
                       static_cast<unsigned long>(std::mt19937::max()));
          return 2;
        }
        seeded = true;
        break;
      case 'd':
        decoding = true;
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
  }
  if (argc - optind > 2 || (key != nullptr && (std::strlen(key) != 2 || key[0] == ' ' || key[1] == ' '))) {
    if (key != nullptr && std::strlen(key) != 2) std::fprintf(stderr, "zkscramble: KEY must be two characters\n");
    usage(stderr);
    return 2;
  }
  FILE* in = open_or(optind < argc ? argv[optind] : nullptr, "r", stdin);
  if (in == nullptr) return 1;
  const char* out_path = optind + 1 < argc ? argv[optind + 1] : nullptr;
  if (out_path != nullptr && std::strcmp(out_path, "-") != 0 && same_file(in, out_path)) {
    std::fprintf(stderr, "zkscramble: %s: OUTPUT is the INPUT file; write to another file\n", out_path);
    return 2;
  }
  FILE* out = open_or(out_path, "w", stdout);
  if (out == nullptr) return 1;

  std::mt19937 rng(seeded ? static_cast<std::mt19937::result_type>(seed) : std::random_device{}());
  char line[kLineMax + 1];
  char stored[kLineMax + 8];
  int status = 0;
  for (unsigned number = 1; std::fgets(line, sizeof line, in) != nullptr; ++number) {
    const size_t len = std::strlen(line);
    if (len == kLineMax && line[len - 1] != '\n') {
      std::fprintf(stderr, "zkscramble: line %u is too long\n", number);
      status = 1;
      break;
    }
    if (decoding) {
      if (decode(line) != 0) {
        std::fprintf(stderr, "zkscramble: line %u is too long to decode\n", number);
        status = 1;
        break;
      }
      std::fputs(line, out);
      continue;
    }
    const char k1 = key != nullptr ? key[0] : random_key(rng);
    const char k2 = key != nullptr ? key[1] : random_key(rng);
    if (encode(line, k1, k2, stored, sizeof stored) != 0) {
      std::fprintf(stderr, "zkscramble: line %u cannot be scrambled (too long, or a bad key)\n", number);
      status = 1;
      break;
    }
    if (std::strcspn(stored, "\n") > kBackendLineMax)
      std::fprintf(stderr, "zkscramble: warning: line %u is longer than the backend reads at once\n", number);
    std::fputs(stored, out);
  }
  if (in != stdin) std::fclose(in);
  if (out != stdout && std::fclose(out) != 0) {
    std::perror("zkscramble");
    status = 1;
  }
  return status;
}
